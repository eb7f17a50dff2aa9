#pragma once
// The bodies of the jobs the shell and its neighbours start: each owns copies of its inputs,
// chains git-layer calls and returns the first failure's message or the last call's snapshot.
#include <optional>
#include <string>
#include <vector>

#include "app/velto_app.h"
#include "identity/identity.h"

namespace velto::jobs {

// "正在读取仓库…": the repository root of the untrimmed path, then its snapshot.
Job read_repo_job(std::string path);
// "正在读取仓库…" for the open repository read again: its root checked (checked_root), then its
// snapshot. A folder whose .git went away is refused, never taken for the repository around it.
Job reread_repo_job(std::string root);
// "正在读取仓库…" for a recent entry whose folder holds no .git: always a refusal, the bare
// repository's message when git takes the folder for one, else `no_git`.
Job recent_folder_job(std::string path, std::string no_git);
// "正在创建提交…": the staged content of exactly `paths`, authored by `name` and `email`.
Job commit_job(std::string repo_path, std::string message, std::vector<std::string> paths, std::string name,
               std::string email);
// "正在暂存…" / "正在取消暂存…".
Job stage_job(std::string repo_path, std::vector<std::string> paths, bool stage);
// "正在创建分支…": `name` as trimmed by the starter.
Job create_branch_job(std::string repo_path, std::string name);
// "正在克隆仓库…".
Job clone_job(std::string url, std::string target, std::optional<native_identity::IdentityProfile> identity);
// "正在拉取…": `branch` from `remote`, the current branch's upstream.
Job pull_job(std::string repo_path, std::string remote, std::string branch,
             std::optional<native_identity::IdentityProfile> identity);

}  // namespace velto::jobs
