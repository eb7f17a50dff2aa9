// The history page's selection as the shell clears it.
#include "app/velto_app.h"

namespace velto {

void VeltoApp::reset_history_context() {
    history_selection.reset();
    drop_detail_and_diff();
}

void VeltoApp::clear_history_selection() {
    reset_history_context();
    // Loads still running for the old selection no longer match when they report.
    ++detail_generation;
    ++diff_generation;
}

}  // namespace velto
