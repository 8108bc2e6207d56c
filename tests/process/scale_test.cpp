// The scale the pages are drawn at, end to end: the runtime starts a web view
// at the monitor's DPI times the user's text scale and, since the launcher
// turns its own tracking off, follows a DPI change only when the launcher sets
// the scale. The runtime's control stands for Windows moving a window to a
// monitor of another DPI (WM_DPICHANGED).
#include "web_run.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Waits until the page of `window` is drawn at `scale` (its devicePixelRatio).
::testing::AssertionResult drawnAt(webRun& web, double scale, HWND window) {
    double seen = 0;
    bool reached = eventually([&] {
        json ratio = web.eval("devicePixelRatio", window);
        seen = ratio.is_number() ? ratio.get<double>() : 0;
        return std::fabs(seen - scale) < 0.001;
    });
    if (reached) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the page is drawn at " << seen << ", not " << scale;
}

// Moves the window's monitor to `dpi` and checks that its page follows: drawn
// at dpi / 96 times the text scale, laid out for its window at that scale.
void monitorChanges(webRun& web, HWND window, unsigned dpi, double textScale) {
    double scale = dpi / 96.0 * textScale;
    ASSERT_FALSE(web.page(window).changeMonitorDpi(dpi));
    EXPECT_TRUE(drawnAt(web, scale, window)) << web.run().log();
    double wanted = 0, laidOut = 0;
    EXPECT_TRUE(eventually([&] {
        RECT client{};
        GetClientRect(window, &client);
        wanted = (client.right - client.left) / scale;
        json width = web.eval("innerWidth", window);
        laidOut = width.is_number() ? width.get<double>() : 0;
        return std::fabs(laidOut - wanted) <= 1.0;
    })) << "laid out " << laidOut << " CSS pixels wide, not " << wanted;
}

// A change of the monitor's DPI reaches the page of the main window and of a
// page window: the web view does not follow it by itself.
TEST(WebView, PagesFollowTheMonitorsDpiInEveryWindow) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    HWND main = web.main();
    HWND page = web.openPageWindowOverLinks();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(drawnAt(web, 1.0, main));
    EXPECT_TRUE(drawnAt(web, 1.0, page));

    monitorChanges(web, main, 144, 1.0);
    EXPECT_TRUE(drawnAt(web, 1.0, page)); // another window, on its own monitor
    monitorChanges(web, page, 144, 1.0);
    monitorChanges(web, main, 96, 1.0);

    std::vector<json> scales;
    for (const json& c : web.calls("Controller3.put_RasterizationScale")) scales.push_back(c["args"][0]);
    EXPECT_EQ(json(scales), json({1.5, 1.5, 1.0}));
    PostMessageW(page, WM_CLOSE, 0, 0);
    web.closeMainToTheEnd();
}

// The user's text size (Settings, Accessibility), which Windows keeps for the
// user and the runtime takes into its first scale: set for this test only.
class textSize {
public:
    explicit textSize(DWORD percent) {
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Accessibility", 0, nullptr, 0,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
        DWORD size = sizeof old_;
        had_ = RegQueryValueExW(key_, L"TextScaleFactor", nullptr, nullptr, reinterpret_cast<BYTE*>(&old_), &size) ==
               ERROR_SUCCESS;
        RegSetValueExW(key_, L"TextScaleFactor", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&percent), sizeof percent);
    }
    ~textSize() {
        if (had_) RegSetValueExW(key_, L"TextScaleFactor", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&old_), sizeof old_);
        else RegDeleteValueW(key_, L"TextScaleFactor");
        RegCloseKey(key_);
    }
    textSize(const textSize&) = delete;
    textSize& operator=(const textSize&) = delete;

private:
    HKEY key_ = nullptr;
    DWORD old_ = 0;
    bool had_ = false;
};

// Someone who enlarged their text keeps it on every monitor, in every window,
// and a smoke run judges the page against the same figure. (The text size is
// the user's, one for the whole prefix: this test runs with nothing else.)
TEST(TextScale, IsKeptThroughAMonitorChangeAndInTheSmokeRun) {
    textSize larger(125);
    {
        webRun web;
        ASSERT_NO_FATAL_FAILURE(web.startToApp());
        HWND page = web.openPageWindowOverLinks();
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(drawnAt(web, 1.25, web.main()));
        EXPECT_TRUE(drawnAt(web, 1.25, page));
        monitorChanges(web, web.main(), 144, 1.25);
        monitorChanges(web, page, 144, 1.25);
        monitorChanges(web, page, 120, 1.25);
        PostMessageW(page, WM_CLOSE, 0, 0);
        web.closeMainToTheEnd();
    }
    webRun smoke({"--smoke-test", "--smoke-hold", "0"});
    smoke.run().start();
    EXPECT_EQ(smoke.run().wait(120s), 0) << smoke.run().log();
    json report = json::parse(readFile(smoke.run().home() + "\\logs\\smoke.json"), nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["pageScale"], 1.25);
    EXPECT_EQ(report["windowScale"], 1);
    EXPECT_FALSE(report.contains("failure")) << report.dump();
    EXPECT_TRUE(smoke.run().logged("smoke: page ready=true path=/app lang=en scale=1.25 window=1.00"))
        << smoke.run().log();
}

} // namespace
} // namespace kalnora::testing
