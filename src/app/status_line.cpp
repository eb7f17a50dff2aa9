// The status line at the bottom, right of the sidebar.
#include "ui/fonts.h"
#include "app/shell_ui.h"
#include "app/velto_app.h"
#include "ui/widgets.h"

namespace velto {

std::string_view status_first_line(std::string_view status) {
    const std::size_t end = status.find('\n');
    if (end == std::string_view::npos) return status;
    std::string_view line = status.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

void VeltoApp::draw_status_bar() const {
    const std::string_view line = status_first_line(status_text);
    // The row is as tall as the spinner, so the text sits in its middle whether it turns or not.
    ImGui::AlignTextToFramePadding();
    fonts::label(line);
    if (busy) {
        ImGui::SameLine();
        widgets::spinner();
    }
}

}  // namespace velto
