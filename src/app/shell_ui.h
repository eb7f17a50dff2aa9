#pragma once
// The decisions of the shell's panels and dialogs, apart from their drawing.
#include <optional>
#include <string_view>

#include "app/velto_app.h"

namespace velto {

// The status line shows the text up to the first line feed, without a carriage return before it.
std::string_view status_first_line(std::string_view status);

// What a page shows while no repository is open: a heading and a hint; none for the pages that
// look the same either way (配置, 关于).
struct PageHint {
    std::string_view heading;
    std::string_view hint;
};
std::optional<PageHint> empty_page_hint(Page page);
std::string_view page_name(Page page);

// Dialog widths for a window width: the width less 48, kept within 240 and 620 (error) or 520
// (notice); the error text scrolls beyond 55 % of the window height, and never below 120.
float error_dialog_width(float screen_width);
float notice_dialog_width(float screen_width);
float error_text_max_height(float screen_height);

}  // namespace velto
