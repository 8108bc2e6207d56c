// What a window does when a WebView2 process of its web view fails, by the
// failure's kind; the line it logs; and when a browser that keeps exiting is
// given up.
#include "webview_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace kalnora {
namespace {

using namespace std::chrono_literals;

TEST(WebViewFailureKinds, EachKindHasItsResponse) {
    struct kindCase {
        int kind;
        failureResponse response;
    };
    const kindCase cases[] = {
        {0, failureResponse::newWebView}, // the browser process exited
        {1, failureResponse::reloadApp},  // the main frame's renderer exited
        {2, failureResponse::reloadApp},  // ... or hangs
        {3, failureResponse::keepPage},   // a subframe's renderer
        {4, failureResponse::keepPage},   // a utility process
        {5, failureResponse::keepPage},   // a sandbox helper
        {6, failureResponse::keepPage},   // the GPU process
        {7, failureResponse::keepPage},   // a plug-in process
        {8, failureResponse::keepPage},   // a plug-in broker
        {9, failureResponse::keepPage},   // an unknown process
        {10, failureResponse::keepPage},  // a kind of a later runtime
        {-1, failureResponse::keepPage},  // a kind that could not be read
    };
    for (const kindCase& c : cases) EXPECT_EQ(responseTo(c.kind), c.response) << "kind " << c.kind;
}

TEST(WebViewFailureKinds, TheLogLineNamesTheKindAndWhatFollows) {
    struct lineCase {
        int kind;
        bool pageWindow;
        const char* line;
    };
    const lineCase cases[] = {
        {1, false, "WebView2 process failed (kind 1); the page loads again"},
        {2, false, "WebView2 process failed (kind 2); the page loads again"},
        {0, false, "WebView2 process failed (kind 0); a new web view is made"},
        {6, false, "WebView2 process failed (kind 6); the page stays"},
        {1, true, "WebView2 process of a window failed (kind 1); its page loads again"},
        {0, true, "WebView2 process of a window failed (kind 0); it gets a new web view"},
        {3, true, "WebView2 process of a window failed (kind 3); its page stays"},
        {-1, true, "WebView2 process of a window failed (kind -1); its page stays"},
    };
    for (const lineCase& c : cases) EXPECT_EQ(processFailedLine(c.kind, c.pageWindow), c.line);
}

TEST(WebViewBrowserExits, TheThirdExitWithinAMinuteGivesUp) {
    auto start = std::chrono::steady_clock::now();
    browserExits exits;
    EXPECT_FALSE(exits.third(start));
    EXPECT_FALSE(exits.third(start + 30s));
    EXPECT_TRUE(exits.third(start + 59s));

    // An exit a minute old no longer counts.
    browserExits spread;
    EXPECT_FALSE(spread.third(start));
    EXPECT_FALSE(spread.third(start + 30s));
    EXPECT_FALSE(spread.third(start + 60s));
    EXPECT_TRUE(spread.third(start + 61s)) << "30 s, 60 s and 61 s lie within a minute";

    // A browser that ends now and then is made again for ever.
    browserExits nowAndThen;
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(nowAndThen.third(start + i * 31s)) << i;
}

} // namespace
} // namespace kalnora
