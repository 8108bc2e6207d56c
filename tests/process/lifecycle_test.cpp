// The web views' lifecycles, end to end: a runtime that is slow, hangs or
// fails while a web view is being created (the test runtime's creation
// controls), a window closed or a quit asked for meanwhile, page windows
// opened and closed many times, and the server the launcher started, which
// must never outlive it.
#include "web_run.h"

#include "bridge.h"
#include "dialogs.h"
#include "embedding.h"
#include "format.h"
#include "process_figures.h"

#include <gtest/gtest.h>

#include <thread>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string serverLog(launcherRun& run) { return readFile(run.home() + "\\logs\\server.log"); }

// The launcher stopped its server itself and waited for it: the server's end
// is in server.log (written before the stop returns), graceful, and no
// server of the launcher runs any more.
void expectServerStoppedGracefully(launcherRun& run, DWORD launcher) {
    std::string log = serverLog(run);
    EXPECT_NE(log.find(" args: "), std::string::npos) << "the server had started:\n" << log;
    EXPECT_NE(log.find(" server ended with code 0\n"), std::string::npos) << log << "\nlauncher.log:\n" << run.log();
    EXPECT_TRUE(runningChildrenOf(launcher, L"node.exe").empty());
}

// The log line of a controller creation that failed with E_FAIL, as the test runtime's control fails it.
std::string controllerFailedLine() { return sprintf("WebView2: controller: %v", webviewError(E_FAIL)); }

size_t closeChecks(const webRun& web) {
    size_t n = 0;
    for (const json& c : web.calls("WebView.PostWebMessageAsString")) n += c["args"][0] == closeCheckMessage;
    return n;
}

// ---- while the main web view is being created ----

// What the start reports waits for the web view: here the server is ready
// long before the controller comes, and its page is the first one shown,
// with no splash before it (the splash is only for a server still starting).
TEST(WebViewCreation, AServerReadyBeforeTheWebViewShowsItsPageWithoutASplash) {
    webRun web({}, {{"KALNORA_TEST_WEBVIEW2_CONTROLLERS", "ok@6000"}});
    web.run().start();
    ASSERT_TRUE(eventually([&] { return serverLog(web.run()).find("Budget foundation: ") != std::string::npos; }, 60s))
        << web.run().log();
    EXPECT_TRUE(web.calls("WebView.Navigate").empty()) << "the server was ready before the web view";
    ASSERT_TRUE(web.completed("/app")) << web.run().log();
    std::vector<std::string> order;
    for (const json& e : web.journal().entries()) {
        std::string call = e.value("call", "");
        if (call == "WebView.NavigateToString" || call == "WebView.Navigate") order.push_back(call);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"WebView.Navigate"}));
    for (const json& e : web.events("NavigationCompleted"))
        EXPECT_FALSE(e.value("uri", "").starts_with("data:")) << "no splash document before the page: " << e;
    EXPECT_FALSE(web.run().logged("navigation refused")) << web.run().log();
    web.closeMainToTheEnd();
}

// A runtime that never completes (its environment, its controller, or the
// registration of the page script, before which nothing is shown): a second
// copy's quit and the user's close still end the run, with code 0, and the
// server the start holds is stopped first.
TEST(WebViewCreation, QuitAndCloseEndARunWhoseWebViewNeverComes) {
    struct testCase {
        const char* name;
        const char* variable; // which creation hangs
        bool quit;            // --quit from a second copy, else WM_CLOSE to the main window
    };
    const testCase cases[] = {
        {"a quit, the environment hangs", "KALNORA_TEST_WEBVIEW2_ENVIRONMENTS", true},
        {"a close, the environment hangs", "KALNORA_TEST_WEBVIEW2_ENVIRONMENTS", false},
        {"a close, the controller hangs", "KALNORA_TEST_WEBVIEW2_CONTROLLERS", false},
        {"a close, the page script's registration never completes", "KALNORA_TEST_WEBVIEW2_SCRIPTS", false},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        webRun web({}, {{c.variable, "never"}});
        launcherRun& run = web.run();
        run.start();
        ASSERT_TRUE(eventually([&] { return serverLog(run).find("Budget foundation: ") != std::string::npos; }, 60s))
            << run.log();
        ASSERT_NE(web.main(), nullptr);
        if (c.quit) {
            EXPECT_EQ(runLauncher({"--home", run.home(), "--quit"}, {}, 90s), 0) << run.log();
        } else {
            PostMessageW(web.main(), WM_CLOSE, 0, 0);
        }
        DWORD launcher = run.processId();
        EXPECT_EQ(run.wait(60s), 0) << run.log();
        EXPECT_TRUE(run.logged("end: code 0")) << run.log();
        EXPECT_FALSE(run.logged("WebView2 could not be embedded")) << run.log();
        expectServerStoppedGracefully(run, launcher);
        EXPECT_TRUE(web.calls("WebView.NavigateToString").empty());
        EXPECT_TRUE(web.calls("WebView.Navigate").empty());
        if (c.quit) continue;
        // The one-copy lock went with the run: the next start on that home is a first start.
        EXPECT_EQ(runLauncher({"--home", run.home(), "--smoke-test", "--smoke-hold", "0"}, {}, 120s), 0) << run.log();
        EXPECT_FALSE(run.logged("second start: the running window came to the front")) << run.log();
        EXPECT_TRUE(run.logged("smoke: page ready=true path=/app lang=en scale=1.00 window=1.00")) << run.log();
    }
}

// A web view that fails once the server has been started ends the run with
// 1, but only after that server has stopped as at a normal end: whether it
// is ready, still starting, or moving its data. A page script whose
// registration fails in its completion, late, fails its web view likewise.
TEST(WebViewCreation, LateFailureStopsTheServerBeforeTheEnd) {
    struct testCase {
        const char* name;
        environment env;
        std::string failure; // the line logged
        bool webViewMade;    // the start's report waits for the web view only
    };
    const std::string scriptFailedLine = sprintf("WebView2: page script: %v", webviewError(E_FAIL));
    const testCase cases[] = {
        {"a ready server", {{"KALNORA_TEST_WEBVIEW2_CONTROLLERS", "fail@10000"}}, controllerFailedLine(), false},
        {"a server still starting",
         {{"KALNORA_TEST_WEBVIEW2_CONTROLLERS", "fail@8000"}, {"STANDIN_READY_DELAY_MS", "120000"}},
         controllerFailedLine(),
         false},
        {"a server moving its data",
         {{"KALNORA_TEST_WEBVIEW2_CONTROLLERS", "fail@8000"},
          {"STANDIN_UPDATING_AFTER_MS", "100"},
          {"STANDIN_UPDATING_MS", "120000"}},
         controllerFailedLine(),
         false},
        {"a page script that fails late", {{"KALNORA_TEST_WEBVIEW2_SCRIPTS", "ok,fail@8000"}}, scriptFailedLine, true},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        webRun web({}, c.env);
        launcherRun& run = web.run();
        run.start();
        DWORD launcher = run.processId();
        EXPECT_EQ(run.wait(120s), 1) << run.log();
        EXPECT_TRUE(run.logged(c.failure)) << run.log();
        expectServerStoppedGracefully(run, launcher);
        if (c.webViewMade) {
            // The web view stood, but its page script failed to register: it showed nothing, not even the splash.
            EXPECT_TRUE(web.calls("WebView.Navigate").empty()) << run.log();
            EXPECT_TRUE(web.calls("WebView.NavigateToString").empty()) << run.log();
        } else {
            EXPECT_FALSE(run.logged("server ready on port")) << "a report of the start waits for the web view";
        }
    }
}

// Whether the page's bridge is in the document a window shows now.
bool hasBridge(webRun& web, HWND window = nullptr) {
    return web.eval("typeof window.kalnoraDesktop", window) == "object";
}

// The launcher's page script is in place before a web view's first document,
// however long its registration takes (here 2 seconds, the runtime's control,
// for every web view after the first): in a page window, and in the new web
// views made after the browser exited. Each first navigation starts only
// after the registration completed.
TEST(WebViewCreation, TheFirstDocumentHasTheBridgeWhenThePageScriptComesLate) {
    webRun web({}, {{"KALNORA_TEST_WEBVIEW2_SCRIPTS", "ok,ok,ok@2000"}});
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    // The first navigation of a window's newest web view, after entry `from`, came after both its scripts completed.
    auto expectScriptsFirst = [&](HWND window, size_t from) {
        auto all = web.journal().entries();
        size_t completed = 0;
        bool started = false;
        for (size_t i = from; i < all.size() && !started; ++i) {
            if (all[i]["window"] != reinterpret_cast<uintptr_t>(window)) continue;
            completed +=
                all[i].value("completed", "") == "WebView.AddScriptToExecuteOnDocumentCreated" && all[i]["hr"] == 0;
            started = all[i].value("event", "") == "NavigationStarting";
        }
        EXPECT_TRUE(started);
        EXPECT_EQ(completed, 2u) << "scripts registered before the first navigation";
    };

    web.open("/app/test/links");
    size_t from = web.journal().entries().size();
    HWND page = web.openPageWindow();
    ASSERT_NE(page, nullptr) << run.log();
    expectScriptsFirst(page, from);
    EXPECT_TRUE(hasBridge(web, page));
    EXPECT_EQ(web.eval("kalnoraDesktop.installUpdate('C:/Temp/setup.exe')", page),
              json::parse(R"({"ok":false,"error":"updatePath"})"));

    from = web.journal().entries().size();
    web.killBrowser();
    ASSERT_TRUE(web.completedIn(web.main(), "/app", from)) << run.log();
    ASSERT_TRUE(web.completedIn(page, "/app", from)) << run.log();
    for (HWND window : {web.main(), page}) {
        SCOPED_TRACE(window == page ? "the page window" : "the main window");
        expectScriptsFirst(window, from);
        EXPECT_TRUE(hasBridge(web, window == page ? page : nullptr));
    }
    // Its close check is answered: a page with unsaved work asks.
    web.eval("window.dirty = true;"
             " addEventListener('beforeunload', (e) => { if (window.dirty) e.preventDefault(); }); 0");
    PostMessageW(web.main(), WM_CLOSE, 0, 0);
    dialogView view;
    HWND d = run.nextDialog(view);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(view.instruction, "You have unsaved changes");
    run.press(d, buttonBack);
    web.eval("window.dirty = false; 0");
    PostMessageW(page, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindow(page); }));
    web.closeMainToTheEnd();
}

// A smoke run that ends without its report (here its web view failed) leaves
// no earlier run's report behind to be taken for its own.
TEST(WebViewCreation, ASmokeRunWithoutItsReportLeavesNoEarlierOne) {
    webRun web({"--smoke-test"}, {{"KALNORA_TEST_WEBVIEW2_CONTROLLERS", "fail"}});
    launcherRun& run = web.run();
    std::string report = run.home() + "\\logs\\smoke.json";
    makeFolder(run.home() + "\\logs");
    writeFile(report, R"({"serverReady": true, "pageReady": true, "graceful": true})");
    ASSERT_TRUE(exists(report));
    run.start();
    EXPECT_EQ(run.wait(120s), 1) << run.log();
    EXPECT_TRUE(run.logged(controllerFailedLine())) << run.log();
    EXPECT_FALSE(exists(report)) << readFile(report);
}

// ---- page windows ----

// Clicks the new-window link of the main window's links page and gives the
// page window as soon as it exists, before its web view does.
HWND newPageWindow(webRun& web) {
    EXPECT_FALSE(web.page().click("#blank"));
    HWND opened = nullptr;
    EXPECT_TRUE(eventually([&] {
        auto windows = pageWindowsOf(web.run(), web.main());
        if (!windows.empty()) opened = windows.front();
        return opened != nullptr;
    }));
    return opened;
}

// A page window closed while its web view is still being created: nothing
// fails, what the creation completes later is closed at once (or never asked
// for), and the run goes on.
TEST(PageWindowLifecycle, ClosedWhileItsWebViewIsCreated) {
    struct testCase {
        const char* name;
        const char* variable; // the main window's creation is at once, the page window's as given
        const char* value;
        const char* settled; // the journal entry that shows the page window's creation ended; none: it never does
    };
    const testCase cases[] = {
        {"its environment comes later", "KALNORA_TEST_WEBVIEW2_ENVIRONMENTS", "ok,ok@5000", nullptr},
        {"its web view comes later", "KALNORA_TEST_WEBVIEW2_CONTROLLERS", "ok,ok@5000", "target"},
        {"its creation fails later", "KALNORA_TEST_WEBVIEW2_CONTROLLERS", "ok,fail@5000", "error"},
        {"its web view never comes", "KALNORA_TEST_WEBVIEW2_CONTROLLERS", "ok,never", nullptr},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        webRun web({}, {{c.variable, c.value}});
        ASSERT_NO_FATAL_FAILURE(web.startToApp());
        launcherRun& run = web.run();
        web.open("/app/test/links");
        size_t from = web.journal().entries().size();
        HWND page = newPageWindow(web);
        ASSERT_NE(page, nullptr);
        auto askedFor = [&](const char* call) {
            return [&, call](const json& e) {
                return e.value("call", "") == call && e["args"].dump().find(std::to_string(
                                                          reinterpret_cast<uintptr_t>(page))) != std::string::npos;
            };
        };
        bool controllerAsked = std::string(c.variable).ends_with("CONTROLLERS");
        if (controllerAsked) { // closed only once its controller has been asked for
            ASSERT_TRUE(web.journal().waitFor(askedFor("Environment.CreateCoreWebView2Controller"), 60s, from));
        }
        auto closed = std::chrono::steady_clock::now();
        PostMessageW(page, WM_CLOSE, 0, 0);
        ASSERT_TRUE(eventually([&] { return !IsWindow(page); }));
        if (c.settled) {
            ASSERT_TRUE(web.journal().waitFor([&](const json& e) { return e.contains(c.settled); }, 60s, from))
                << run.log();
        } else {
            std::this_thread::sleep_until(closed + 6s); // past the moment the creation would have completed
        }
        if (!controllerAsked) {
            EXPECT_FALSE(web.journal().waitFor(askedFor("Environment.CreateCoreWebView2Controller"), 0s, from))
                << "nothing more is made for a window that is gone";
        }
        if (std::string(c.settled ? c.settled : "") == "target") {
            // The late web view was closed at once, and nothing was shown in it.
            EXPECT_TRUE(eventually([&] { return web.calls("Controller.Close").size() == 1; })) << run.log();
            EXPECT_EQ(web.calls("WebView.Navigate").size(), 1u) << "only the main window's start";
        }
        EXPECT_TRUE(eventually([&] { return webViewPages(web).size() == 1; })) << json(webViewPages(web)).dump();
        // (A controller that never comes keeps its environment in the runtime.)
        if (c.settled || !controllerAsked) {
            EXPECT_TRUE(eventually([&] { return released(web, "Environment") == 1; })) << "the page window's let go";
        }
        // The run goes on: the main window's page still answers, and a close ends it with 0.
        EXPECT_TRUE(stillRunning(run.processId(), 1000ms)) << run.log();
        EXPECT_EQ(web.eval("location.pathname"), "/app/test/links");
        EXPECT_FALSE(run.logged("WebView2 (window): ")) << run.log();
        EXPECT_FALSE(run.logged("WebView2 could not be embedded in a window")) << run.log();
        web.closeMainToTheEnd();
        EXPECT_FALSE(run.logged("WebView2 could not be embedded in a window")) << run.log();
    }
}

// A quit while a page window's web view is being created closes that window too.
TEST(PageWindowLifecycle, QuitWhileAPageWindowIsCreated) {
    webRun web({}, {{"KALNORA_TEST_WEBVIEW2_CONTROLLERS", "ok,never"}});
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    web.open("/app/test/links");
    ASSERT_NE(newPageWindow(web), nullptr);
    EXPECT_EQ(runLauncher({"--home", run.home(), "--quit"}, {}, 90s), 0) << run.log();
    EXPECT_EQ(run.wait(60s), 0) << run.log();
    EXPECT_TRUE(run.logged("server stopped: graceful=true code=0")) << run.log();
}

// Closed page windows give back what they held: the launcher lets go of their
// environments, controllers and web views, their pages end in the browser,
// and its handles and memory stay where they were.
TEST(PageWindowLifecycle, ManyPageWindowsOpenedAndClosedLeaveNothingBehind) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    web.open("/app/test/links");
    // The first ones settle what every page window shares (the browser connection, heaps, caches).
    constexpr int warmUp = 10, windows = 30;
    for (int i = 0; i < warmUp; ++i) {
        web.openAndClosePageWindow();
        if (HasFatalFailure()) return;
    }
    Sleep(1000);
    processFigures before = figuresOf(run.processId());
    ASSERT_GT(before.handles, 0u) << "the handle count could not be read";
    ASSERT_GT(before.privateBytes, 0u) << "the memory could not be read";
    for (int i = 0; i < windows; ++i) {
        SCOPED_TRACE(i);
        web.openAndClosePageWindow();
        if (HasFatalFailure()) return;
    }
    Sleep(1000);
    processFigures after = figuresOf(run.processId());

    for (const char* kind : {"Environment", "Controller", "WebView"})
        EXPECT_TRUE(eventually([&] { return released(web, kind) == warmUp + windows; }))
            << kind << ": " << released(web, kind) << " released";
    std::vector<json> pages;
    EXPECT_TRUE(eventually([&] { return (pages = webViewPages(web)).size() == 1; })) << json(pages).dump();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(pages[0].value("url", "").ends_with("/app/test/links")) << pages[0];
    EXPECT_EQ(web.calls("Controller.Close").size(), static_cast<size_t>(warmUp + windows));
    // A few handles come and go with the browser connection's threads; a page
    // window that kept one would leave one per window.
    EXPECT_LT(static_cast<long>(after.handles) - static_cast<long>(before.handles), 10)
        << before.handles << " → " << after.handles;
    // Under Wine the private figure is the resident anonymous memory, which
    // keeps the high-water mark of bursts in the in-process runtime's browser
    // connection: up to 5.6 MB on a busy machine, 0.05 MB on an idle one. The
    // bound catches a steady leak of over a quarter megabyte a window; the
    // released counts above catch a kept web view directly.
    EXPECT_LT(static_cast<double>(after.privateBytes) - static_cast<double>(before.privateBytes), 8.0 * 1024 * 1024)
        << before.privateBytes << " → " << after.privateBytes;
    web.closeMainToTheEnd();
}

// Closing the last page window ends the launcher only when the main window was closed before.
TEST(PageWindowLifecycle, TheLastPageWindowEndsTheRunOnlyWhenTheMainWindowIsHidden) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    HWND page = web.openPageWindowOverLinks();
    ASSERT_NE(page, nullptr);
    PostMessageW(page, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindow(page); }));
    EXPECT_TRUE(stillRunning(run.processId(), 2000ms)) << run.log();
    EXPECT_TRUE(IsWindowVisible(web.main()));
    EXPECT_FALSE(run.logged("server stopped: graceful=true code=0")) << run.log();
    EXPECT_EQ(web.eval("location.pathname"), "/app/test/links");
    web.closeMainToTheEnd();
}

// A page window that shows no application page closes at once, without
// asking; one whose page does not answer closes after the 2-second limit.
TEST(PageWindowLifecycle, CloseChecksOfPageWindows) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    web.open("/app/test/links");

    // Its navigation failed (the server has no such page): nothing to ask about.
    HWND failed = web.openPageWindow();
    ASSERT_NE(failed, nullptr);
    size_t from = web.journal().entries().size();
    web.eval("location.href = '/app/test/no-such-page'; 0", failed);
    ASSERT_TRUE(web.journal().waitFor(
        [&](const json& e) {
            return e.value("event", "") == "NavigationCompleted" && !e.value("success", true) &&
                   e["window"] == reinterpret_cast<uintptr_t>(failed);
        },
        60s, from));
    web.eval("window.dirty = true; addEventListener('beforeunload', (e) => e.preventDefault()); 0", failed);
    size_t asked = closeChecks(web);
    PostMessageW(failed, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return !IsWindow(failed); }));
    EXPECT_EQ(closeChecks(web), asked);

    // A page that never answers: asked, then closed after the limit, without a dialog.
    HWND silent = web.openPageWindow();
    ASSERT_NE(silent, nullptr);
    web.eval("chrome.webview.postMessage = () => {}; 0", silent);
    auto closed = std::chrono::steady_clock::now();
    PostMessageW(silent, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return !IsWindow(silent); }));
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 2s);
    EXPECT_EQ(closeChecks(web), asked + 1);

    web.closeMainToTheEnd();
}

// ---- the two mends of the web view's messages and navigations ----

// A navigation the policy refuses leaves the page on screen, and with it the
// question about unsaved work when the window closes.
TEST(WebViewPage, ARefusedNavigationKeepsTheUnsavedWorkQuestion) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    web.open("/app/test/dirty");
    // Dirty without a gesture of the user's: the engine asks no question of its own when the page leaves.
    web.eval("window.dirty = true; 0");
    size_t from = web.journal().entries().size();
    web.eval("location.href = 'https://example.com/elsewhere'; 0");
    ASSERT_TRUE(web.journal().waitFor(
        [](const json& e) { return e.value("event", "") == "NavigationCompleted" && !e.value("success", true); }, 60s,
        from));
    EXPECT_TRUE(run.logged("navigation refused: https")) << run.log();
    EXPECT_EQ(web.eval("location.pathname"), "/app/test/dirty");

    PostMessageW(web.main(), WM_CLOSE, 0, 0);
    dialogView view;
    HWND d = run.nextDialog(view);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(view.instruction, "You have unsaved changes");
    run.press(d, buttonDiscard);
    EXPECT_EQ(run.wait(60s), 0) << run.log();
}

// A failed completion that leaves the application's document in place keeps
// the question about unsaved work: a link to a file the browser downloads
// (CONNECTION_ABORTED, then the download) and a navigation that the page
// stopped before it committed (window.stop(): OPERATION_CANCELED), in the
// main window and in a page window.
TEST(WebViewPage, ADownloadOrAStoppedNavigationKeepsTheUnsavedWorkQuestion) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    HWND page = web.openPageWindowOverLinks();
    ASSERT_NE(page, nullptr);
    struct failedCase {
        const char* name;
        const char* script;
        int webErrorStatus;
    };
    const failedCase cases[] = {
        {"a download link", "document.getElementById('export').click(); 0", 9}, // CONNECTION_ABORTED
        // Stopped by the page once the navigation's request has reached the server (the slow page
        // answers only after a minute); the browser holds the driver's calls while a navigation is pending.
        {"a stopped navigation",
         "(async () => { const asked = async () => (await fetch('/app/test/slow/asked')).json();"
         " const before = await asked(); document.getElementById('slow').click();"
         " while (await asked() === before) await new Promise((r) => setTimeout(r, 100));"
         " window.stop(); })(); 0",
         14}, // OPERATION_CANCELED
    };
    for (HWND window : {web.main(), page}) {
        SCOPED_TRACE(window == page ? "a page window" : "the main window");
        for (const failedCase& c : cases) {
            SCOPED_TRACE(c.name);
            web.open("/app/test/dirty", window == page ? page : nullptr);
            HWND asked = window == page ? page : nullptr;
            // Unsaved work that only the launcher's close check sees: the engine's own question
            // when a page with a user's gesture is left would hold the navigation.
            web.eval("addEventListener('beforeunload', (e) => { if (!e.isTrusted) e.preventDefault(); }); 0", asked);
            size_t from = web.journal().entries().size();
            web.eval(c.script, asked);
            auto failed = web.journal().waitFor(
                [&](const json& e) {
                    return e.value("event", "") == "NavigationCompleted" && !e.value("success", true) &&
                           e["window"] == reinterpret_cast<uintptr_t>(window);
                },
                60s, from);
            ASSERT_TRUE(failed) << run.log();
            EXPECT_EQ((*failed)["webErrorStatus"], c.webErrorStatus);
            EXPECT_TRUE((*failed)["uri"].get<std::string>().ends_with("/app/test/dirty")) << *failed;
            EXPECT_EQ(web.eval("location.pathname", asked), "/app/test/dirty");

            PostMessageW(window, WM_CLOSE, 0, 0);
            dialogView view;
            HWND d = run.nextDialog(view);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(view.instruction, "You have unsaved changes");
            EXPECT_EQ(GetWindow(d, GW_OWNER), window);
            run.press(d, buttonBack);
            EXPECT_TRUE(IsWindowVisible(window));
        }
    }
    web.open("/app/test/other", page);
    web.open("/app/test/other");
    PostMessageW(page, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindow(page); }));
    web.closeMainToTheEnd();
}

// A message that is not a string is dropped: not served, not posted back, and no failure.
TEST(WebViewPage, AMessageThatIsNotAStringIsDropped) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    size_t echoes = web.calls("WebView.PostWebMessageAsString").size();
    web.eval("chrome.webview.postMessage({type: 'call', id: 1, method: 'installUpdate', file: 'C:/x/setup.exe'}); 0");
    ASSERT_TRUE(web.journal().waitFor([](const json& e) { return e.value("event", "") == "WebMessageReceived"; }, 30s));
    // A string message after it is still served.
    EXPECT_EQ(web.eval("kalnoraDesktop.installUpdate('C:/Temp/setup.exe')"),
              json::parse(R"({"ok":false,"error":"updatePath"})"));
    EXPECT_EQ(web.calls("WebView.PostWebMessageAsString").size(), echoes + 2) << "the call's copy and its reply";
    EXPECT_FALSE(run.logged("WebView2: ")) << run.log();
    web.closeMainToTheEnd();
}

// ---- when a WebView2 process fails ----

// The answer to a call of the page's bridge: the host served it.
json bridgeAnswer(webRun& web, HWND window = nullptr) {
    return web.eval("kalnoraDesktop.installUpdate('C:/Temp/setup.exe')", window);
}
const json refusedUpdate = json::parse(R"({"ok":false,"error":"updatePath"})");

// What the test runtime's calls on a closed web view fail with, as the real runtime's do.
const long closedWebViewError = static_cast<long>(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));

// Navigations the launcher asked of a closed web view, after entry `from`.
std::vector<json> navigationsOfClosedWebViews(const webRun& web, size_t from) {
    std::vector<json> found;
    auto all = web.journal().entries();
    for (size_t i = from; i < all.size(); ++i) {
        std::string call = all[i].value("call", "");
        if ((call == "WebView.Navigate" || call == "WebView.NavigateToString") && all[i].value("hr", 0L) == closedWebViewError)
            found.push_back(all[i]);
    }
    return found;
}

// The browsers the runtime started, in order.
std::vector<json> browsersOf(const webRun& web) {
    std::vector<json> found;
    for (const json& e : web.journal().entries())
        if (e.contains("browser")) found.push_back(e["browser"]);
    return found;
}

// Waits until the journal shows `count` environment creations asked for.
bool environmentsAsked(const webRun& web, size_t count) {
    return eventually([&] { return web.environments().size() >= count; }, 60s);
}

// A browser that ends takes every web view with it: each window gets a new
// web view in a new browser, made as at the start, that shows the
// application's start page, and its page's bridge works again.
TEST(WebViewProcessFailure, AKilledBrowserGivesEachWindowANewWebView) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    HWND page = web.openPageWindowOverLinks();
    ASSERT_NE(page, nullptr);
    std::string mainTarget = web.journal().targetOf(web.main(), 0s), pageTarget = web.journal().targetOf(page, 0s);
    size_t from = web.journal().entries().size();

    web.killBrowser();
    ASSERT_TRUE(web.completedIn(web.main(), "/app", from)) << run.log();
    ASSERT_TRUE(web.completedIn(page, "/app", from)) << run.log();
    EXPECT_TRUE(run.logged("WebView2 process failed (kind 0); a new web view is made")) << run.log();
    EXPECT_TRUE(run.logged("WebView2 process of a window failed (kind 0); it gets a new web view")) << run.log();
    EXPECT_NE(web.journal().targetOf(web.main(), 0s), mainTarget);
    EXPECT_NE(web.journal().targetOf(page, 0s), pageTarget);
    // The dead web views were closed and never asked to navigate.
    EXPECT_EQ(web.calls("Controller.Close").size(), 2u);
    EXPECT_EQ(navigationsOfClosedWebViews(web, from), std::vector<json>{});
    // A new browser, started as the first one was: the same folder and arguments.
    auto browsers = browsersOf(web);
    ASSERT_EQ(browsers.size(), 2u);
    EXPECT_NE(browsers[1]["port"], browsers[0]["port"]);
    EXPECT_EQ(browsers[1]["userDataFolder"], browsers[0]["userDataFolder"]);
    EXPECT_EQ(browsers[1]["args"], browsers[0]["args"]);
    EXPECT_EQ(web.environments().size(), 4u) << "one more per window";
    // Set up as at the start: settings, the page script, the handlers.
    EXPECT_EQ(web.calls("Settings.put_IsStatusBarEnabled").size(), 4u);
    EXPECT_EQ(web.calls("WebView.AddScriptToExecuteOnDocumentCreated").size(), 8u);
    EXPECT_EQ(bridgeAnswer(web), refusedUpdate);
    EXPECT_EQ(bridgeAnswer(web, page), refusedUpdate);
    EXPECT_TRUE(eventually([&] { return web.caption() == "Transactions - Kalnora"; })) << web.caption();
    // Links still follow the policy: a new-window link of the new main web view opens a page window.
    HWND another = web.openPageWindowOverLinks();
    EXPECT_NE(another, nullptr);
    EXPECT_FALSE(run.logged("WebView2 navigation")) << run.log();

    PostMessageW(page, WM_CLOSE, 0, 0);
    PostMessageW(another, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindow(page) && !IsWindow(another); }));
    web.closeMainToTheEnd();
}

// Every web view of a browser reports its end, but the end counts once: two
// windows survive two ends, and the third end within a minute ends the run
// as a failed web view does, with the server stopped first.
TEST(WebViewProcessFailure, ABrowserThatKeepsDyingEndsTheRun) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    DWORD launcher = run.processId();
    HWND page = web.openPageWindowOverLinks();
    ASSERT_NE(page, nullptr);
    for (int end = 1; end <= 2; ++end) {
        SCOPED_TRACE(end);
        size_t from = web.journal().entries().size();
        web.killBrowser();
        ASSERT_TRUE(web.completedIn(web.main(), "/app", from)) << run.log();
        ASSERT_TRUE(web.completedIn(page, "/app", from)) << run.log();
        EXPECT_TRUE(stillRunning(launcher, 0ms)) << run.log();
    }
    web.killBrowser();
    EXPECT_EQ(run.wait(120s), 1) << run.log();
    EXPECT_TRUE(run.logged("WebView2: the browser exited three times within a minute")) << run.log();
    EXPECT_FALSE(run.logged("end: code")) << run.log();
    EXPECT_EQ(web.environments().size(), 6u) << "nothing was made after the third end";
    expectServerStoppedGracefully(run, launcher);
}

// A failed process that the page does not live in (the GPU process, a
// subframe's renderer, a helper) leaves the page and what the user typed;
// the page's own renderer gone loads the application's start page again.
// (A renderer that hangs is a page that does not respond: unresponsive_test.cpp.)
TEST(WebViewProcessFailure, AFailureOutsideThePageKeepsItAndItsText) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    HWND page = web.openPageWindowOverLinks();
    ASSERT_NE(page, nullptr);
    web.open("/app/test/dirty", page);
    struct windowCase {
        const char* name;
        HWND window;
        const char* field;
        const char* path;
        const char* logged; // the line before the kind
    };
    const windowCase windows[] = {
        {"the main window", nullptr, "input[name=payee]", "/app", "WebView2 process failed"},
        {"a page window", page, "#field", "/app/test/dirty", "WebView2 process of a window failed"},
    };
    web.open("/app");
    for (const windowCase& w : windows) {
        SCOPED_TRACE(w.name);
        std::string field = "document.querySelector(" + json(w.field).dump() + ")";
        ASSERT_TRUE(web.drawn(w.field, w.window)) << "the form was never drawn";
        ASSERT_FALSE(web.page(w.window).click(w.field));
        ASSERT_FALSE(web.page(w.window).call("Input.insertText", {{"text", "Grocer, March"}}).err);
        ASSERT_EQ(web.eval(field + ".value", w.window), "Grocer, March");
        size_t from = web.journal().entries().size();
        size_t navigations = web.calls("WebView.Navigate").size();
        for (int kind : std::vector<int>{wv2::gpuProcessExited, wv2::frameRenderProcessExited, wv2::utilityProcessExited,
                                         wv2::sandboxHelperProcessExited, wv2::unknownProcessExited, 42}) {
            ASSERT_FALSE(web.page(w.window).failProcess(kind));
            ASSERT_TRUE(run.waitLogged(sprintf("%s (kind %d); %s", w.logged, kind,
                                               w.window ? "its page stays" : "the page stays")))
                << run.log();
        }
        // The launcher handles a failure in a task queued before this call is served: answered, it has run.
        EXPECT_EQ(bridgeAnswer(web, w.window), refusedUpdate);
        EXPECT_EQ(web.eval(field + ".value", w.window), "Grocer, March");
        EXPECT_EQ(web.eval("location.pathname", w.window), w.path);
        EXPECT_EQ(web.calls("WebView.Navigate").size(), navigations);
        // The runtime reports a hanging renderer only when the page really hangs: its control does nothing.
        ASSERT_FALSE(web.page(w.window).failProcess(wv2::renderProcessUnresponsive));
        EXPECT_EQ(bridgeAnswer(web, w.window), refusedUpdate);
        EXPECT_EQ(run.log().find(sprintf("(kind %d);", static_cast<int>(wv2::renderProcessUnresponsive))),
                  std::string::npos)
            << run.log();
        // The lost renderer's reload comes after whatever the failures before it caused (a report
        // through the control: a real crash could take the other window's renderer along).
        ASSERT_FALSE(web.page(w.window).failProcess(wv2::renderProcessExited));
        ASSERT_TRUE(web.completedIn(w.window ? w.window : web.main(), "/app", from)) << run.log();
        EXPECT_EQ(web.calls("WebView.Navigate").size(), navigations + 1) << "only the lost renderer's reload";
        size_t started = 0;
        bool reloadAsked = false;
        auto all = web.journal().entries();
        for (size_t i = from; i < all.size() && !reloadAsked; ++i) {
            reloadAsked = all[i].value("call", "") == "WebView.Navigate";
            started += all[i].value("event", "") == "NavigationStarting";
        }
        EXPECT_TRUE(reloadAsked);
        EXPECT_EQ(started, 0u) << "nothing loaded before the reload was asked for";
    }
    PostMessageW(page, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindow(page); }));
    web.closeMainToTheEnd();
}

// A new web view that cannot be made ends the run as a web view that fails at
// the start does: its log line, code 1, the server stopped first.
TEST(WebViewProcessFailure, ANewWebViewThatCannotBeMadeEndsTheRun) {
    struct testCase {
        const char* name;
        const char* variable; // the first creation succeeds, the next fails
        const char* step;
    };
    const testCase cases[] = {
        {"its environment fails", "KALNORA_TEST_WEBVIEW2_ENVIRONMENTS", "environment"},
        {"its controller fails", "KALNORA_TEST_WEBVIEW2_CONTROLLERS", "controller"},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        webRun web({}, {{c.variable, "ok,fail"}});
        ASSERT_NO_FATAL_FAILURE(web.startToApp());
        launcherRun& run = web.run();
        DWORD launcher = run.processId();
        web.killBrowser();
        EXPECT_EQ(run.wait(120s), 1) << run.log();
        EXPECT_TRUE(run.logged(sprintf("WebView2: %s: %v", c.step, webviewError(E_FAIL)))) << run.log();
        expectServerStoppedGracefully(run, launcher);
    }
}

// A quit while the new web view is being made ends the run normally.
TEST(WebViewProcessFailure, AQuitWhileTheNewWebViewIsMade) {
    webRun web({}, {{"KALNORA_TEST_WEBVIEW2_ENVIRONMENTS", "ok,never"}});
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    DWORD launcher = run.processId();
    web.killBrowser();
    ASSERT_TRUE(environmentsAsked(web, 2)) << run.log();
    EXPECT_EQ(runLauncher({"--home", run.home(), "--quit"}, {}, 90s), 0) << run.log();
    EXPECT_EQ(run.wait(60s), 0) << run.log();
    EXPECT_FALSE(run.logged("WebView2 could not be embedded")) << run.log();
    expectServerStoppedGracefully(run, launcher);
}

// A page window closed while its new web view is being made: nothing fails,
// and the main window gets its own.
TEST(WebViewProcessFailure, APageWindowClosedWhileItsNewWebViewIsMade) {
    webRun web({}, {{"KALNORA_TEST_WEBVIEW2_CONTROLLERS", "ok,ok,ok@6000"}});
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    HWND page = web.openPageWindowOverLinks();
    ASSERT_NE(page, nullptr);
    size_t from = web.journal().entries().size();
    web.killBrowser();
    long long pageHandle = static_cast<long long>(reinterpret_cast<intptr_t>(page));
    ASSERT_TRUE(web.journal().waitFor(
        [&](const json& e) {
            return e.value("call", "") == "Environment.CreateCoreWebView2Controller" && e["args"][0] == pageHandle;
        },
        60s, from))
        << run.log();
    PostMessageW(page, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindow(page); }));
    ASSERT_TRUE(web.completedIn(web.main(), "/app", from)) << run.log();
    EXPECT_EQ(bridgeAnswer(web), refusedUpdate);
    // What was made for the closed window was closed at once, and shows nothing.
    EXPECT_TRUE(eventually([&] { return webViewPages(web).size() == 1; })) << json(webViewPages(web)).dump();
    EXPECT_FALSE(run.logged("WebView2 (window): ")) << run.log();
    EXPECT_FALSE(run.logged("WebView2 could not be embedded in a window")) << run.log();
    EXPECT_TRUE(stillRunning(run.processId(), 1000ms)) << run.log();
    web.closeMainToTheEnd();
}

// Before the server is ready there is nothing to show: the dead web view is
// closed, and the new one is made once the server is ready, with its page.
TEST(WebViewProcessFailure, ABrowserKilledBeforeTheServerIsReady) {
    webRun web({}, {{"STANDIN_READY_DELAY_MS", "20000"}});
    launcherRun& run = web.run();
    run.start();
    ASSERT_TRUE(web.journal().waitFor([](const json& e) {
        return e.value("event", "") == "NavigationCompleted" && e.value("uri", "").starts_with("data:");
    }, 60s));
    size_t from = web.journal().entries().size();
    web.killBrowser();
    ASSERT_TRUE(web.journal().waitFor([](const json& e) { return e.value("call", "") == "Controller.Close"; }, 60s, from))
        << run.log();
    ASSERT_FALSE(run.logged("server ready on port")) << "the server was ready too soon for this test";
    Sleep(1000);
    EXPECT_EQ(web.environments().size(), 1u) << "nothing is made before the server is ready";
    ASSERT_TRUE(web.completedIn(web.main(), "/app", from)) << run.log();
    EXPECT_TRUE(run.logged("WebView2 process failed (kind 0); a new web view is made")) << run.log();
    EXPECT_EQ(web.environments().size(), 2u);
    EXPECT_EQ(navigationsOfClosedWebViews(web, from), std::vector<json>{});
    EXPECT_EQ(bridgeAnswer(web), refusedUpdate);
    web.closeMainToTheEnd();
}

// Once closing has begun nothing is made again (here the server takes its
// full 15 seconds to stop, and the browser ends meanwhile).
TEST(WebViewProcessFailure, ABrowserKilledWhileClosing) {
    webRun web({}, {{"STANDIN_IGNORE_STDIN", "1"}});
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    web.page(); // connected before the window goes
    PostMessageW(web.main(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(web.main()); })) << run.log();
    size_t from = web.journal().entries().size();
    web.killBrowser();
    EXPECT_TRUE(run.waitLogged("WebView2 process failed (kind 0); a new web view is made")) << run.log();
    EXPECT_EQ(run.wait(90s), 0) << run.log();
    EXPECT_NE(run.log().find(" server stopped: graceful=false "), std::string::npos) << "the kill came while closing:\n"
                                                                                   << run.log();
    EXPECT_EQ(web.environments().size(), 1u);
    EXPECT_EQ(web.calls("WebView.Navigate").size(), 1u) << "only the start's";
    EXPECT_EQ(navigationsOfClosedWebViews(web, from), std::vector<json>{});
}

// With the main window closed for good, only the page windows need new web views.
TEST(WebViewProcessFailure, ABrowserKilledWhileTheMainWindowIsHidden) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    HWND page = web.openPageWindowOverLinks();
    ASSERT_NE(page, nullptr);
    std::string mainTarget = web.journal().targetOf(web.main(), 0s);
    PostMessageW(web.main(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(web.main()); })) << run.log();
    size_t from = web.journal().entries().size();
    web.killBrowser();
    ASSERT_TRUE(web.completedIn(page, "/app", from)) << run.log();
    EXPECT_EQ(bridgeAnswer(web, page), refusedUpdate);
    EXPECT_EQ(web.environments().size(), 3u) << "one more, for the page window";
    EXPECT_EQ(web.journal().targetOf(web.main(), 0s), mainTarget);
    EXPECT_FALSE(IsWindowVisible(web.main()));
    PostMessageW(page, WM_CLOSE, 0, 0);
    EXPECT_EQ(run.wait(60s), 0) << run.log();
    EXPECT_TRUE(run.logged("server stopped: graceful=true code=0")) << run.log();
}

// The browser ends while a page window's web view is being made (its controller
// was asked for, and comes 5 s later from a browser that is gone): the window
// gets a new web view in the new browser, with the page it was opened for, as
// the windows whose web views stood already do. The exit counts once: the
// run survives a second one, and a third within the minute ends it.
TEST(WebViewProcessFailure, ABrowserThatEndsWhileAPageWindowsWebViewIsMade) {
    webRun web({}, {{"KALNORA_TEST_WEBVIEW2_CONTROLLERS", "ok,ok@5000,ok"}});
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    DWORD launcher = run.processId();
    web.open("/app/test/links");
    size_t from = web.journal().entries().size();
    HWND page = newPageWindow(web);
    ASSERT_NE(page, nullptr);
    long long pageHandle = static_cast<long long>(reinterpret_cast<intptr_t>(page));
    ASSERT_TRUE(web.journal().waitFor(
        [&](const json& e) {
            return e.value("call", "") == "Environment.CreateCoreWebView2Controller" && e["args"][0] == pageHandle;
        },
        60s, from))
        << run.log();
    web.killBrowser();
    ASSERT_TRUE(web.completedIn(web.main(), "/app", from)) << run.log();
    ASSERT_TRUE(web.completedIn(page, "/app/test/other", from)) << run.log();
    EXPECT_EQ(bridgeAnswer(web, page), refusedUpdate);
    EXPECT_EQ(browsersOf(web).size(), 2u);
    EXPECT_FALSE(run.logged("WebView2 (window): ")) << run.log();
    EXPECT_FALSE(run.logged("WebView2 could not be embedded in a window")) << run.log();

    size_t again = web.journal().entries().size();
    web.killBrowser();
    ASSERT_TRUE(web.completedIn(web.main(), "/app", again)) << run.log();
    ASSERT_TRUE(web.completedIn(page, "/app", again)) << run.log();
    EXPECT_TRUE(stillRunning(launcher, 0ms)) << "the first end counted once:\n" << run.log();
    web.killBrowser();
    EXPECT_EQ(run.wait(120s), 1) << run.log();
    EXPECT_TRUE(run.logged("WebView2: the browser exited three times within a minute")) << run.log();
    expectServerStoppedGracefully(run, launcher);
}

// A page window's web view counts as made in the browser its environment came
// from. Here the browser ends while the page window's environment is being
// made, which then comes from the new browser; the main window, hidden for
// good, has no web view after that end. The page window's web view alone then
// sees the next two ends, and they are counted: the third end within the
// minute ends the run.
TEST(WebViewProcessFailure, APageWindowCountsTheBrowserItsWebViewWasMadeIn) {
    webRun web({}, {{"KALNORA_TEST_WEBVIEW2_ENVIRONMENTS", "ok,ok@10000,ok"}});
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    DWORD launcher = run.processId();
    web.open("/app/test/links");
    size_t from = web.journal().entries().size();
    HWND page = newPageWindow(web);
    ASSERT_NE(page, nullptr);
    PostMessageW(web.main(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(web.main()); })) << run.log();
    ASSERT_TRUE(environmentsAsked(web, 2)) << run.log();
    ASSERT_TRUE(web.journal().targetOf(page, 0s).empty()) << "the page window's web view came too soon for this test";
    web.killBrowser();
    ASSERT_TRUE(web.completedIn(page, "/app/test/other", from)) << run.log();
    EXPECT_EQ(browsersOf(web).size(), 2u);
    for (int end = 2; end <= 3; ++end) {
        SCOPED_TRACE(end);
        size_t at = web.journal().entries().size();
        web.page(page); // the main window has no page in this browser
        web.killBrowser();
        if (end == 2) {
            ASSERT_TRUE(web.completedIn(page, "/app", at)) << run.log();
        }
    }
    EXPECT_EQ(run.wait(60s), 1) << run.log();
    EXPECT_TRUE(run.logged("WebView2: the browser exited three times within a minute")) << run.log();
    expectServerStoppedGracefully(run, launcher);
}

// A page window whose web view cannot be made (no browser ended) ends the run
// as a failed web view does: its log line, code 1, the server stopped first.
TEST(PageWindowLifecycle, AWebViewThatCannotBeMadeEndsTheRun) {
    webRun web({}, {{"KALNORA_TEST_WEBVIEW2_CONTROLLERS", "ok,fail"}});
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    DWORD launcher = run.processId();
    web.open("/app/test/links");
    static_cast<void>(web.page().click("#blank")); // its answer may never come: the run can end first
    EXPECT_EQ(run.wait(120s), 1) << run.log();
    EXPECT_TRUE(run.logged(sprintf("WebView2 (window): controller: %v", webviewError(E_FAIL)))) << run.log();
    EXPECT_EQ(web.events("NewWindowRequested").size(), 1u) << "the page asked for the window";
    expectServerStoppedGracefully(run, launcher);
}

// ---- the smoke test's deadline (a long test, an entry of its own) ----

// A runtime that never completes the environment: the smoke test's deadline
// still ends the run, with its report, and the server is stopped first.
TEST(SmokeDeadline, EndsARunWhoseWebViewNeverComes) {
    webRun web({"--smoke-test"}, {{"KALNORA_TEST_WEBVIEW2_ENVIRONMENTS", "never"}});
    launcherRun& run = web.run();
    run.start();
    DWORD launcher = run.processId();
    EXPECT_EQ(run.wait(300s), 1) << run.log();
    EXPECT_TRUE(run.logged("smoke: the smoke test did not finish in time")) << run.log();
    auto report = json::parse(readFile(run.home() + "\\logs\\smoke.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.log();
    EXPECT_EQ(report["failure"], "the smoke test did not finish in time");
    EXPECT_EQ(report["serverReady"], false) << "its report waited for the web view";
    EXPECT_GE(report["milliseconds"].get<long long>(), 180000);
    expectServerStoppedGracefully(run, launcher);
}

} // namespace
} // namespace kalnora::testing
