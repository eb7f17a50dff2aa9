// The application's use of the recent-entry facts table.
#include <span>

#include "app/velto_app.h"

namespace velto {

void VeltoApp::refresh_recent_facts() {
    // The open repository is tracked too: its path need not be a list entry (a link to it may be).
    std::span<const std::string> extra;
    if (!repo_path.empty()) extra = std::span<const std::string>(&repo_path, 1);
    recent_facts.update(recent_repos, extra, repo_bindings.bindings, now());
}

RecentEntryFacts VeltoApp::recent_facts_of(const std::string& path) const {
    if (const RecentEntryFacts* facts = recent_facts.find(path)) return *facts;
    RecentEntryFacts facts;
    facts.known = true;
    facts.path = read_path_facts(path);
    facts.binding = native_repo_bindings::RepoBindings::find_index(repo_bindings.bindings, path);
    if (facts.binding) {
        facts.identity = repo_bindings.bindings[*facts.binding].identity_id;
        facts.confirmed = repo_bindings.bindings[*facts.binding].confirmed;
    }
    return facts;
}

}  // namespace velto
