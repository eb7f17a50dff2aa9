#include "support/shown_repository.h"

#include <gtest/gtest.h>

#include "git/gui_thread_guard.h"
#include "git/snapshot.h"

namespace velto::test {

void show_repository(VeltoApp& app, const std::string& root, Page page) {
    auto snap = [&] {
        runner_testing::OffGuiThread off_gui;  // the test's own read, as a load job makes it
        return read_repo(root);
    }();
    ASSERT_TRUE(snap.has_value()) << snap.error();
    app.apply_snapshot(*snap, false);
    app.page = page;
}

}  // namespace velto::test
