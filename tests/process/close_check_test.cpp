// Answers to close checks that nobody waits for, end to end: from pages that
// were never asked, and a dirty answer that comes after the 2-second limit
// while a page window keeps the launcher running (closing has not begun, so
// only the finished check stands between that answer and a question).
#include "web_run.h"

#include <gtest/gtest.h>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Close-state messages that the journal shows arrived from `window`, from entry `from` on.
size_t closeStatesFrom(const webRun& web, HWND window, size_t from) {
    size_t found = 0;
    auto entries = web.journal().entries();
    for (size_t i = from; i < entries.size(); ++i) {
        const json& e = entries[i];
        if (e.value("event", "") == "WebMessageReceived" && e["window"] == reinterpret_cast<uintptr_t>(window) &&
            e["message"].is_string() && e["message"].get<std::string>().find("\"close-state\"") != std::string::npos)
            ++found;
    }
    return found;
}

TEST(Closing, AnswersThatNoCheckAwaitsAreDropped) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    HWND main = web.main();
    HWND page = web.openPageWindowOverLinks();
    ASSERT_NE(page, nullptr);

    // Pages that were never asked answer anyway, dirty and clean, in both windows.
    std::string before = run.log();
    size_t from = web.journal().entries().size();
    for (HWND window : {main, page}) {
        web.eval("chrome.webview.postMessage(JSON.stringify({type: 'close-state', dirty: true}));"
                 "chrome.webview.postMessage(JSON.stringify({type: 'close-state', dirty: false})); 0",
                 window);
    }
    ASSERT_TRUE(eventually([&] { return closeStatesFrom(web, main, from) + closeStatesFrom(web, page, from) == 4; }));
    EXPECT_EQ(findDialog(3s, run.processId()), nullptr) << "no unsaved-changes question";
    EXPECT_TRUE(IsWindowVisible(main));
    EXPECT_TRUE(IsWindowVisible(page));
    EXPECT_EQ(run.log(), before);

    // The main window's page has unsaved work and answers only after 3 seconds.
    web.open("/app/test/dirty");
    EXPECT_FALSE(web.page().click("#mark"));
    ASSERT_EQ(web.eval("window.dirty"), true);
    web.eval("const post = chrome.webview.postMessage.bind(chrome.webview);"
             "chrome.webview.postMessage = (m) => setTimeout(() => post(m), 3000); 0");
    from = web.journal().entries().size();
    PostMessageW(main, WM_CLOSE, 0, 0);
    // Unanswered for 2 seconds, the main window closes as if nothing were unsaved: with a page
    // window open, that hides it, and the launcher runs on.
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main); }, 60s));
    ASSERT_TRUE(eventually([&] { return closeStatesFrom(web, main, from) == 1; }, 60s)) << "the late answer";
    EXPECT_EQ(findDialog(3s, run.processId()), nullptr) << "the late dirty answer asked nothing";
    EXPECT_TRUE(IsWindowVisible(page));
    EXPECT_FALSE(run.logged("end: code 0"));

    // Closing the last page window ends the launcher.
    PostMessageW(page, WM_CLOSE, 0, 0);
    EXPECT_EQ(run.wait(60s), 0) << run.log();
    EXPECT_TRUE(run.logged("server stopped: graceful=true code=0")) << run.log();
}

} // namespace
} // namespace kalnora::testing
