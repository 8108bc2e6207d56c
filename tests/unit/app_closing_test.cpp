// Once the shutdown has begun, nothing starts: no dialog's answer is acted
// on, and no server, browser mode, recovery or fresh start begins.
#include "test_app.h"

#include <gtest/gtest.h>

#include <thread>

namespace kalnora {
namespace {

using namespace kalnora::testing;

TEST(AppClosing, NothingStartsOnceTheShutdownHasBegun) {
    tempFolder dir;
    std::string data = dir / "data";
    makeFolder(data);
    app& a = closingTestApp(dir);
    a.dataDir = data;

    // While running, a start hands its (failed) result back through the queue.
    a.boot(false);
    for (int i = 0; i < 3000 && queued(a) == 0; ++i) Sleep(20);
    ASSERT_EQ(queued(a), 1u) << "a start while running posts its result";
    a.queue.clear();

    a.closing.begun = true;
    a.boot(false);
    a.startBrowserMode();
    a.recoverDamaged(data);
    a.startFresh(data, "");
    EXPECT_FALSE(a.browserMode);
    EXPECT_TRUE(isFolder(data)) << "the data folder was not renamed aside";
    Sleep(3000); // what had started would have posted its result by now
    EXPECT_EQ(queued(a), 0u);
}

TEST(AppClosing, AnAnswerGivenOnceTheShutdownBeganIsNoAnswer) {
    tempFolder dir;
    app& a = closingTestApp(dir);
    dialog d;
    d.instruction = "A question";
    d.buttons = {{buttonRetry, "Try again"}, {buttonClose, "Close"}};
    d.defaultButton = buttonRetry;

    // Pressed while running: the answer counts.
    d.onCreated = [](HWND w) { PostMessageW(w, TDM_CLICK_BUTTON, buttonRetry, 0); };
    EXPECT_EQ(a.ask(d), buttonRetry);

    // The shutdown begins while the dialog is open (a quit from a second copy
    // runs from the dialog's own message loop); the button it returns is no answer.
    d.onCreated = [&a](HWND w) {
        a.closing.begun = true;
        PostMessageW(w, TDM_CLICK_BUTTON, buttonRetry, 0);
    };
    EXPECT_EQ(a.ask(d), answerAbandoned);

    // Once closing, no dialog is shown at all.
    bool shown = false;
    d.onCreated = [&shown](HWND w) {
        shown = true;
        PostMessageW(w, TDM_CLICK_BUTTON, buttonRetry, 0);
    };
    EXPECT_EQ(a.ask(d), answerAbandoned);
    EXPECT_FALSE(shown);
}

TEST(AppThreads, PostIsTheOneWayInFromAnotherThread) {
    tempFolder dir;
    app& a = closingTestApp(dir);
    DWORD ranOn = 0;
    std::thread([&] { a.post([&] { ranOn = GetCurrentThreadId(); }); }).join();
    a.runQueue();
    EXPECT_EQ(ranOn, GetCurrentThreadId()) << "posted work runs on the UI thread";
    // UI-thread work called from another thread stops the program at once.
    EXPECT_DEATH(std::thread([&] { a.runQueue(); }).join(), "");
    EXPECT_DEATH(std::thread([&] { a.boot(false); }).join(), "");
}

} // namespace
} // namespace kalnora
