// The application's handlers given web view events that the engine cannot
// produce on demand, or not in a fixed order: close answers from any
// document, twice, or after a newer check began; calls from documents
// outside the application; probe results at the edge of the scale
// tolerance. The handlers are the real ones, driven with
// stand-in event arguments on this thread, which plays the UI thread.
#include "test_app.h"

#include "bridge.h"
#include "dialog_driver.h"
#include "dialogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace kalnora {
namespace {

using namespace kalnora::testing;
using namespace std::chrono_literals;

const std::string appPage = std::string(serverOrigin) + "/app";
constexpr const char* dirtyAnswer = R"({"type":"close-state","dirty":true})";
constexpr const char* cleanAnswer = R"({"type":"close-state","dirty":false})";

HWND plainWindow() {
    return CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// The application with its main window and web view showing an application page.
app& appShowingAPage(const tempFolder& dir) {
    app& a = closingTestApp(dir);
    a.mainWindow.hwnd = plainWindow();
    a.mainWindow.webview = comPtr<wv2::ICoreWebView2>(new fakeWebView);
    a.server.origin = serverOrigin;
    a.mainWindow.page = appPage;
    return a;
}

// A page window of the application showing an application page.
webWindow& openPageWindow(app& a) {
    webWindow& w = *a.extras.emplace_back(std::make_shared<webWindow>());
    w.hwnd = plainWindow();
    w.webview = comPtr<wv2::ICoreWebView2>(new fakeWebView);
    w.page = appPage;
    return w;
}

// Waits until the queue holds `count` tasks (a close check's timer posts after 2 seconds).
bool waitQueued(app& a, size_t count) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end; Sleep(20))
        if (queued(a) >= count) return true;
    return false;
}

// Runs the oldest queued task while a person answers the unsaved-changes
// question with `button`; true when that question was shown.
bool answerQuestion(app& a, int button) {
    bool asked = false;
    std::thread person([&] {
        HWND d = findDialog(60s, GetCurrentProcessId());
        if (!d) return;
        asked = readDialog(d).instruction == "You have unsaved changes";
        pressButton(d, button);
    });
    runOldest(a);
    person.join();
    return asked;
}

// One window's close check, as the main window or a page window runs it.
struct closingWindow {
    const char* name;
    std::function<void()> close;                         // the user closes the window
    std::function<void(const char*, const char*)> answer; // a close-state from a document
    std::function<bool()> asked;                          // a check is pending
    std::function<bool()> ended;                          // the window closed
};

// Runs `check` on the main window's close check and on a page window's, each
// in an application of its own that shows a page.
void forEachClosingWindow(const std::function<void(const closingWindow&, app&)>& check) {
    tempFolder mainDir, pageDir;
    app& main = appShowingAPage(mainDir);
    app& withPage = appShowingAPage(pageDir);
    webWindow& w = openPageWindow(withPage);
    HWND page = w.hwnd;
    const closingWindow windows[] = {
        {"main window", [&main] { main.requestClose(); },
         [&main](const char* text, const char* source) {
             fakeMessageArgs args(source);
             main.onMessage(text, &args);
         },
         [&main] { return main.mainWindow.closeAsked; }, [&main] { return main.closing.begun; }},
        {"page window", [&withPage, &w] { withPage.requestWindowClose(w); },
         [&withPage, page](const char* text, const char* source) {
             fakeMessageArgs args(source);
             withPage.onWindowMessage(page, text, &args);
         },
         [&w] { return w.closeAsked; }, [&w, page] { return w.closed && !IsWindow(page); }},
    };
    app* apps[] = {&main, &withPage};
    for (size_t i = 0; i < std::size(windows); ++i) {
        SCOPED_TRACE(windows[i].name);
        check(windows[i], *apps[i]);
    }
}

// Dirty answer, "Go back", then a second close whose answer is slow: the
// first check's timer runs while the second is pending, and must leave it be.
TEST(AppClosing, ALateTimerNeverEndsANewerCheck) {
    forEachClosingWindow([](const closingWindow& c, app& a) {
        c.close();
        ASSERT_TRUE(c.asked());
        c.answer(dirtyAnswer, appPage.c_str());
        ASSERT_EQ(queued(a), 1u);
        ASSERT_TRUE(answerQuestion(a, buttonBack));
        ASSERT_FALSE(c.ended());

        c.close(); // the second check; its page has not answered yet
        ASSERT_TRUE(c.asked());
        ASSERT_TRUE(waitQueued(a, 1)) << "the first check's timer";
        runOldest(a);
        EXPECT_TRUE(c.asked()) << "the second check still waits for its answer";
        EXPECT_FALSE(c.ended());

        // The second check's own limit still closes the window.
        ASSERT_TRUE(waitQueued(a, 1)) << "the second check's timer";
        runOldest(a);
        EXPECT_FALSE(c.asked());
        EXPECT_TRUE(c.ended());
    });
}

// While a check is pending, an answer from any document is taken, once; before
// a check, or after one was answered, answers are dropped.
TEST(AppClosing, AnyDocumentAnswersAPendingCheckOnce) {
    forEachClosingWindow([](const closingWindow& c, app& a) {
        c.answer(cleanAnswer, appPage.c_str());
        EXPECT_EQ(queued(a), 0u) << "no check was asked";

        c.close();
        ASSERT_TRUE(c.asked());
        // The splash, or a page of another site, may hold the document when the check arrives.
        c.answer(dirtyAnswer, "data:text/html;charset=utf-8;base64,PHA+");
        EXPECT_FALSE(c.asked());
        EXPECT_EQ(queued(a), 1u);
        c.answer(cleanAnswer, appPage.c_str()); // a second answer to the same check
        c.answer(cleanAnswer, "https://example.com/");
        EXPECT_EQ(queued(a), 1u) << "the check was answered already";
        EXPECT_FALSE(c.ended());

        // The answer taken was the dirty one: the question comes, and discarding closes.
        EXPECT_TRUE(answerQuestion(a, buttonDiscard));
        EXPECT_TRUE(c.ended());
    });
}

// A page window's calls are served only from the application's own pages,
// as the main window's are.
TEST(PageWindows, CallsFromOutsideTheApplicationGoUnserved) {
    tempFolder dir;
    app& a = appShowingAPage(dir);
    webWindow& w = openPageWindow(a);
    struct testCase {
        std::string source;
        bool served;
    };
    const testCase cases[] = {
        {appPage, true},
        {std::string(serverOrigin) + "/app/test/other?x=1", true},
        {"https://example.com/app", false},
        {"data:text/html;charset=utf-8;base64,PHA+", false},
        {"about:blank", false},
        {serverOrigin, false},                   // the origin itself is no page
        {"http://127.0.0.1:43120/app", false},   // a longer port with the same digits
        {"http://127.0.0.1:4312@evil.example/", false},
        {"", false},
    };
    const char* calls[] = {R"({"type":"call","id":3,"method":"pickFolder","start":"C:\\","purpose":""})",
                           R"({"type":"call","id":4,"method":"installUpdate","file":"C:\\setup.exe"})"};
    for (const testCase& c : cases) {
        for (const char* call : calls) {
            SCOPED_TRACE(c.source + " " + call);
            fakeMessageArgs args(c.source);
            a.onWindowMessage(w.hwnd, call, &args);
            EXPECT_EQ(queued(a), c.served ? 1u : 0u);
            std::lock_guard lock(a.mu);
            a.queue.clear();
        }
    }
}

// A WebView2 error of a page window's web view ends the run, as one of the
// main window's does; not once the window's close has begun, whether before
// the error came or before it was judged, nor once the shutdown has begun.
TEST(PageWindows, AWebViewErrorEndsTheRunUnlessTheWindowsCloseHasBegun) {
    using step = std::function<void(app&, HWND)>;
    const step closeIt = [](app& a, HWND page) { a.closeWindow(*a.extra(page)); };
    const step shutDown = [](app& a, HWND) { a.closing.begun = true; };
    struct testCase {
        const char* name;
        step before; // before the error comes
        step after;  // after it came, before the queue runs
    };
    const testCase cases[] = {
        {"closed before the error", closeIt, nullptr},
        {"closed after the error", nullptr, closeIt},
        {"the shutdown began after the error", nullptr, shutDown},
    };
    // A page window with the handlers openWindow gives it, and an error of its web view.
    auto errorOfAPageWindow = [](app& a, const step& before, const step& after) {
        fakeWebView* view = new fakeWebView; // the application may hold it to the end
        HWND page = addPageWindow(a, view);
        std::shared_ptr<webWindow> w = a.extra(page);
        w->web.browser = a.browsers; // made in the browser that runs now
        a.preparePageWeb(*w);
        if (before) before(a, page);
        w->web.onError(error("background colour: the runtime failed"));
        if (after) after(a, page);
        a.runQueue();
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        tempFolder dir;
        app& a = appWithWindows(dir);
        errorOfAPageWindow(a, c.before, c.after);
        EXPECT_EQ(readFile(dir / "launcher.log").find("WebView2 (window)"), std::string::npos);
    }
    EXPECT_EXIT(
        {
            tempFolder dir;
            errorOfAPageWindow(appWithWindows(dir), nullptr, nullptr);
        },
        ::testing::ExitedWithCode(1), "");
}

// The probe's result is judged against the window's scale with a tolerance of
// 0.02: a page 0.02 off fails, one 0.019 off passes.
TEST(Smoke, ProbeResultsAreJudgedAtTheEdgesOfTheTolerance) {
    struct testCase {
        bool ready;
        double scale;
        const char* failure;
        const char* logged;
    };
    const testCase cases[] = {
        {true, 1.0, "", "scale=1.00"},
        {true, 1.019, "", "scale=1.02"},
        {true, 0.981, "", "scale=0.98"},
        {true, 1.02, "the page is drawn at scale 1.02 in a window at 1.00", "scale=1.02"},
        {true, 0.98, "the page is drawn at scale 0.98 in a window at 1.00", "scale=0.98"},
        {true, 1.25, "the page is drawn at scale 1.25 in a window at 1.00", "scale=1.25"},
        {false, 1.0, "the page did not finish loading", "scale=1.00"},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.scale);
        tempFolder dir;
        app& a = closingTestApp(dir);
        a.mainWindow.hwnd = plainWindow(); // 96 DPI: a scale of 1
        a.smoke.emplace();
        a.smoke->hold = std::chrono::hours(24); // the run does not go on to close here
        a.smoke->Failure = "an earlier failure";
        bridgeMessage result;
        result.Type = "probe-result";
        result.Ready = c.ready;
        result.Title = "Transactions - Kalnora";
        result.Path = "/app";
        result.Lang = "pl";
        result.Scale = c.scale;
        a.probeAnswered(result);
        // A ready page at a fitting scale keeps an earlier failure; a finding replaces it.
        EXPECT_EQ(a.smoke->Failure, *c.failure ? c.failure : "an earlier failure");
        EXPECT_EQ(a.smoke->PageReady, c.ready);
        EXPECT_EQ(a.smoke->PageScale, c.scale);
        EXPECT_EQ(a.smoke->WindowScale, 1.0);
        EXPECT_EQ(a.smoke->Title, "Transactions - Kalnora");
        std::string line = std::string(" smoke: page ready=") + (c.ready ? "true" : "false") + " path=/app lang=pl " +
                           c.logged + " window=1.00\n";
        EXPECT_NE(readFile(dir / "launcher.log").find(line), std::string::npos) << readFile(dir / "launcher.log");
    }
}

} // namespace
} // namespace kalnora
