// A page whose renderer does not answer for a while: a long script, or a
// machine too busy to run it. The runtime reports it (ProcessFailed of kind 2)
// every few seconds until the page answers; the test runtime's page control
// keeps the page's main thread busy for as long as a test says. The launcher
// waits, asks the user only after a long while whether to wait or to load the
// page again, and never throws away by itself what the user typed.
#include "web_run.h"

#include "buttons.h"
#include "format.h"
#include "webview_rules.h"

#include <gtest/gtest.h>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using steady = std::chrono::steady_clock;

// A window whose page shows a form with text the user typed into its field.
struct typedPage {
    const char* name;
    HWND window = nullptr; // null: the main window
    const char* logged;    // how its log lines name it
};

const std::string typed = "Grocer, March";

// Opens the form in the window (the main window, or a page window opened
// over the links page) and types into its field.
void typeInto(webRun& web, typedPage& p, bool pageWindow) {
    if (pageWindow) {
        p.window = web.openPageWindowOverLinks();
        ASSERT_NE(p.window, nullptr) << web.run().log();
    }
    web.open("/app/test/dirty", p.window);
    ASSERT_FALSE(web.page(p.window).click("#field"));
    ASSERT_FALSE(web.page(p.window).call("Input.insertText", {{"text", typed}}).err);
    ASSERT_EQ(web.eval("document.querySelector('#field').value", p.window), typed);
}

HWND shown(webRun& web, const typedPage& p) { return p.window ? p.window : web.main(); }

// The test runtime's control: the page's main thread stays busy for `busy`
// from its next task on. The page answers nothing meanwhile.
void hang(webRun& web, const typedPage& p, std::chrono::milliseconds busy) {
    ASSERT_EQ(web.eval("window.__kalnoraWebView2.busy(" + std::to_string(busy.count()) + "), true", p.window), true);
}

// Waits until the page answers again (the evaluation waits for its main thread).
void answered(webRun& web, const typedPage& p) { EXPECT_EQ(web.eval("1 + 1", p.window), 2); }

// The kind 2 reports the runtime raised in the window, after entry `from`.
size_t unresponsiveReports(webRun& web, const typedPage& p, size_t from) {
    size_t n = 0;
    auto all = web.journal().entries();
    uintptr_t window = reinterpret_cast<uintptr_t>(shown(web, p));
    for (size_t i = from; i < all.size(); ++i)
        n += all[i].value("event", "") == "ProcessFailed" &&
             all[i].value("kind", -1) == wv2::renderProcessUnresponsive && all[i]["window"] == window;
    return n;
}

// What the runtime reported after entry `from`: its events, the navigations
// and messages asked of it, what its watch of a busy page did, and when the
// page took the host's messages.
std::string reportedSince(webRun& web, size_t from) {
    std::string out;
    auto all = web.journal().entries();
    for (size_t i = from; i < all.size(); ++i) {
        std::string call = all[i].value("call", "");
        if (all[i].contains("event") || all[i].contains("watch") || all[i].contains("delivered") ||
            call == "WebView.Navigate" || call.starts_with("WebView.PostWebMessage"))
            out += all[i].dump() + "\n";
    }
    return out;
}

// Waits for the runtime's first report of the hang begun at entry `from`;
// when the test saw it. A failure shows what the runtime did from `shownFrom` on.
steady::time_point firstReport(webRun& web, const typedPage& p, size_t from, std::optional<size_t> shownFrom = {}) {
    EXPECT_TRUE(eventually([&] { return unresponsiveReports(web, p, from) > 0; }, 60s))
        << web.run().log() << "the runtime since the hang:\n" << reportedSince(web, shownFrom.value_or(from));
    return steady::now();
}

size_t countIn(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The launcher's dialogs on screen now.
size_t openDialogs(launcherRun& run) {
    struct search {
        DWORD process;
        size_t found = 0;
    } s{run.processId()};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<search*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            wchar_t name[64] = {};
            GetClassNameW(w, name, 64);
            s->found += owner == s->process && IsWindowVisible(w) && std::wstring(name) == L"#32770";
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// The question about a page that does not respond, owned by its window, in English.
void expectQuestion(webRun& web, const typedPage& p, HWND d, const dialogView& view) {
    EXPECT_EQ(GetWindow(d, GW_OWNER), shown(web, p));
    EXPECT_EQ(view.instruction, "The Kalnora page is not responding");
    EXPECT_EQ(view.content, "The page is busy, or the computer is under heavy load. You can wait for it to finish, "
                            "or load the page again — then the changes that were not saved are lost.");
    ASSERT_EQ(view.links.size(), 2u);
    EXPECT_EQ(view.links[0],
              (commandLink{buttonWait, "Wait", "Kalnora asks again if the page still does not respond.", true}));
    EXPECT_EQ(view.links[1],
              (commandLink{buttonReload, "Load the page again", "Changes that were not saved are lost.", false}));
    EXPECT_EQ(openDialogs(web.run()), 1u) << "one question at a time, however often the runtime reports";
}

void expectTextKept(webRun& web, const typedPage& p, size_t navigations) {
    EXPECT_EQ(web.eval("document.querySelector('#field').value", p.window), typed);
    EXPECT_EQ(web.eval("location.pathname", p.window), "/app/test/dirty");
    EXPECT_EQ(web.calls("WebView.Navigate").size(), navigations) << "nothing was loaded again";
}

void closeEverything(webRun& web, const typedPage& p) {
    if (p.window) {
        PostMessageW(p.window, WM_CLOSE, 0, 0);
        ASSERT_TRUE(eventually([&] { return !IsWindow(p.window); }));
    }
    web.closeMainToTheEnd();
}

const bool windows[] = {false, true}; // the main window, a page window

// A page busy for ten seconds, reported several times meanwhile: the
// launcher notes it once, asks nothing, loads nothing, and the typed text stays.
TEST(UnresponsivePage, AShortHangAsksNothingAndKeepsTheText) {
    for (bool pageWindow : windows) {
        typedPage p{pageWindow ? "a page window" : "the main window", nullptr,
                    pageWindow ? "WebView2 process of a window failed (kind 2)" : "WebView2 process failed (kind 2)"};
        SCOPED_TRACE(p.name);
        webRun web;
        ASSERT_NO_FATAL_FAILURE(web.startToApp());
        launcherRun& run = web.run();
        typeInto(web, p, pageWindow);
        size_t from = web.journal().entries().size();
        size_t navigations = web.calls("WebView.Navigate").size();
        hang(web, p, 10s);
        firstReport(web, p, from);
        answered(web, p);
        EXPECT_GE(unresponsiveReports(web, p, from), 3u) << "the runtime reports every few seconds";
        EXPECT_TRUE(run.waitLogged(pageWindow ? "WebView2 page of a window responds again after "
                                              : "WebView2 page responds again after "))
            << run.log();
        EXPECT_EQ(countIn(run.log(), " " + std::string(p.logged) + ";"), 1u) << "the first report only:\n" << run.log();
        EXPECT_EQ(findDialog(1s, run.processId()), nullptr) << run.log();
        expectTextKept(web, p, navigations);
        closeEverything(web, p);
    }
}

// A page that stays busy: after a long while the user is asked. "Wait" asks
// again only after another such while; loading the page again shows the
// application's start page.
TEST(UnresponsivePage, WaitAsksAgainLaterAndLoadingAgainShowsTheStartPage) {
    for (bool pageWindow : windows) {
        typedPage p{pageWindow ? "a page window" : "the main window", nullptr, ""};
        SCOPED_TRACE(p.name);
        webRun web;
        ASSERT_NO_FATAL_FAILURE(web.startToApp());
        launcherRun& run = web.run();
        typeInto(web, p, pageWindow);
        size_t from = web.journal().entries().size();
        hang(web, p, 45s);
        auto reported = firstReport(web, p, from);

        dialogView view;
        HWND d = run.nextDialog(view, 90s);
        ASSERT_NE(d, nullptr);
        EXPECT_GE(steady::now() - reported, 14s) << "asked too soon";
        expectQuestion(web, p, d, view);
        run.press(d, buttonWait);
        auto waited = steady::now();

        d = run.nextDialog(view, 90s);
        ASSERT_NE(d, nullptr);
        EXPECT_GE(steady::now() - waited, 14s) << "asked again too soon";
        expectQuestion(web, p, d, view);
        size_t asked = web.journal().entries().size();
        run.press(d, buttonReload);
        ASSERT_TRUE(web.completedIn(shown(web, p), "/app", asked)) << run.log() << reportedSince(web, asked);
        const char* chosen = pageWindow ? "WebView2 page of a window not responding: it loads again, as the user chose"
                                        : "WebView2 page not responding: it loads again, as the user chose";
        EXPECT_TRUE(run.logged(chosen)) << run.log();
        EXPECT_EQ(web.eval("location.pathname", p.window), "/app");
        closeEverything(web, p);
    }
}

// "Wait" keeps the page and its text when the page then answers; a question
// left open goes away by itself when the page answers again.
TEST(UnresponsivePage, WaitingKeepsTheTextAndTheQuestionGoesWhenThePageAnswers) {
    for (bool pageWindow : windows) {
        typedPage p{pageWindow ? "a page window" : "the main window", nullptr, ""};
        SCOPED_TRACE(p.name);
        webRun web;
        ASSERT_NO_FATAL_FAILURE(web.startToApp());
        launcherRun& run = web.run();
        typeInto(web, p, pageWindow);
        size_t navigations = web.calls("WebView.Navigate").size();
        size_t firstHang = web.journal().entries().size(); // what follows it shows how the hangs went
        for (bool pressWait : {true, false}) {
            SCOPED_TRACE(pressWait ? "the user waits" : "the question is left open");
            size_t from = web.journal().entries().size();
            hang(web, p, 25s);
            firstReport(web, p, from, firstHang);
            dialogView view;
            HWND d = run.nextDialog(view, 90s);
            ASSERT_NE(d, nullptr);
            expectQuestion(web, p, d, view);
            if (pressWait) run.press(d, buttonWait);
            answered(web, p);
            EXPECT_TRUE(waitDialogClosed(d, 60s)) << "the question stays after the page answered\n"
                                                  << run.log() << "the runtime since the first hang:\n"
                                                  << reportedSince(web, firstHang);
            expectTextKept(web, p, navigations);
            EXPECT_EQ(findDialog(1s, run.processId()), nullptr) << "asked again after the page answered\n"
                                                                << run.log() << "the runtime since the first hang:\n"
                                                                << reportedSince(web, firstHang);
        }
        closeEverything(web, p);
    }
}

} // namespace
} // namespace kalnora::testing
