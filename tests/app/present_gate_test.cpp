// Which frames reach the screen, and how: whole, as the part that changed, or not at all.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "app/window_main.h"

namespace velto {
namespace {

using Kind = PresentChoice::Kind;

// A 1000 × 800 window of three toolkit windows: the title bar, the toolbar and the page.
FramePicture shown() {
    FramePicture p;
    p.display = ImVec2(1000, 800);
    p.framebuffer = ImVec2(1000, 800);
    p.focused = true;
    p.lists = {{10, "##title", ImVec4(0, 0, 1000, 30)},
               {20, "##toolbar", ImVec4(0, 30, 1000, 90)},
               {30, "##page", ImVec4(0, 90, 1000, 800)}};
    return p;
}

bool same(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

TEST(PresentGate, ChoosesWholePartOrNothing) {
    struct Case {
        const char* name;
        std::function<void(FramePicture&)> change;
        Kind kind;
        ImVec4 part;  // Part only
    };
    const Case cases[] = {
        {"unchanged", [](FramePicture&) {}, Kind::None, {}},
        {"the toolbar's count of seconds",
         [](FramePicture& p) { p.lists[1].hash = 21; },
         Kind::Part,
         ImVec4(0, 30, 1000, 90)},
        {"what the toolbar paints grew: the old and new areas",
         [](FramePicture& p) {
             p.lists[1].hash = 21;
             p.lists[1].area = ImVec4(0, 30, 1000, 120);
         },
         Kind::Part,
         ImVec4(0, 30, 1000, 120)},
        {"the title bar and the toolbar", [](FramePicture& p) {
             p.lists[0].hash = 11;
             p.lists[1].hash = 21;
         },
         Kind::Part, ImVec4(0, 0, 1000, 90)},
        {"the page: most of the window", [](FramePicture& p) { p.lists[2].hash = 31; }, Kind::Whole, {}},
        {"a popup opened", [](FramePicture& p) { p.lists.push_back({40, "##popup", ImVec4(10, 10, 50, 50)}); },
         Kind::Whole, {}},
        {"windows in another order", [](FramePicture& p) { std::swap(p.lists[0], p.lists[1]); }, Kind::Whole, {}},
        {"focus lost", [](FramePicture& p) { p.focused = false; }, Kind::Whole, {}},
        {"resized", [](FramePicture& p) { p.framebuffer = ImVec2(1200, 800); }, Kind::Whole, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresentGate gate;
        EXPECT_EQ(gate.choose(shown()).kind, Kind::Whole);  // the first frame
        FramePicture next = shown();
        c.change(next);
        const PresentChoice choice = gate.choose(next);
        EXPECT_EQ(choice.kind, c.kind);
        if (c.kind == Kind::Part) {
            EXPECT_TRUE(same(choice.part, c.part))
                << choice.part.x << " " << choice.part.y << " " << choice.part.z << " " << choice.part.w;
        }
        // What went out is what the next frame is compared with; nothing that did not go out.
        EXPECT_EQ(gate.choose(next).kind, Kind::None);
        gate.invalidate();
        EXPECT_EQ(gate.choose(next).kind, Kind::Whole);
    }
}

}  // namespace
}  // namespace velto
