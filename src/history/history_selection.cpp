// The history page's selection as the shell clears it, and the roll-back flow's per-frame hook.
#include "app/velto_app.h"

namespace velto {

void VeltoApp::clear_history_selection() {
    history_selection.reset();
    detail_commit_id.reset();
    detail_files.clear();
    commit_detail_receiver.reset();
    commit_detail_loading = false;
    diff_receiver.reset();
    ++detail_generation;
    ++diff_generation;
    selected_file.reset();
    diff_key.clear();
    diff_text.clear();
    diff_hunks.clear();
}

// The roll-back flow's worker is polled here once it is built; until then nothing happens.
void VeltoApp::poll_rollback() {}

}  // namespace velto
