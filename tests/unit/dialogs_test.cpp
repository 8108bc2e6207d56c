#include "dialog_driver.h"
#include "dialogs.h"
#include "window_class.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

namespace kalnora {

namespace testing {
void PrintTo(const commandLink& link, std::ostream* out) {
    *out << "{" << link.id << ", \"" << link.label << "\", \"" << link.note << "\"" << (link.isDefault ? ", default}" : "}");
}
} // namespace testing

namespace {

using namespace std::chrono_literals;

// A dialog shown on a thread of its own, as the UI thread would show it, and
// found among this process's windows.
class openDialog {
public:
    explicit openDialog(std::function<int()> show) {
        // Wine connects a process to its desktop on the first window call; two
        // threads doing that at once can deadlock in its loader, so this one
        // goes first.
        GetDesktopWindow();
        result_ = std::async(std::launch::async, std::move(show));
        window_ = testing::findDialog(60s, GetCurrentProcessId());
    }
    ~openDialog() {
        // A test that failed half-way must not leave the dialog waiting: Cancel
        // ends any task dialog, the close box a message box.
        if (result_.valid() && result_.wait_for(0s) != std::future_status::ready) {
            testing::pressButton(window_, IDCANCEL);
            testing::dismissDialog(window_);
        }
    }

    HWND window() const { return window_; }
    testing::dialogView read() const { return testing::readDialog(window_); }
    // What the dialog returned; -1 when it is still open after 10 seconds.
    int result() { return result_.wait_for(60s) == std::future_status::ready ? result_.get() : -1; }

private:
    std::future<int> result_;
    HWND window_ = nullptr;
};

dialog question(std::string instruction, std::vector<dialogButton> buttons) {
    dialog d;
    d.instruction = std::move(instruction);
    d.buttons = std::move(buttons);
    return d;
}

TEST(Dialog, ShowsItsPartsAndReturnsTheChosenLink) {
    struct {
        lang language;
        std::string expander;
    } cases[] = {{polish, "Szczegóły"}, {english, "Details"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expander);
        std::atomic<HWND> created = nullptr;
        dialog shown = question("Zażółć gęślą jaźń", {{buttonRetry, "Spróbuj ponownie"},
                                                      {buttonRecover, "Przywróć kopię\nBudżet wróci do stanu z tej kopii."},
                                                      {buttonClose, "Close"}});
        shown.content = "First paragraph.\n\nSecond paragraph.";
        shown.details = "the server's last line\nand another";
        shown.icon = TD_ERROR_ICON;
        shown.defaultButton = buttonRecover;
        shown.onCreated = [&](HWND window) { created = window; };
        openDialog open([&] { return shown.show(c.language); });
        ASSERT_NE(open.window(), nullptr);
        EXPECT_EQ(created, open.window());

        testing::dialogView view = open.read();
        EXPECT_EQ(view.title, "Kalnora");
        EXPECT_EQ(view.instruction, "Zażółć gęślą jaźń");
        EXPECT_EQ(view.content, "First paragraph.\n\nSecond paragraph.");
        EXPECT_EQ(view.expander, c.expander);
        EXPECT_EQ(view.details, "the server's last line\nand another");
        EXPECT_FALSE(view.detailsShown);
        EXPECT_EQ(view.links, (std::vector<testing::commandLink>{
                                  {buttonRetry, "Spróbuj ponownie", "", false},
                                  {buttonRecover, "Przywróć kopię", "Budżet wróci do stanu z tej kopii.", true},
                                  {buttonClose, "Close", "", false},
                              }));

        // The expander keeps its label open and closed.
        for (bool shownNow : {true, false}) {
            ASSERT_TRUE(testing::toggleDetails(open.window()));
            view = open.read();
            EXPECT_EQ(view.detailsShown, shownNow);
            EXPECT_EQ(view.expander, c.expander);
        }

        ASSERT_TRUE(testing::pressButton(open.window(), buttonRecover));
        EXPECT_EQ(open.result(), buttonRecover);
    }
}

TEST(Dialog, WithoutDetailsHasNoExpanderAndDefaultsToTheFirstLink) {
    dialog shown = question("Instruction", {{buttonOpenBrowser, "Open"}, {buttonClose, "Close"}});
    openDialog open([&] { return shown.show(english); });
    ASSERT_NE(open.window(), nullptr);
    testing::dialogView view = open.read();
    EXPECT_EQ(view.instruction, "Instruction");
    EXPECT_EQ(view.content, "");
    EXPECT_EQ(view.expander, "");
    EXPECT_FALSE(testing::toggleDetails(open.window()));
    ASSERT_EQ(view.links.size(), 2u);
    EXPECT_TRUE(view.links[0].isDefault);
    EXPECT_FALSE(view.links[1].isDefault);
    ASSERT_TRUE(testing::pressButton(open.window(), buttonClose));
    EXPECT_EQ(open.result(), buttonClose);
}

TEST(Dialog, ClosedWithoutAChoiceReturnsCancel) {
    struct {
        const char* how;
        std::function<bool(HWND)> close;
    } cases[] = {
        {"close box", testing::dismissDialog},
        {"Alt+F4", [](HWND window) { return PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0) != 0; }},
        {"Cancel", [](HWND window) { return testing::pressButton(window, IDCANCEL); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        dialog shown = question("Question", {{buttonBack, "Back"}, {buttonDiscard, "Discard"}});
        openDialog open([&] { return shown.show(polish); });
        ASSERT_NE(open.window(), nullptr);
        ASSERT_TRUE(c.close(open.window()));
        EXPECT_EQ(open.result(), IDCANCEL);
    }
}

// Runs `task` once from the message loop of `window`'s thread, as a queued
// task runs while a dialog is open.
std::function<void()> timerTask;
void runFromLoop(HWND window, std::function<void()> task) {
    timerTask = std::move(task);
    SetTimer(window, 1, 10, [](HWND timerWindow, UINT, UINT_PTR id, DWORD) {
        KillTimer(timerWindow, id);
        std::exchange(timerTask, nullptr)();
    });
}

TEST(Dialog, ShownFromAnotherDialogGetsItsOwnCreatedHandler) {
    std::promise<HWND> innerCreated;
    std::promise<int> innerReturned;
    std::atomic<HWND> outerWindow = nullptr;
    dialog inner = question("Inner", {{buttonQuit, "Quit"}});
    inner.onCreated = [&](HWND window) { innerCreated.set_value(window); };
    dialog outer = question("Outer", {{buttonBrowserAgain, "Again"}});
    outer.onCreated = [&](HWND window) {
        outerWindow = window;
        runFromLoop(window, [&] { innerReturned.set_value(inner.show(english)); });
    };
    openDialog open([&] { return outer.show(english); });
    ASSERT_NE(open.window(), nullptr);
    auto innerWindow = innerCreated.get_future();
    ASSERT_EQ(innerWindow.wait_for(60s), std::future_status::ready);
    HWND innerDialog = innerWindow.get();
    EXPECT_NE(innerDialog, outerWindow);
    EXPECT_EQ(testing::readDialog(innerDialog).instruction, "Inner");

    ASSERT_TRUE(testing::pressButton(innerDialog, buttonQuit));
    auto innerResult = innerReturned.get_future();
    ASSERT_EQ(innerResult.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(innerResult.get(), buttonQuit);
    ASSERT_TRUE(testing::pressButton(outerWindow, buttonBrowserAgain));
    EXPECT_EQ(open.result(), buttonBrowserAgain);
}

// A window on a dialog's thread that notes the messages posted to it, as a
// program's queue posts itself its wake-ups, and can hold the thread in one.
struct postedMessages {
    static constexpr UINT hold = WM_APP + 1, note = WM_APP + 2;
    static constexpr wchar_t className[] = L"KalnoraDialogTestMessages";
    uniqueHandle held{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    uniqueHandle released{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<int> noted = 0;
    std::atomic<HWND> window = nullptr;

    // Made on the calling thread (the dialog's).
    void make() {
        if (!testing::registerWindowClass(className, procedure)) return;
        HWND made = CreateWindowExW(0, className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
        SetWindowLongPtrW(made, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        window = made;
    }
    // Runs what is still posted to the window, as the program's own loop
    // would after the dialog, and destroys it.
    void finish() {
        MSG m;
        while (PeekMessageW(&m, window, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        DestroyWindow(window);
    }

    static LRESULT CALLBACK procedure(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<postedMessages*>(GetWindowLongPtrW(w, GWLP_USERDATA));
        if (self && message == hold) {
            SetEvent(self->held.get());
            // Bounded, so that a press that waits for the dialog's thread is
            // not stuck behind this message for good.
            WaitForSingleObject(self->released.get(), 3000);
            return 0;
        }
        if (self && message == note) {
            ++self->noted;
            return 0;
        }
        return DefWindowProcW(w, message, wParam, lParam);
    }
};

TEST(Dialog, APressLosesNoMessagePostedToItsThreadBefore) {
    // The dialog's thread is busy with a message of its own while another one
    // is posted to it and then the button pressed: the dialog ends, and the
    // message posted before still arrives.
    postedMessages posted;
    dialog shown = question("Question", {{buttonRetry, "Again"}, {buttonClose, "Close"}});
    openDialog open([&] {
        posted.make();
        int chosen = shown.show(english);
        posted.finish();
        return chosen;
    });
    ASSERT_NE(open.window(), nullptr);
    ASSERT_NE(posted.window.load(), nullptr);
    ASSERT_TRUE(PostMessageW(posted.window, postedMessages::hold, 0, 0));
    ASSERT_EQ(WaitForSingleObject(posted.held.get(), 60000), WAIT_OBJECT_0);
    ASSERT_TRUE(PostMessageW(posted.window, postedMessages::note, 0, 0));
    EXPECT_TRUE(testing::pressButton(open.window(), buttonClose));
    SetEvent(posted.released.get());
    EXPECT_EQ(open.result(), buttonClose);
    EXPECT_EQ(posted.noted, 1) << "the message posted before the press was lost";
}

TEST(Dialog, FallbackShowsAMessageAndAnswersTheDefault) {
    struct {
        int defaultButton;
        std::string content, message;
        int answer;
    } cases[] = {
        {buttonRestart, "What happened.", "Kalnora stopped\n\nWhat happened.", buttonRestart},
        {0, "", "Kalnora stopped", IDCANCEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        dialog shown = question("Kalnora stopped", {{buttonRestart, "Start again"}});
        shown.content = c.content;
        shown.details = "not shown";
        shown.defaultButton = c.defaultButton;
        openDialog open([&] { return shown.fallback(); });
        ASSERT_NE(open.window(), nullptr);
        testing::dialogView view = open.read();
        EXPECT_EQ(view.title, "Kalnora");
        EXPECT_EQ(view.instruction, c.message);
        EXPECT_TRUE(view.links.empty());
        ASSERT_TRUE(testing::dismissDialog(open.window()));
        EXPECT_EQ(open.result(), c.answer);
    }
}

} // namespace
} // namespace kalnora
