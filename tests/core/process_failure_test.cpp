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
        {2, failureResponse::waitForPage}, // ... hangs: a busy page is no dead page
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
        {2, false, "WebView2 process failed (kind 2); the page is not responding and is waited for"},
        {2, true, "WebView2 process of a window failed (kind 2); its page is not responding and is waited for"},
        {0, false, "WebView2 process failed (kind 0); a new web view is made"},
        {6, false, "WebView2 process failed (kind 6); the page stays"},
        {1, true, "WebView2 process of a window failed (kind 1); its page loads again"},
        {0, true, "WebView2 process of a window failed (kind 0); it gets a new web view"},
        {3, true, "WebView2 process of a window failed (kind 3); its page stays"},
        {-1, true, "WebView2 process of a window failed (kind -1); its page stays"},
    };
    for (const lineCase& c : cases) EXPECT_EQ(processFailedLine(c.kind, c.pageWindow), c.line);
}

// The runtime reports an unresponsive page every few seconds: one episode
// from the first report to the page's answer, numbered, so that a question
// planned for an episode that ended does nothing in the next one.
TEST(UnresponsivePageEpisodes, RepeatsBelongToTheEpisodeTheyContinue) {
    auto start = std::chrono::steady_clock::now();
    unresponsivePage page;
    EXPECT_FALSE(page.ongoing());
    EXPECT_FALSE(page.ended()) << "no episode to end";
    EXPECT_TRUE(page.reported(start));
    for (int i = 1; i <= 10; ++i) EXPECT_FALSE(page.reported(start + i * 2s)) << "a repeat " << i;
    EXPECT_TRUE(page.ongoing());
    EXPECT_EQ(page.episode(), 1u);
    EXPECT_EQ(page.since(), start) << "the episode began with its first report";
    EXPECT_TRUE(page.ended());
    EXPECT_FALSE(page.ended()) << "ended once";
    EXPECT_TRUE(page.reported(start + 60s)) << "a later report begins the next episode";
    EXPECT_EQ(page.episode(), 2u);
    EXPECT_EQ(page.since(), start + 60s);
    EXPECT_GE(unresponsiveQuestionAfter, 10s) << "a short hang passes unasked";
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
