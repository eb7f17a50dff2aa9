// The history page's selection as the shell clears it, and the roll-back flow's per-frame hook.
#include "app/velto_app.h"

namespace velto {

void VeltoApp::clear_history_selection() {
    history_selection.reset();
    drop_detail_and_diff();
    // Loads still running for the old selection no longer match when they report.
    ++detail_generation;
    ++diff_generation;
}

// The roll-back flow's worker is polled here once it is built; until then nothing happens.
void VeltoApp::poll_rollback() {}

}  // namespace velto
