#include "git/rev_parse.h"

#include "util/unicode.h"

namespace velto {

Args verify_args(std::string_view rev, std::initializer_list<std::string_view> flags) {
    Args args{"rev-parse", "--verify"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.emplace_back(rev);
    return args;
}

Result<std::string> verified_id(const std::filesystem::path& root, std::string_view rev,
                                std::initializer_list<std::string_view> flags, GitRunner run) {
    auto out = run(root, verify_args(rev, flags));
    if (!out) return fail(out.error());
    return std::string(unicode::trim(*out));
}

}  // namespace velto
