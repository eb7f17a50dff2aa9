// Start-up: the saved state is read once, every problem becomes state or a message, and nothing
// is started; the first background work begins in the first frames.
#include <utility>

#include "app/velto_app.h"
#include "repos/preferences.h"
#include "repos/recent_list.h"
#include "util/format.h"
#include "util/thread.h"

namespace velto {

// An empty service falls back to the steady clock or a real detached thread. The clock must be set
// before the body runs, since now() reads through it.
VeltoApp::VeltoApp(AppServices services)
    : clock_(services.clock ? services.clock : &steady_clock()),
      spawner_(services.spawn ? std::move(services.spawn) : Spawner(spawn_detached)) {
    recent_facts = RecentFacts(RecentFacts::Options{services.inline_path_facts, {}});
    monitor = native_auto_refresh::RepoMonitor::create(now());
    next_reverify_at = now();
}

std::unique_ptr<VeltoApp> VeltoApp::create(AppServices services) {
    return with_recent(read_recent_list(recent_file()), std::move(services));
}

std::unique_ptr<VeltoApp> VeltoApp::with_recent(std::vector<std::string> recent, AppServices services) {
    // The constructor is private, which std::make_unique could not call.
    std::unique_ptr<VeltoApp> app(new VeltoApp(std::move(services)));
    app->recent_repos = std::move(recent);

    std::string identity_error;
    if (auto store = native_identity::IdentityStore::load_default()) {
        app->identity_store = std::move(*store);
    } else {
        // Held back until the bindings are loaded too, so that both failures share one message.
        identity_error = store.error().display();
        app->identity_store = native_identity::IdentityStore{};
        app->identity_store.path = native_identity::default_store_path().value_or(std::filesystem::path());
        app->identity_store.writable = false;
    }
    app->identity_profiles = app->identity_store.profiles;

    std::string binding_error;
    if (auto bindings = native_repo_bindings::RepoBindings::load_default()) {
        app->repo_bindings = std::move(*bindings);
    } else {
        binding_error = bindings.error().display();
        app->repo_bindings = native_repo_bindings::RepoBindings{};
        app->repo_bindings.path = native_repo_bindings::default_store_path().value_or(std::filesystem::path());
        app->repo_bindings.writable = false;
    }

    // Turns the active profile into an index by comparing ids: a match on the third entry gives 2.
    // Without an active profile or a match, chosen_identity stays empty.
    if (const native_identity::IdentityProfile* active = app->identity_store.active_profile()) {
        for (std::size_t i = 0; i < app->identity_profiles.size(); ++i) {
            if (app->identity_profiles[i].id == active->id) {
                app->chosen_identity = i;
                break;
            }
        }
    }
    // The list is narrowed only when an identity was chosen and the bindings loaded; if either is
    // lacking, all entries are shown.
    app->show_all_recent = !(app->chosen_identity && binding_error.empty());

    std::string errors;
    for (const std::string* text : {&identity_error, &binding_error}) {
        if (text->empty()) continue;
        // The line feed goes between two errors only, so a single one stands without a blank line.
        if (!errors.empty()) errors += "\n";
        errors += *text;
    }
    if (!errors.empty()) app->error_message = std::move(errors);

    app->recent_file_path = recent_file();
    // Must follow the loading of the bindings, from which it restores entries.
    app->restore_recent_from_bindings();

    // On failure the monitor keeps the settings it was created with, and the message joins any
    // store error already set.
    if (auto preferences = native_preferences::Preferences::load_default()) {
        app->monitor.auto_fetch = preferences->auto_fetch;
        app->monitor.set_fetch_interval(preferences->fetch_interval_seconds, app->now());
    } else {
        app->report_startup_error(format("读取自动获取设置失败：{}", preferences.error()));
    }
    return app;
}

void VeltoApp::report_startup_error(std::string message) {
    // The earlier text comes first: "A" followed by "B" becomes "A", a line feed, "B". An empty
    // earlier message counts as none.
    if (error_message && !error_message->empty()) message = *error_message + "\n" + message;
    report_error(std::move(message));
}

}  // namespace velto
