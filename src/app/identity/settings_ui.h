#pragma once
// Drawing pieces the sections of the configuration page share: the three button styles, the
// page's colours, strong and weak labels and rows that wrap when the page is narrow.
#include <imgui.h>

#include <string_view>

#include "app/velto_app.h"
#include "app/identity/settings_decisions.h"

namespace velto::settings_ui {

inline constexpr ImU32 ERROR_COLOUR = IM_COL32(0xAF, 0x41, 0x23, 0xFF);
inline constexpr ImU32 SUCCESS_COLOUR = IM_COL32(0x23, 0x7D, 0x41, 0xFF);
inline constexpr ImU32 HINT_COLOUR = IM_COL32(0xA6, 0xB0, 0xBC, 0xFF);
inline constexpr ImU32 FIELD_TEXT = IM_COL32(0x16, 0x1A, 0x20, 0xFF);
inline constexpr ImU32 FIELD_FILL = IM_COL32(0xF0, 0xF4, 0xF8, 0xFF);

enum class ButtonStyle { Secondary, Primary, Danger };

// A button in one of the page's styles; disabled buttons are drawn faded and never report a
// click. The tooltip shows while the pointer rests on an enabled button.
bool button(const char* label, ButtonStyle style, bool enabled = true, const char* tooltip = nullptr);

void text(std::string_view s);
void coloured(std::string_view s, ImU32 colour);
void strong(std::string_view s);
void weak(std::string_view s);
void line(const settings_page::Line& l);

// The lower half of the body: re-reading the remote, the repository's address and its buttons,
// the save buttons, the verification block, the notice and the clean-up warning.
void remote_section(VeltoApp& app);

// Items of one row left to right; an item that would pass the right edge starts a new line.
class WrapRow {
public:
    // Call before each item with its width.
    void next(float width);
    static float button_width(const char* label);
    static float text_width(std::string_view s);

private:
    bool first_ = true;
};

}  // namespace velto::settings_ui
