#pragma once
// The identity a repository is bound to, as the tests read it back from the binding store.
#include <optional>
#include <string>
#include <string_view>

#include "identity/repo_bindings.h"

namespace velto::test {

inline std::optional<std::string> bound_identity(const native_repo_bindings::RepoBindings& store,
                                                 std::string_view repo_path) {
    auto index = native_repo_bindings::RepoBindings::find_index(store.bindings, repo_path);
    if (!index) return std::nullopt;
    return store.bindings[*index].identity_id;
}

}  // namespace velto::test
