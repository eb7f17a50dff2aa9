/*
 * Builds the closures that start_job hands to a worker. The arguments are moved into each closure,
 * so a running body does not reach into VeltoApp while the frame changes it. Rereading, committing
 * and staging check the repository root first and give the checked root to the later calls, while
 * the other bodies pass on the path they were given. What a body returns travels through the job's
 * channel to handle_job_result.
 */
#include "app/job_bodies.h"

#include <utility>

#include "git/remote.h"
#include "git/commit_paths.h"
#include "git/local_writes.h"
#include "git/snapshot.h"

namespace velto::jobs {

Job read_repo_job(std::string path) {
    return [path = std::move(path)]() -> JobResult { return read_repo(path); };
}

Job reread_repo_job(std::string root) {
    return [root = std::move(root)]() -> JobResult {
        auto checked = checked_root(root);
        if (!checked) return fail(checked.error());
        return snapshot(*checked);
    };
}

// Both ways out are failures, so handle_job_result takes its error branch and leaves the open
// repository and the current page as they are.
Job recent_folder_job(std::string path, std::string no_git) {
    return [path = std::move(path), no_git = std::move(no_git)]() -> JobResult {
        if (auto bare = bare_repository_message(path)) return fail(std::move(*bare));
        return fail(no_git);
    };
}

Job commit_job(std::string repo_path, std::string message, std::vector<std::string> paths, std::string name,
               std::string email) {
    return [repo_path = std::move(repo_path), message = std::move(message), paths = std::move(paths),
            name = std::move(name), email = std::move(email)]() -> JobResult {
        auto root = checked_root(repo_path);
        if (!root) return fail(root.error());
        return commit_paths(*root, message, paths, name, email);
    };
}

Job stage_job(std::string repo_path, std::vector<std::string> paths, bool stage) {
    return [repo_path = std::move(repo_path), paths = std::move(paths), stage]() -> JobResult {
        auto root = checked_root(repo_path);
        if (!root) return fail(root.error());
        // The repository is reread only once the index change has worked; a failure of add_paths
        // ends the job with its own message and without a snapshot.
        if (auto added = add_paths(*root, paths, stage); !added) return fail(added.error());
        return refresh_after_mutation(*root);
    };
}

Job create_branch_job(std::string repo_path, std::string name) {
    return [repo_path = std::move(repo_path), name = std::move(name)]() -> JobResult {
        return create_branch(repo_path, name);
    };
}

Job clone_job(std::string url, std::string target, std::optional<native_identity::IdentityProfile> identity) {
    return [url = std::move(url), target = std::move(target), identity = std::move(identity)]() -> JobResult {
        return clone_repo(url, target, identity);
    };
}

Job pull_job(std::string repo_path, std::string remote, std::string branch,
             std::optional<native_identity::IdentityProfile> identity) {
    return [repo_path = std::move(repo_path), remote = std::move(remote), branch = std::move(branch),
            identity = std::move(identity)]() -> JobResult { return run_remote(repo_path, remote, branch, identity); };
}

}  // namespace velto::jobs
