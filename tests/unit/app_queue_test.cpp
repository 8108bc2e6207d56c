// The UI-thread queue under nested message loops: a task that opens a dialog
// runs the tasks queued behind it from the dialog's own loop, and tasks run in
// the order they were posted however deep the dialogs nest. The tasks run
// through the application's real main window and its wake-up message; the
// dialogs are real task dialogs, answered from another thread.
#include "test_app.h"

#include "dialog_driver.h"
#include "dialogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kalnora {
namespace {

using namespace kalnora::testing;
using namespace std::chrono_literals;

// Waits on this thread until `condition` holds, at most `limit`.
template <class Condition>
void waitUntil(Condition condition, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; !condition() && std::chrono::steady_clock::now() < end;)
        Sleep(20);
}

// A dialog that reports its window as soon as it exists.
dialog question(std::atomic<HWND>& shown) {
    dialog d;
    d.instruction = "A question";
    d.buttons = {{buttonClose, "Close"}};
    d.onCreated = [&shown](HWND w) { shown = w; };
    return d;
}

// A posts C and opens a dialog; B, posted before C, runs from that dialog's
// loop, posts D and opens a second dialog; C and then D run from the
// innermost loop. The order of the starts is A, B, C, D.
TEST(AppQueue, TasksRunInTheOrderPostedHoweverDeepTheDialogsNest) {
    tempFolder dir;
    app& a = appWithWindows(dir);
    std::vector<std::string> ran; // written on this thread only
    std::atomic<size_t> started{0};
    std::atomic<HWND> outer{nullptr}, inner{nullptr};
    auto note = [&](const char* what) {
        ran.emplace_back(what);
        ++started;
    };
    a.post([&] {
        note("A");
        a.post([&] { note("C"); });
        a.ask(question(outer));
        ran.emplace_back("A answered");
    });
    a.post([&] {
        note("B");
        a.post([&] { note("D"); });
        a.ask(question(inner));
        ran.emplace_back("B answered");
    });

    // The person answers the innermost open dialog first, once every task
    // has started. A program that holds a task back behind a dialog gets its
    // dialogs answered after a while all the same, so the test ends.
    std::thread person([&] {
        for (int answered = 0; answered < 2; ++answered) {
            waitUntil([&] { return started >= 4; }, 20s);
            HWND d = nullptr;
            waitUntil(
                [&] {
                    d = inner.exchange(nullptr);
                    if (!d) d = outer.exchange(nullptr);
                    return d != nullptr;
                },
                60s);
            if (!d || !pressButton(d, buttonClose) || !waitDialogClosed(d, 60s)) return;
        }
    });
    bool finished = pumpUntil([&] { return ran.size() == 6; }, 90s);
    person.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(ran, (std::vector<std::string>{"A", "B", "C", "D", "B answered", "A answered"}));
}

// The server's start may post before the main window exists (it starts
// first): what is posted then runs once the window is made, without any
// later post to wake the queue. Posted from another thread, as the start's are.
TEST(AppQueue, TasksPostedBeforeTheMainWindowRunOnceItIsMade) {
    tempFolder dir;
    app& a = closingTestApp(dir);
    setCurrentApp(&a);
    a.key = "test-" + std::to_string(GetCurrentProcessId()) + "-early";
    std::vector<std::string> ran;
    std::thread([&] {
        a.post([&] { ran.emplace_back("first"); });
        a.post([&] { ran.emplace_back("second"); });
    }).join();
    ASSERT_TRUE(a.createWindow(true));
    EXPECT_TRUE(pumpUntil([&] { return ran.size() == 2; }, 30s)) << ran.size() << " of 2 ran";
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

} // namespace
} // namespace kalnora
