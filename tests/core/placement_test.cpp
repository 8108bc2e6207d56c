/*
 * Checks where windows are put: sizes scaled by DPI, the smallest track size, the centred default,
 * the placement saved as JSON, and the cascade of page windows. Each test is a table of cases run
 * through a loop, and no real window or monitor takes part: work areas are written out as numbers,
 * and onTestMonitors stands in for the screens when a saved placement is judged. A rect holds four
 * sides, a windowRect an origin with width and height, so expected values change form between
 * tests. The last test feeds the result of screenFromWorkspace into cascadePlace, because the
 * cascade counts in screen coordinates.
 */
#include "placement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kalnora {
namespace {

using nlohmann::json;

// The 97 DPI row tells truncation from rounding: 860 * 97 / 96 is 868.96, and 868 is expected. The
// other rows divide evenly; 72 DPI shows that a value below 96 shrinks the size, 860 to 645.
TEST(Placement, ScaledTruncatesTheDpiShare) {
    struct testCase {
        int base;
        unsigned dpi;
        int expected;
    };
    const testCase cases[] = {
        {16, 96, 16}, {16, 120, 20}, {16, 144, 24}, {1280, 144, 1920}, {860, 97, 868}, {860, 72, 645},
    };
    for (const auto& c : cases) EXPECT_EQ(scaled(c.base, c.dpi), c.expected) << c.base << " at " << c.dpi;
}

// The base is 420 by 380 at 96 DPI and grows in proportion: at 120 DPI 420 * 120 / 96 is 525 and
// 380 * 120 / 96 is 475. These rows have no remainder, so they say nothing about rounding.
TEST(Placement, MinimumTrackSizeFollowsTheDpi) {
    struct testCase {
        unsigned dpi;
        int w, h;
    };
    const testCase cases[] = {{96, 420, 380}, {120, 525, 475}, {144, 630, 570}};
    for (const auto& c : cases) {
        point size = minTrackSize(c.dpi);
        EXPECT_EQ(size.X, c.w) << c.dpi;
        EXPECT_EQ(size.Y, c.h) << c.dpi;
    }
}

// The size is 1280 by 860 scaled by DPI, then each side is capped on its own at 92 percent of the
// work area. On the small screen 1366 * 0.92 gives 1256 and 728 * 0.92 gives 669, both cut down;
// the margins are (1366 - 1256) / 2 = 55 and (728 - 669) / 2 = 29. At 120 DPI the width 1600 fits,
// while the height 1075 is held at 956.
TEST(Placement, DefaultWindowIsCentredAndAtMost92PercentOfTheWorkArea) {
    struct testCase {
        const char* name;
        unsigned dpi;
        // Its origin is added after centring, so a work area starting at 62,30 moves the small
        // screen's 55,29 to 117,59. Without a work area there is nothing to centre in or to cap
        // by: the scaled size stands and both coordinates are defaultPosition.
        std::optional<rect> workArea;
        windowRect expected;
    };
    const testCase cases[] = {
        {"full size fits", 96, rect{0, 0, 1920, 1040}, {320, 90, 1280, 860}},
        {"small screen", 96, rect{0, 0, 1366, 728}, {55, 29, 1256, 669}},
        {"144 DPI", 144, rect{0, 0, 2560, 1400}, {320, 56, 1920, 1288}},
        {"120 DPI, height limited", 120, rect{0, 0, 1920, 1040}, {160, 42, 1600, 956}},
        {"taskbar at the top left", 96, rect{100, 40, 2020, 1080}, {420, 130, 1280, 860}},
        {"origin and limit together", 96, rect{62, 30, 1428, 758}, {117, 59, 1256, 669}},
        {"no work area", 96, std::nullopt, {defaultPosition, defaultPosition, 1280, 860}},
        {"no work area, 120 DPI", 120, std::nullopt, {defaultPosition, defaultPosition, 1600, 1075}},
    };
    for (const auto& c : cases) {
        windowRect r = defaultWindowRect(c.dpi, c.workArea);
        EXPECT_EQ(r, c.expected) << c.name << ": got " << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
}

// Two screens: the primary one and one to its left.
bool onTestMonitors(const rect& r) {
    // The two screens meet at x = 0, so negative left values are valid positions and must not be
    // taken for off-screen ones.
    const rect monitors[] = {{0, 0, 1920, 1080}, {-1920, 0, 0, 1080}};
    // The comparisons are strict, so touching an edge is no overlap, while a single shared pixel
    // is enough. The unplugged-screen case starts at x = 2000, and 2000 < 1920 fails for the
    // primary screen.
    for (const rect& m : monitors)
        if (r.Left < m.Right && m.Left < r.Right && r.Top < m.Bottom && m.Top < r.Bottom) return true;
    return false;
}

// A placement has to pass several checks: it is an object, its sides fit 32 bits, it is at least
// 200 wide and high, and the predicate finds it on a screen. Wrong types inside the object are
// milder: a side that is no number counts as 0, and the rest is still used.
TEST(Placement, SavedPlacementIsUsedOnlyWhenItFits) {
    struct testCase {
        const char* name;
        const char* windowFile;
        std::optional<rect> normal; // nothing: the default placement stands
        // Rows that leave this out expect false. Only the JSON value true sets it; the text "true"
        // and the number 1 do not, yet the rectangle beside them is still accepted.
        bool maximized = false;
    };
    // The widest rectangle is 2147483647 + 2147483648 = 4294967295 across, more than a 32-bit int
    // holds, so the width check must subtract in a wider type or it would see a negative width.
    // One more on the right side, 2147483648, no longer fits a side and drops the placement.
    const testCase cases[] = {
        {"no placement", R"({"port": 8080})", std::nullopt},
        {"window file not an object", R"([1, 2])", std::nullopt},
        {"placement not an object", R"({"placement": [100, 50, 1380, 910]})", std::nullopt},
        {"placement a text", R"({"placement": "100,50,1380,910"})", std::nullopt},
        {"normal", R"({"placement": {"left": 100, "top": 50, "right": 1380, "bottom": 910, "maximized": false}})",
         rect{100, 50, 1380, 910}},
        {"199 wide", R"({"placement": {"left": 100, "top": 50, "right": 299, "bottom": 910}})", std::nullopt},
        {"200 wide", R"({"placement": {"left": 100, "top": 50, "right": 300, "bottom": 910}})",
         rect{100, 50, 300, 910}},
        {"199 high", R"({"placement": {"left": 100, "top": 50, "right": 900, "bottom": 249}})", std::nullopt},
        {"200 high", R"({"placement": {"left": 100, "top": 50, "right": 900, "bottom": 250}})",
         rect{100, 50, 900, 250}},
        {"reversed sides", R"({"placement": {"left": 900, "top": 600, "right": 100, "bottom": 50}})", std::nullopt},
        {"on the left screen", R"({"placement": {"left": -1500, "top": 100, "right": -200, "bottom": 900}})",
         rect{-1500, 100, -200, 900}},
        {"on an unplugged screen", R"({"placement": {"left": 2000, "top": 100, "right": 3000, "bottom": 900}})",
         std::nullopt},
        {"maximized true", R"({"placement": {"left": 0, "top": 0, "right": 800, "bottom": 600, "maximized": true}})",
         rect{0, 0, 800, 600}, true},
        {"maximized as a text", R"({"placement": {"left": 0, "top": 0, "right": 800, "bottom": 600, "maximized": "true"}})",
         rect{0, 0, 800, 600}},
        {"maximized as 1", R"({"placement": {"left": 0, "top": 0, "right": 800, "bottom": 600, "maximized": 1}})",
         rect{0, 0, 800, 600}},
        {"sides that are not numbers count as 0",
         R"({"placement": {"left": "100", "top": null, "right": 800, "bottom": 600, "maximized": true}})",
         rect{0, 0, 800, 600}, true},
        {"missing sides count as 0", R"({"placement": {"right": 800, "bottom": 600}})", rect{0, 0, 800, 600}},
        {"fractions truncate toward zero",
         R"({"placement": {"left": -10.9, "top": 20.9, "right": 800.99, "bottom": 600.5}})",
         rect{-10, 20, 800, 600}},
        {"widest 32-bit rectangle",
         R"({"placement": {"left": -2147483648, "top": 0, "right": 2147483647, "bottom": 600}})",
         rect{INT32_MIN, 0, INT32_MAX, 600}},
        {"a side past 32 bits", R"({"placement": {"left": 0, "top": 0, "right": 2147483648, "bottom": 600}})",
         std::nullopt},
        {"a huge negative double", R"({"placement": {"left": -1e12, "top": 0, "right": 800, "bottom": 600}})",
         std::nullopt},
        {"a huge double", R"({"placement": {"left": 0, "top": 0, "right": 1e300, "bottom": 600}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole window file goes in, not just its placement object, so the rows can also cover
        // a missing key and a root that is an array.
        auto placement = placementFromState(json::parse(c.windowFile), onTestMonitors);
        // An assertion that stops the test, because the lines below dereference both optionals.
        ASSERT_EQ(placement.has_value(), c.normal.has_value());
        if (!placement) continue;
        EXPECT_EQ(placement->Maximized, c.maximized);
        const rect& r = placement->NormalPosition;
        EXPECT_EQ(r.Left, c.normal->Left);
        EXPECT_EQ(r.Top, c.normal->Top);
        EXPECT_EQ(r.Right, c.normal->Right);
        EXPECT_EQ(r.Bottom, c.normal->Bottom);
    }
}

TEST(Placement, SavedObjectRestoresNormalOrMaximized) {
    struct testCase {
        rect normal;
        bool maximized;
    };
    // Both rectangles must overlap a test monitor and be at least 200 each way, or the reading
    // back would refuse them. The second lies wholly on the left screen, which carries negative
    // sides through the round trip.
    const testCase cases[] = {
        {{320, 90, 1600, 950}, false},
        {{-1700, 40, -300, 900}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maximized);
        json saved = placementJson({c.normal, c.maximized});
        // Compares the whole object, so a renamed, missing or extra key fails here. A round trip
        // alone would not notice a key renamed on both the writing and the reading side, though
        // files saved earlier would then be unreadable.
        EXPECT_EQ(saved, json({{"left", c.normal.Left},
                               {"top", c.normal.Top},
                               {"right", c.normal.Right},
                               {"bottom", c.normal.Bottom},
                               {"maximized", c.maximized}}));

        auto restored = placementFromState(json{{"placement", saved}}, onTestMonitors);
        ASSERT_TRUE(restored);
        EXPECT_EQ(*restored, (windowPlacement{c.normal, c.maximized}));
    }
}

// The new window keeps the opener's size and moves 32 px right and down at 96 DPI, 48 at 144. Each
// axis is then held inside the work area: from left 640 the step gives 672, but 672 + 1280 passes
// 1920, so x falls back to 640 while y still moves to 132. A size beyond the work area is cut to
// it first, and with no work area nothing is held.
TEST(Placement, PageWindowsCascadeInsideTheWorkArea) {
    const rect work{0, 0, 1920, 1040};
    struct testCase {
        rect from;
        unsigned dpi;
        std::optional<rect> work;
        windowRect expected;
    };
    const testCase cases[] = {
        {{320, 90, 1600, 950}, 96, work, {352, 122, 1280, 860}},    // from the main window
        {{352, 122, 1632, 982}, 96, work, {384, 154, 1280, 860}},   // from that page window
        {{640, 100, 1920, 960}, 96, work, {640, 132, 1280, 860}},   // held at the right edge
        {{640, 180, 1920, 1040}, 96, work, {640, 180, 1280, 860}},  // touching both edges: on top of it
        {{100, 100, 1380, 960}, 144, work, {148, 148, 1280, 860}},  // the step follows the DPI
        {{100, 100, 1380, 960}, 120, work, {140, 140, 1280, 860}},
        {{0, 0, 2500, 1200}, 96, work, {0, 0, 1920, 1040}},         // never larger than the work area
        {{-50, 10, 1230, 870}, 96, rect{-1920, 0, 0, 1040}, {-1280, 42, 1280, 860}}, // a monitor left of the primary
        {{1700, 900, 2980, 1760}, 96, std::nullopt, {1732, 932, 1280, 860}},          // no work area known
    };
    for (const testCase& c : cases)
        EXPECT_EQ(cascadePlace(c.from, c.dpi, c.work), c.expected)
            << c.from.Left << "," << c.from.Top << " at " << c.dpi;
}

// GetWindowPlacement gives the normal position in workspace coordinates: with
// a taskbar at the top or left they lie that far up or left of the screen's.
TEST(Placement, PageWindowsCascadeFromTheOpenersPlaceOnScreen) {
    const rect monitor{0, 0, 1920, 1080};
    const rect taskbarTop{0, 40, 1920, 1080}, taskbarLeft{48, 0, 1920, 1080}, noTaskbar = monitor;
    // This monitor does not start at 0, which shows that the shift is the work area's origin minus
    // the monitor's: 1920 - 1920 = 0 across and 30 - 0 = 30 down. Adding the work area's origin
    // itself would push the window 1920 px too far right.
    const rect rightMonitor{1920, 0, 3840, 1080}, rightTaskbarTop{1920, 30, 3840, 1080};
    struct testCase {
        const char* name;
        rect monitor, work;
        rect workspace;    // what GetWindowPlacement reports
        rect screen;       // where the window is
        windowRect opened; // the page window one step right and down, inside the work area
    };
    const testCase cases[] = {
        {"taskbar at the top", monitor, taskbarTop, {320, 90, 1600, 950}, {320, 130, 1600, 990}, {352, 162, 1280, 860}},
        {"taskbar at the left", monitor, taskbarLeft, {320, 90, 1600, 950}, {368, 90, 1648, 950}, {400, 122, 1280, 860}},
        {"no taskbar", monitor, noTaskbar, {320, 90, 1600, 950}, {320, 90, 1600, 950}, {352, 122, 1280, 860}},
        // Held at the bottom edge of a work area that starts 40 px down.
        {"at the bottom", monitor, taskbarTop, {100, 180, 1380, 1040}, {100, 220, 1380, 1080}, {132, 220, 1280, 860}},
        {"a second monitor's own taskbar", rightMonitor, rightTaskbarTop, {2000, 50, 3280, 910},
         {2000, 80, 3280, 940}, {2032, 112, 1280, 860}},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        rect screen = screenFromWorkspace(c.workspace, c.monitor, c.work);
        EXPECT_EQ((std::vector<int>{screen.Left, screen.Top, screen.Right, screen.Bottom}),
                  (std::vector<int>{c.screen.Left, c.screen.Top, c.screen.Right, c.screen.Bottom}));
        // Uses the computed rectangle, not the expected one, so the two functions are tested as a
        // chain. In the bottom case top 180 becomes 220 on screen; a step would give 252, but 252
        // + 860 passes 1080, so the window stays at 220.
        EXPECT_EQ(cascadePlace(screen, 96, c.work), c.opened);
    }
}

} // namespace
} // namespace kalnora
