/*
 * Tests the scheme, starts xdg-open with the address and reports a failed start, not what the
 * opener does afterwards.
 */
#include "platform/link_opener.h"

#include <string>

#include "platform/child_process.h"
#include "util/format.h"

namespace velto::platform {

Result<void> open_link(std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("只能打开 http 或 https 网址。");
    bool missing = false;
    auto child = start_child({"xdg-open", std::string(url)}, false, &missing);
    if (!child) {
        if (missing) return fail("无法打开网址：未找到 xdg-open。");
        return fail(format("无法打开网址：{}", child.error()));
    }
    reap_in_background(child->pid);
    return {};
}

}  // namespace velto::platform
