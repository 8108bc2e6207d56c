// The launcher with its embedded web view, end to end: the real Kalnora.exe,
// the real Node.js runtime and stand-in server, and the stand-in WebView2
// runtime with a real Chromium behind it. The page is driven as a user would
// drive it (trusted clicks and keys); the runtime's journal shows what the
// launcher asked of WebView2 and what its handlers decided.
#include "web_run.h"

#include "browser_driver.h"
#include "bridge.h"
#include "dialogs.h"
#include "server.h"
#include "text.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* runtimeVersion = "120.0.2210.91"; // as the test fixture installs it

std::vector<json> argsOf(const std::vector<json>& calls) {
    std::vector<json> out;
    for (const json& c : calls) out.push_back(c["args"]);
    return out;
}

// Is the journal entry the splash's navigation?
bool splashAsked(const json& e) { return e.value("call", "") == "WebView.NavigateToString"; }

// (The server is ready only once the splash was asked for: a server ready
// before the web view shows its page without one.)
TEST(WebView, NormalStartShowsTheSplashThenTheApplication) {
    tempFolder gate;
    webRun web({}, {{"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--user-agent=steered"},
                    {"WEBVIEW2_USER_DATA_FOLDER", "C:\\elsewhere"},
                    {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "C:\\elsewhere"},
                    {"STANDIN_READY_GATE", gate / "ready"}});
    launcherRun& run = web.run();
    run.start();
    ASSERT_TRUE(web.journal().waitFor(splashAsked, 60s)) << run.log() << "runtime journal:\n" << web.journalText();
    writeFile(gate / "ready", "");
    ASSERT_TRUE(web.completed("/app")) << run.log() << "runtime journal:\n" << web.journalText();
    EXPECT_NE(run.log().find("WebView2 \"" + std::string(runtimeVersion) + "\""), std::string::npos) << run.log();

    // An elevated launcher (under Wine every program runs elevated) takes nothing
    // from its user's WEBVIEW2_* variables: our folder, no extra arguments.
    auto browser = web.browser();
    ASSERT_TRUE(browser);
    EXPECT_EQ((*browser)["browser"]["userDataFolder"], run.home() + "\\WebView2");
    int debuggingPorts = 0; // the runtime's own; without --devtools-port the launcher adds none
    for (const json& a : (*browser)["browser"]["args"]) {
        EXPECT_EQ(a.get<std::string>().find("steered"), std::string::npos) << a;
        debuggingPorts += a.get<std::string>().starts_with("--remote-debugging-port=");
    }
    EXPECT_EQ(debuggingPorts, 1) << (*browser).dump();

    // Settings in their order, autofill off on this runtime, raw pixels.
    std::vector<std::string> settings;
    for (const json& e : web.journal().entries()) {
        std::string call = e.value("call", "");
        if (call.starts_with("Settings") && call.find(".put_") != std::string::npos)
            settings.push_back(call + "=" + e["args"][0].dump());
    }
    EXPECT_EQ(settings, (std::vector<std::string>{
                            "Settings.put_IsStatusBarEnabled=0", "Settings.put_AreDevToolsEnabled=0",
                            "Settings.put_AreDefaultContextMenusEnabled=1", "Settings.put_IsZoomControlEnabled=1",
                            "Settings.put_AreHostObjectsAllowed=0", "Settings.put_IsBuiltInErrorPageEnabled=0",
                            "Settings3.put_AreBrowserAcceleratorKeysEnabled=0",
                            "Settings4.put_IsPasswordAutosaveEnabled=0", "Settings4.put_IsGeneralAutofillEnabled=0"}));
    EXPECT_EQ(argsOf(web.calls("Controller3.put_BoundsMode")), (std::vector<json>{{0}}));
    EXPECT_EQ(argsOf(web.calls("Controller3.put_ShouldDetectMonitorScaleChanges")), (std::vector<json>{{0}}));

    // The light theme's background before any page, then the splash, then the application.
    std::vector<std::string> order;
    for (const json& e : web.journal().entries()) {
        std::string call = e.value("call", "");
        if (call == "Controller2.put_DefaultBackgroundColor") order.push_back("background " + e["args"][0].dump());
        if (call == "WebView.NavigateToString") order.push_back("splash");
        if (call == "WebView.Navigate") order.push_back("navigate " + e["args"][0].get<std::string>());
    }
    ASSERT_EQ(order.size(), 3u) << json(order).dump();
    EXPECT_EQ(order[0], "background [255,244,247,250]");
    EXPECT_EQ(order[1], "splash");
    EXPECT_TRUE(std::regex_match(order[2], std::regex(R"(navigate http://127\.0\.0\.1:\d+/app)"))) << order[2];
    std::string splash = web.calls("WebView.NavigateToString").at(0)["args"][0];
    EXPECT_NE(splash.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(splash.find("background:#f4f7fa"), std::string::npos);
    EXPECT_NE(splash.find("Kalnora is starting…"), std::string::npos);

    // Two document scripts, in order: the older invoke form, then the page script.
    auto scripts = argsOf(web.calls("WebView.AddScriptToExecuteOnDocumentCreated"));
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0][0], externalInvokeScript);
    EXPECT_EQ(scripts[1][0], pageScript());

    // The caption follows the page's title; an empty title keeps it.
    EXPECT_TRUE(eventually([&] { return web.caption() == "Transactions - Kalnora"; })) << web.caption();
    web.open("/app/test/title");
    web.eval("setTitle('Budżet – marzec')");
    EXPECT_TRUE(eventually([&] { return web.caption() == "Budżet – marzec"; })) << web.caption();
    web.open("/app/test/empty-title");
    Sleep(500);
    EXPECT_EQ(web.caption(), "Budżet – marzec");

    PostMessageW(run.window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(run.wait(60s), 0) << run.log();
    EXPECT_TRUE(run.logged("end: code 0"));
}

TEST(WebView, DarkThemeSplashAndDebugSettings) {
    // The theme is read at start from the user's registry; set it for this run only.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                              0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD dark = 0;
    RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dark), sizeof dark);
    tempFolder gate; // the server is ready once the splash was asked for
    webRun web({"--debug", "--smoke-test", "--smoke-hold", "0"}, {{"STANDIN_READY_GATE", gate / "ready"}});
    web.run().start();
    auto splash = web.journal().waitFor(splashAsked, 60s);
    RegDeleteValueW(key, L"AppsUseLightTheme");
    RegCloseKey(key);
    writeFile(gate / "ready", "");
    ASSERT_TRUE(splash) << web.run().log();
    EXPECT_NE((*splash)["args"][0].get<std::string>().find("background:#0f1923"), std::string::npos);
    EXPECT_EQ(web.run().wait(90s), 0) << web.run().log();
    EXPECT_EQ(argsOf(web.calls("Controller2.put_DefaultBackgroundColor")), (std::vector<json>{{{255, 15, 25, 35}}}));
    EXPECT_EQ(argsOf(web.calls("Settings.put_AreDevToolsEnabled")), (std::vector<json>{{1}}));
    EXPECT_EQ(argsOf(web.calls("Settings3.put_AreBrowserAcceleratorKeysEnabled")), std::vector<json>{})
        << "the browser's keys are left on";
}

// Links of every kind, clicked by the user or followed by a script.
TEST(WebView, NavigationPolicyKeepsTheWebViewInTheApplication) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    web.open("/app/test/links");
    struct testCase {
        const char* name;
        std::function<void()> act;
        std::string opened; // what the shell opened, empty for nothing
        std::string refused; // the scheme in the log line, empty for none
    };
    const testCase cases[] = {
        {"a click on an https link", [&] { EXPECT_FALSE(web.page().click("#https")); }, "https://example.com/report", "https"},
        {"the same address from a script", [&] { web.eval("scriptGo('https://example.com/report')"); }, "", "https"},
        // The engine hands over addresses normalised: a scheme in capitals reaches the policy in small letters.
        {"a scheme in capitals", [&] { EXPECT_FALSE(web.page().click("#upper")); }, "https://example.com/UPPER", "https"},
        {"a mail link", [&] { EXPECT_FALSE(web.page().click("#mailto")); }, "mailto:budget@example.com", "mailto"},
        // An "about:" link and a longer port: WebView.OtherAddressesAreRefusedOnceTheServerIsReady.
        // From an application page the engine starts no navigation for a "file:" link: a unit test
        // gives the policy one.
        {"an external new window", [&] { EXPECT_FALSE(web.page().click("#blank-external")); }, "https://example.com/blank", ""},
        {"an external new window from a script", [&] { web.eval("setTimeout(() => scriptOpen('https://example.com/script'), 0); 0"); }, "",
         ""},
    };
    size_t opened = 0;
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t refusals = 0;
        std::string log = run.log();
        for (size_t at = 0; (at = log.find(" navigation refused: ", at)) != std::string::npos; ++at) ++refusals;
        c.act();
        if (!c.refused.empty()) {
            EXPECT_TRUE(run.waitLogged("navigation refused: ", refusals + 1)) << run.log();
            EXPECT_TRUE(run.logged("navigation refused: " + c.refused)) << run.log();
        }
        if (!c.opened.empty()) {
            EXPECT_EQ(waitForOpened(run, ++opened), c.opened);
        } else {
            Sleep(500);
            EXPECT_EQ(run.opened().size(), opened);
        }
        EXPECT_EQ(web.eval("location.pathname"), "/app/test/links"); // the page stayed
    }
    // Only the scheme is logged, never the address.
    EXPECT_EQ(run.log().find("example.com"), std::string::npos);
    // Every request for a new window was marked handled, taken up or not: the engine opens none itself.
    EXPECT_TRUE(eventually([&] { return web.events("NewWindowRequested").size() == 2; }));
    auto requests = web.events("NewWindowRequested");
    for (const json& r : requests) EXPECT_EQ(r["handled"], true) << r;
    PostMessageW(run.window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(run.wait(60s), 0);
}

// The page script, as the application's pages see it.
TEST(WebView, PageScriptGivesThePageItsObject) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    EXPECT_EQ(web.eval(R"(
        (() => {
          const d = Object.getOwnPropertyDescriptor(window, 'kalnoraDesktop');
          const before = window.kalnoraDesktop;
          window.kalnoraDesktop = 1;
          return [typeof before.pickFolder, typeof before.installUpdate, Object.isFrozen(before), d.writable,
                  d.configurable, d.enumerable, window.kalnoraDesktop === before, Object.keys(window).includes('kalnoraDesktop')];
        })())"),
              json::parse("[\"function\",\"function\",true,false,false,false,true,false]"));

    // Running the script again in the same document changes nothing.
    web.eval("window.firstObject = window.kalnoraDesktop");
    web.eval(pageScript());
    EXPECT_EQ(web.eval("window.kalnoraDesktop === window.firstObject"), true);

    // Calls carry fresh ids and their arguments as strings, and the host's answer settles them.
    EXPECT_EQ(web.eval("kalnoraDesktop.installUpdate('C:/Temp/setup.exe')"), json::parse(R"({"ok":false,"error":"updatePath"})"));
    web.eval("window.picked = kalnoraDesktop.pickFolder(undefined, 0); 0");
    std::vector<json> posted;
    ASSERT_TRUE(eventually([&] {
        posted.clear();
        for (const json& e : web.events("WebMessageReceived")) posted.push_back(json::parse(e["message"].get<std::string>()));
        return posted.size() >= 2;
    }));
    EXPECT_EQ(posted[0], json::parse(R"({"type":"call","id":1,"method":"installUpdate","file":"C:/Temp/setup.exe"})"));
    EXPECT_EQ(posted[1], json::parse(R"({"type":"call","id":2,"method":"pickFolder","start":"","purpose":""})"));
    HWND picker = findFileDialog(60s, 0, "Choose a folder for Kalnora's data");
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(chooseFolder(picker, web.run().home()));
    EXPECT_EQ(web.eval("window.picked"), web.run().home());

    // Replies settle the waiting call by its id: without a value, twice, or for no call. The host
    // never sees these calls, so only the replies below can settle them.
    const char* reply = R"js(
        (async () => {
          chrome.webview.postMessage = () => {};
          const picked = kalnoraDesktop.pickFolder('C:\\x', 'data'), update = kalnoraDesktop.installUpdate('x');
          const state = (p) => Promise.race([p.then((v) => ['settled', v]), new Promise((r) => setTimeout(() => r(['pending']), 200))]);
          const say = (m) => chrome.webview.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(m) }));
          const before = [await state(picked), await state(update)];
          say({ type: 'host-reply', id: 99, value: 'C:\\nowhere' });
          say({ type: 'host-reply', id: '3', value: 'C:\\string-id' });
          say('not an object');
          say({ type: 'host-reply', id: 4 });
          say({ type: 'host-reply', id: 3 });
          say({ type: 'host-reply', id: 3, value: 'C:\\twice' });
          return [before, await state(picked), await state(update)];
        })())js";
    EXPECT_EQ(web.eval(reply), json::parse(R"([[["pending"],["pending"]],["settled",null],
                                               ["settled",{"ok":false,"error":"updateLaunchFailed"}]])"));
    PostMessageW(web.run().window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(web.run().wait(60s), 0);
}

// The host serves calls only from the application's own pages: the splash gets the
// page script too, and its calls reach the host, which leaves them unanswered. The
// server is ready only once the test opens its gate, so the splash is surely the caller.
TEST(WebView, CallsFromOutsideTheApplicationAreNotServed) {
    tempFolder gate;
    webRun web({}, {{"STANDIN_READY_GATE", gate / "ready"}});
    web.run().start();
    ASSERT_TRUE(web.journal().waitFor([](const json& e) {
        return e.value("event", "") == "NavigationCompleted" && e.value("uri", "").starts_with("data:");
    }, 60s));
    EXPECT_EQ(web.eval("Promise.race([kalnoraDesktop.installUpdate('C:/Temp/setup.exe'),"
                       " new Promise((r) => setTimeout(() => r('pending'), 2000))])"),
              "pending");
    auto received = web.journal().waitFor([](const json& e) { return e.value("event", "") == "WebMessageReceived"; },
                                          10s);
    ASSERT_TRUE(received);
    EXPECT_TRUE((*received)["source"].get<std::string>().starts_with("data:")) << *received;
    writeFile(gate / "ready", "");
    ASSERT_TRUE(web.completed("/app"));
    EXPECT_EQ(web.run().log().find(" update"), std::string::npos) << web.run().log();
    // The host posts every message back unchanged; no reply goes with it.
    EXPECT_EQ(argsOf(web.calls("WebView.PostWebMessageAsString")), std::vector<json>{{(*received)["message"]}});
    PostMessageW(web.run().window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(web.run().wait(60s), 0);
}

// A page that never shows content answers the probe with "ready" false after 30 seconds.
TEST(WebView, ProbeAnswersWithinItsLimit) {
    webRun web({"--smoke-test", "--smoke-hold", "0"}, {{"STANDIN_APP_ROOT", "never"}});
    web.run().start();
    ASSERT_TRUE(web.completed("/app"));
    auto probed = std::chrono::steady_clock::now(); // the probe goes out once the page has loaded
    EXPECT_EQ(web.run().wait(120s), 1) << web.run().log();
    EXPECT_GE(std::chrono::steady_clock::now() - probed, 29s);
    auto report = json::parse(readFile(web.run().home() + "\\logs\\smoke.json"));
    EXPECT_EQ(report["pageReady"], false);
    EXPECT_EQ(report["failure"], "the page did not finish loading");
    EXPECT_EQ(report["serverReady"], true);
    EXPECT_EQ(report["graceful"], true);
    size_t probes = 0;
    for (const json& c : web.calls("WebView.PostWebMessageAsString")) probes += c["args"][0] == probeMessage;
    EXPECT_EQ(probes, 1u);
}

TEST(WebView, SmokeRunReportsThePage) {
    webRun web({"--smoke-test", "--smoke-hold", "0"}, {{"STANDIN_PAGE_LANG", "pl"}, {"STANDIN_APP_ROOT", "late:1500"}});
    web.run().start();
    EXPECT_EQ(web.run().wait(120s), 0) << web.run().log();
    auto report = json::parse(readFile(web.run().home() + "\\logs\\smoke.json"));
    EXPECT_EQ(report["serverReady"], true);
    EXPECT_EQ(report["pageReady"], true);
    EXPECT_EQ(report["title"], "Transactions - Kalnora");
    EXPECT_EQ(report["path"], "/app");
    EXPECT_EQ(report["lang"], "pl");
    EXPECT_EQ(report["pageScale"], 1);
    EXPECT_EQ(report["windowScale"], 1);
    EXPECT_EQ(report["graceful"], true);
    EXPECT_FALSE(report.contains("failure"));
    EXPECT_TRUE(web.run().logged("smoke: page ready=true path=/app lang=pl scale=1.00 window=1.00")) << web.run().log();
    // The server starts while the web view is created and may be ready before the splash began: nothing is refused.
    EXPECT_FALSE(web.run().logged("navigation refused: data")) << web.run().log();
}

// Closing asks the page about unsaved work, for 2 seconds at most.
TEST(WebView, ClosingAsksThePageAboutUnsavedWork) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    web.open("/app/test/dirty");
    EXPECT_FALSE(web.page().click("#mark")); // the user marks unsaved work
    ASSERT_EQ(web.eval("window.dirty"), true);

    // "Go back to Kalnora" keeps everything open; the next close asks again.
    for (int choice : {buttonBack, IDCANCEL, buttonDiscard}) {
        SCOPED_TRACE(choice);
        PostMessageW(run.window(), WM_CLOSE, 0, 0);
        dialogView view;
        HWND d = run.nextDialog(view);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(view.instruction, "You have unsaved changes");
        EXPECT_EQ(view.content, "If you close Kalnora now, the changes typed in the open form will not be saved.");
        ASSERT_EQ(view.links.size(), 2u);
        EXPECT_EQ(view.links[0].label, "Go back to Kalnora");
        EXPECT_EQ(view.links[1].label, "Close without saving");
        EXPECT_TRUE(view.links[0].isDefault);
        if (choice == IDCANCEL) {
            ASSERT_TRUE(dismissDialog(d));
            ASSERT_TRUE(waitDialogClosed(d, 60s));
        } else {
            run.press(d, choice);
        }
        if (choice != buttonDiscard) {
            Sleep(300);
            EXPECT_TRUE(IsWindowVisible(run.window()));
            EXPECT_EQ(web.eval("location.pathname"), "/app/test/dirty");
        }
    }
    EXPECT_EQ(run.wait(60s), 0) << run.log();
    size_t checks = 0;
    for (const json& c : web.calls("WebView.PostWebMessageAsString")) checks += c["args"][0] == closeCheckMessage;
    EXPECT_EQ(checks, 3u);
}

TEST(WebView, CleanPageClosesAtOnceAndSilentPagesAfterTwoSeconds) {
    struct testCase {
        const char* name;
        const char* pageSetUp; // how the page answers the close check
    };
    const testCase cases[] = {
        {"a clean page", "0"},
        {"a page that never answers", "chrome.webview.postMessage = () => {}; 0"},
        // Dirty, but it answers after the limit: the late answer is dropped and no dialog shows.
        {"a page that answers late",
         "window.dirty = true; const post = chrome.webview.postMessage.bind(chrome.webview);"
         "chrome.webview.postMessage = (m) => setTimeout(() => post(m), 3000); 0"},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        webRun web;
        ASSERT_NO_FATAL_FAILURE(web.startToApp());
        web.open("/app/test/dirty");
        web.eval(c.pageSetUp);
        HWND main = web.main();
        auto asked = std::chrono::steady_clock::now();
        PostMessageW(main, WM_CLOSE, 0, 0);
        // The window hides once the close goes ahead.
        ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main); }, 60s));
        auto hidden = std::chrono::steady_clock::now() - asked;
        // The clean answer closes it, not the 2-second limit: here about 0.5 s, also with the machine busy.
        if (std::string(c.pageSetUp) == "0") {
            EXPECT_LT(hidden, 1500ms);
        }
        // An unsaved-changes dialog would wait for a person: ending by itself shows that none came.
        EXPECT_EQ(web.run().wait(60s), 0) << web.run().log();
        if (std::string(c.pageSetUp) != "0") {
            EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s);
        }
        EXPECT_TRUE(web.run().logged("end: code 0"));
    }
}

// A renderer crash reloads the application's start page, but only once the server is ready and not while closing.
// The server is ready only once the test opens its gate, so the first crash surely hits the splash.
TEST(WebView, RendererCrashReloadsTheApplication) {
    tempFolder gate;
    webRun web({}, {{"STANDIN_READY_GATE", gate / "ready"}});
    web.run().start();
    ASSERT_TRUE(web.journal().waitFor([](const json& e) {
        return e.value("event", "") == "NavigationCompleted" && e.value("uri", "").starts_with("data:");
    }, 60s));
    ASSERT_FALSE(web.page().crash()); // on the splash: nothing to reload yet
    ASSERT_TRUE(web.run().waitLogged("WebView2 process failed (kind 1); the page loads again"));
    writeFile(gate / "ready", "");
    ASSERT_TRUE(web.completed("/app"));
    EXPECT_EQ(web.calls("WebView.Navigate").size(), 1u); // only the start's own navigation

    web.open("/app/test/other");
    size_t from = web.journal().entries().size();
    ASSERT_FALSE(web.page().crash());
    ASSERT_TRUE(web.run().waitLogged("WebView2 process failed (kind 1); the page loads again", 2));
    auto reloaded = web.completed("/app", from);
    ASSERT_TRUE(reloaded) << web.run().log();
    EXPECT_EQ(web.calls("WebView.Navigate").back()["args"][0].get<std::string>().substr(0, 17), "http://127.0.0.1:");
    EXPECT_TRUE(web.calls("WebView.Navigate").back()["args"][0].get<std::string>().ends_with("/app"));
    PostMessageW(web.run().window(), WM_CLOSE, 0, 0);
    EXPECT_EQ(web.run().wait(60s), 0);
}

TEST(WebView, MinimisingKeepsTheBoundsAndRestoringFitsThem) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    HWND main = web.run().window();
    ShowWindow(main, SW_MINIMIZE);
    Sleep(500);
    size_t from = web.journal().entries().size();
    ShowWindow(main, SW_RESTORE);
    RECT client{};
    GetClientRect(main, &client);
    auto fitted = web.journal().waitFor([](const json& e) { return e.value("call", "") == "Controller.put_Bounds"; },
                                        30s, from);
    ASSERT_TRUE(fitted);
    EXPECT_EQ((*fitted)["args"][0], json({client.left, client.top, client.right, client.bottom}));
    for (const json& c : web.calls("Controller.put_Bounds")) {
        const json& r = c["args"][0];
        EXPECT_TRUE(r[2].get<int>() > r[0].get<int>() && r[3].get<int>() > r[1].get<int>()) << r;
    }
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(web.run().wait(60s), 0);
}

// A page window sits one step right and down from the window that asked for it,
// held inside the work area (Wine's headless desktop is only 1024 × 768).
void expectCascadedFrom(HWND from, HWND page) {
    WINDOWPLACEMENT fromPlace{}, pagePlace{};
    fromPlace.length = pagePlace.length = sizeof(WINDOWPLACEMENT);
    ASSERT_TRUE(GetWindowPlacement(from, &fromPlace));
    ASSERT_TRUE(GetWindowPlacement(page, &pagePlace));
    const RECT &f = fromPlace.rcNormalPosition, &p = pagePlace.rcNormalPosition;
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    long w = f.right - f.left, h = f.bottom - f.top;
    EXPECT_EQ((std::vector<long>{p.left, p.top, p.right - p.left, p.bottom - p.top}),
              (std::vector<long>{std::min(f.left + 32, work.right - w), std::min(f.top + 32, work.bottom - h), w, h}));
}

TEST(PageWindows, NewWindowLinksOpenCascadedPageWindows) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    HWND main = run.window();
    web.open("/app/test/links");

    // A script's window.open without a gesture loads in the window that asked.
    size_t from = web.journal().entries().size();
    web.eval("setTimeout(() => scriptOpen('/app/test/other'), 0); 0");
    ASSERT_TRUE(web.completed("/app/test/other", from));
    EXPECT_TRUE(pageWindowsOf(run, main).empty());
    web.open("/app/test/links");

    // A click on a target=_blank link opens a page window one step right and down.
    HWND first = web.openPageWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pageWindowsOf(run, main), std::vector<HWND>{first});
    expectCascadedFrom(main, first);

    // Closing the main window hides it; the page window goes on, and a second start brings it forward.
    PostMessageW(main, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main); }));
    EXPECT_TRUE(IsWindowVisible(first));
    EXPECT_EQ(runLauncher({"--home", run.home()}, {}, 30s), 0);

    // Closing the last page window ends the launcher.
    PostMessageW(first, WM_CLOSE, 0, 0);
    EXPECT_EQ(run.wait(60s), 0) << run.log();
    EXPECT_TRUE(run.logged("server stopped: graceful=true code=0")) << run.log();
    auto requests = web.events("NewWindowRequested");
    EXPECT_EQ(requests.size(), 2u) << "the script's and the link's";
    for (const json& r : requests) EXPECT_EQ(r["handled"], true) << r;
}

// A window of the test's own that can take the foreground away from the launcher.
class foregroundThief {
public:
    foregroundThief()
        : window_(CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"elsewhere", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr)) {}
    ~foregroundThief() { DestroyWindow(window_); }
    HWND window() const { return window_; }
    void take() const {
        SetForegroundWindow(window_);
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    }

private:
    HWND window_;
};

// Brings a launcher window to the front as a user's click would. The launcher
// may still be bringing a window of its own forward (hiding the main window
// does, and the window manager's focus events come late): once its UI thread
// has answered, that is done, and a click that was overtaken anyway is simply
// made again, as a user would. The last round trip lets the launcher take note
// of the window now in front.
bool bringForward(HWND window) {
    auto launcherAnswered = [&] { SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_BLOCK, 30000, nullptr); };
    for (int click = 0; click < 10; ++click) {
        launcherAnswered();
        SetForegroundWindow(window);
        if (!eventually([&] { return GetForegroundWindow() == window; }, std::chrono::seconds(3))) continue;
        launcherAnswered();
        if (GetForegroundWindow() == window) return true;
    }
    return false;
}

// Starts the launcher a second time and gives the window in front once the
// running copy has brought `expected` forward, or another of its windows.
// Under Wine the window manager's focus events arrive late, and one can hand
// the front back to the test's own window after the launcher's
// SetForegroundWindow; as a user would, the start is then made again. A
// launcher window in front is the launcher's answer either way.
HWND secondStartFront(launcherRun& run, HWND expected) {
    HWND front = nullptr;
    for (int start = 0; start < 3; ++start) {
        EXPECT_EQ(runLauncher({"--home", run.home()}, {}, std::chrono::seconds(30)), 0);
        eventually([&] { return (front = GetForegroundWindow()) == expected; }, std::chrono::seconds(10));
        DWORD owner = 0;
        if (front) GetWindowThreadProcessId(front, &owner);
        if (owner == run.processId()) return front;
    }
    return front;
}

// Each page window has its own page, crash recovery and close check, and
// its own unsaved-changes dialog; the main window is not involved.
TEST(PageWindows, EachWindowLivesAndClosesOnItsOwn) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    HWND main = run.window();
    HWND first = web.openPageWindowOverLinks();
    ASSERT_NE(first, nullptr);

    // A page window's own new-window link cascades from it.
    web.open("/app/test/links", first);
    HWND second = web.openPageWindow(first);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, first);
    expectCascadedFrom(first, second);

    // window.open without a gesture in a page window loads in that window.
    web.open("/app/test/links", second);
    size_t from = web.journal().entries().size();
    web.eval("setTimeout(() => scriptOpen('/app/test/other'), 0); 0", second);
    ASSERT_TRUE(web.completedIn(second, "/app/test/other", from));
    EXPECT_EQ(pageWindowsOf(run, main).size(), 2u);

    // A renderer crash in a page window loads the application's start page there, and only there.
    from = web.journal().entries().size();
    ASSERT_FALSE(web.page(second).crash());
    ASSERT_TRUE(run.waitLogged("WebView2 process of a window failed (kind 1); its page loads again")) << run.log();
    ASSERT_TRUE(web.completedIn(second, "/app", from)) << run.log();
    EXPECT_EQ(web.eval("location.pathname"), "/app/test/links");
    EXPECT_EQ(web.eval("location.pathname", first), "/app/test/links");

    // With the main window closed, a second start brings the page window used last forward.
    PostMessageW(main, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main); }));
    ASSERT_TRUE(bringForward(first)) << "in front: " << GetForegroundWindow() << ", used " << first;
    foregroundThief elsewhere;
    elsewhere.take();
    ASSERT_NE(GetForegroundWindow(), first);
    EXPECT_EQ(secondStartFront(run, first), first);

    // A dirty page window asks in a dialog of its own: going back keeps it, discarding closes only it.
    web.open("/app/test/dirty", second);
    EXPECT_FALSE(web.page(second).click("#mark"));
    for (int choice : {buttonBack, buttonDiscard}) {
        SCOPED_TRACE(choice);
        PostMessageW(second, WM_CLOSE, 0, 0);
        dialogView view;
        HWND d = run.nextDialog(view);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(view.instruction, "You have unsaved changes");
        EXPECT_EQ(GetWindow(d, GW_OWNER), second);
        run.press(d, choice);
        if (choice == buttonBack) {
            Sleep(300);
            EXPECT_TRUE(IsWindowVisible(second));
            EXPECT_EQ(web.eval("location.pathname", second), "/app/test/dirty");
        }
    }
    ASSERT_TRUE(eventually([&] { return !IsWindow(second); }));
    EXPECT_EQ(pageWindowsOf(run, main), std::vector<HWND>{first});
    EXPECT_TRUE(IsWindowVisible(first));
    EXPECT_FALSE(run.logged("end: code")) << "it runs on for the other page window";

    // A clean page window closes without a dialog; it was the last window, so the launcher ends.
    PostMessageW(first, WM_CLOSE, 0, 0);
    EXPECT_EQ(run.wait(60s), 0) << run.log();
    EXPECT_TRUE(run.logged("server stopped: graceful=true code=0")) << run.log();
}

// A second start brings forward the launcher window used last. When that was
// a page window that has closed since, it brings forward the main window, or,
// while the main window is hidden, the newest page window that remains.
TEST(PageWindows, ASecondStartForgetsAClosedPageWindowItUsedLast) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    HWND main = web.main();
    web.open("/app/test/links");
    HWND pages[3] = {};
    for (HWND& page : pages) {
        page = web.openPageWindow();
        ASSERT_NE(page, nullptr);
    }
    foregroundThief elsewhere;
    // The user works in `used`, turns to another program, and `used` closes.
    auto useThenClose = [&](HWND used) {
        ASSERT_TRUE(bringForward(used)) << "in front: " << GetForegroundWindow() << ", used " << used;
        elsewhere.take();
        ASSERT_NE(GetForegroundWindow(), used);
        PostMessageW(used, WM_CLOSE, 0, 0);
        ASSERT_TRUE(eventually([&] { return !IsWindow(used); }));
    };
    auto secondStartBringsForward = [&](HWND expected) {
        ASSERT_NE(GetForegroundWindow(), expected);
        // The launcher's own idea of its active window, for a failure's message.
        GUITHREADINFO launcherThread{};
        launcherThread.cbSize = sizeof launcherThread;
        GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &launcherThread);
        EXPECT_EQ(secondStartFront(run, expected), expected)
            << "main " << main << ", pages "
            << pages[0] << " " << pages[1] << " " << pages[2] << ", elsewhere " << elsewhere.window()
            << ", active in the launcher before the start " << launcherThread.hwndActive;
    };

    useThenClose(pages[0]);
    if (HasFatalFailure()) return;
    secondStartBringsForward(main);

    PostMessageW(main, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main); }));
    useThenClose(pages[1]);
    if (HasFatalFailure()) return;
    secondStartBringsForward(pages[2]);
    EXPECT_FALSE(IsWindowVisible(main)) << "the hidden main window stays hidden";

    PostMessageW(pages[2], WM_CLOSE, 0, 0);
    EXPECT_EQ(run.wait(60s), 0) << run.log();
}

// The folder picker, asked for from two windows in turn: each dialog belongs to
// the window that asked, and each answer settles that window's own call (both
// pages number their calls from 1).
TEST(PageWindows, FolderPickersAnswerTheWindowThatAsked) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    HWND main = web.main();
    HWND page = web.openPageWindowOverLinks();
    ASSERT_NE(page, nullptr);
    // A call's value, or "pending" while it has none.
    auto settled = [&](HWND window) {
        return web.eval("Promise.race([window.picked, new Promise((r) => setTimeout(() => r('pending'), 3000))])", window);
    };

    tempFolder chosen;
    web.eval("window.picked = kalnoraDesktop.pickFolder(" + json(run.home()).dump() + ", 'secondCopy'); 0");
    HWND picker = findFileDialog(60s, 0, "Choose a folder for Kalnora's second copy");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(GetWindow(picker, GW_OWNER), main);
    ASSERT_TRUE(chooseFolder(picker, chosen.path()));
    EXPECT_EQ(settled(main), chosen.path());

    // A fresh document in the main window numbers from 1 again: its call 1
    // waits (the host never hears of it) while the page window's call 1 is answered.
    web.open("/app/test/links");
    web.eval("chrome.webview.postMessage = () => {}; window.picked = kalnoraDesktop.pickFolder('C:/x', 'data'); 0");

    // A start folder that does not exist still opens the dialog; cancelling answers null.
    web.eval("window.picked = kalnoraDesktop.pickFolder('C:\\no\\such\\folder', 'data'); 0", page);
    picker = findFileDialog(60s, 0, "Choose a folder for Kalnora's data");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(GetWindow(picker, GW_OWNER), page);
    ASSERT_TRUE(cancelFileDialog(picker));
    EXPECT_EQ(settled(page), nullptr);
    EXPECT_EQ(settled(main), "pending") << "the page window's answer reached only its own page";
    for (const json& m : web.events("WebMessageReceived")) {
        json call = json::parse(m["message"].get<std::string>());
        if (call.value("method", "") == "pickFolder") {
            EXPECT_EQ(call["id"], 1) << call;
        }
    }

    PostMessageW(page, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindow(page); }));
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(run.wait(60s), 0) << run.log();
}

} // namespace
} // namespace kalnora::testing
