#pragma once
// The compact diff view: one unified diff text in two line-number gutters, a sign column and the
// text, one 19-point row per line, scrolling both ways with only the visible rows painted. It
// places a roll-back control on every hunk-header row and, above the rows, a button for every
// hunk of the file; it only reports clicks, which the diff panels pass to the hunk roll-back.
//
// Used by the diff panels of the file-status page and of the history page, on the GUI thread:
//
//     auto clicks = native_diff_view::show_with_file_rollback(app.diff_text, available, enabled,
//                                                             app.diff_hunks);
//
// `available` and `enabled` are the roll-back gate of the diff on display;
// VeltoApp::show_diff_with_rollback computes them and passes the clicks on to the hunk roll-back,
// so a panel normally calls that instead.
#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worktree/diff_view_hunks.h"
#include "worktree/hunk_rollback.h"

namespace velto::native_diff_view {

enum class LineKind : std::uint8_t {
    Context = 0,
    Added = 1,
    Removed = 2,
    HunkHeader = 3,
    Other = 4,      // file headers, anything outside a hunk, message texts
    NoNewline = 5,  // git's "\ No newline at end of file" marker
};

// One display row.
struct Line {
    std::optional<std::size_t> old_line;  // context and removed lines
    std::optional<std::size_t> new_line;  // context and added lines
    std::optional<std::size_t> hunk;      // on hunk-header rows: the hunk's index from 0
    // Without the sign on context, added and removed rows; tabs expanded; decoded for drawing
    // (U+FFFD for each invalid sequence), whatever bytes the diff holds.
    std::string text;
    LineKind kind = LineKind::Other;
    bool operator==(const Line&) const = default;
};

// A diff text parsed once; shared and never changed after it is built.
struct Document {
    std::string source;  // the text it was built from, git's bytes
    std::vector<Line> lines;
    std::size_t max_columns = 0;   // widest row text in columns
    std::size_t number_width = 3;  // digits of the widest line number shown, at least 3
};
using DocumentPtr = std::shared_ptr<const Document>;

// Columns of a text: an ASCII character takes 1, every other character 2.
std::size_t columns(std::string_view text);
// Tabs become blanks up to the next multiple of 4 columns.
std::string expand_tabs(std::string_view text);

// Parses a whole diff text; a text of nothing but line breaks (or none) gives no lines.
Document build_document(std::string_view text);

// The document of `text` from the current window's cache slot ("compact-diff-document" in its
// id stack), built and stored there when the slot holds another text. Each diff panel thus keeps
// one document; showing the text of another panel never evicts it. GUI thread only.
DocumentPtr document(std::string_view text);

// Whether the button "回滚此文件所有区块" can be pressed: only when every hunk can be rolled back
// (an empty list counts, as every working-tree diff has one).
bool whole_file_enabled(bool enabled, const std::vector<native_hunk_rollback::HunkState>& states);

struct RollbackClicks {
    std::optional<std::size_t> hunk;  // the hunk whose "回滚区块" was clicked
    bool whole_file = false;          // "回滚此文件所有区块" was clicked
    bool operator==(const RollbackClicks&) const = default;
};

// Draws the diff into the rest of the current window. `available`: whether roll-back controls
// are shown at all; `enabled`: whether they can be pressed; `states`: one per hunk, or none.
// Call it only for a non-empty text.
RollbackClicks show_with_file_rollback(std::string_view text, bool available, bool enabled,
                                       const std::vector<native_hunk_rollback::HunkState>& states);

// The row colours of one theme.
struct Palette {
    ImU32 separator;
    ImU32 gutter;
    ImU32 number;
    ImU32 theme_text;   // the toolkit's text colour
    ImU32 text_field;   // the background the theme gives text fields
    bool dark = false;
};
// From the toolkit's current colours; dark when its window background is dark.
Palette palette();

// Where the rows go, for one frame.
struct RowLayout {
    ImVec2 content_min;     // top-left corner of the whole (scrolled) content
    float content_width = 0;
    float x0 = 0;            // visible left edge: the gutters stay there while the text scrolls
    float visible_right = 0;
    float cw = 0;            // width of "M"
    float gw = 0;            // one gutter's width
    float tx = 0;            // where the text column starts, from x0
    bool available = false;
    bool enabled = false;
    const std::vector<native_hunk_rollback::HunkState>* states = nullptr;
    Palette colours{};
    ImFont* font = nullptr;  // the monospace font, drawn at 12 points
};

// Paints rows [first, end) of the document into the current window and answers the hunk whose
// button was clicked. With no lines at all, row 0 holds the hint to choose a file.
std::optional<std::size_t> render(const Document& doc, const RowLayout& layout, std::size_t first, std::size_t end);

// The rows that intersect [top, bottom), relative to the content's top, of `rows` rows.
std::pair<std::size_t, std::size_t> visible_rows(float top, float bottom, std::size_t rows);

inline constexpr float ROW_HEIGHT = 19.0f;
inline constexpr float FONT_SIZE = 12.0f;

}  // namespace velto::native_diff_view

namespace velto::native_diff_view_testing {
// How many documents were parsed since the process started (the cache's misses).
std::size_t documents_built();
}  // namespace velto::native_diff_view_testing
