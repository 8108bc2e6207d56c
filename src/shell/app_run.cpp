// The application's run: set-up in a fixed order, the message loop, and the
// UI-thread queue through which background tasks hand back their work.
#include "app.h"

#include "contract.h"
#include "instance.h"
#include "timeline.h"
#include "version.h"
#include "webview_loader.h"

#include <objbase.h>

#include <cstdlib>
#include <thread>

namespace kalnora {

namespace {

// The window procedure reaches the application through this reference,
// set as the run's first step and never cleared.
app* theApp = nullptr;

constexpr UINT wakeUpMessage = WM_APP + 1;

} // namespace

app* currentApp() { return theApp; }

void setCurrentApp(app* a) { theApp = a; }

app::app(options o, kalnora::lang language, std::string k, kalnora::logger l, std::string logs)
    : opts(std::move(o)), lang(language), key(std::move(k)), logger(std::move(l)), logDir(std::move(logs)) {}

int app::run() {
    theApp = this;
    started = std::chrono::steady_clock::now();
    dark = systemUsesDarkApps();
    activateMsg = registerWindowMessage(activateMessageName);
    quitMsg = registerWindowMessage(quitMessageName);
    if (opts.smoke) {
        smoke.emplace();
        smoke->hold = opts.smokeHold;
        // A run that ends without its report must not leave an earlier run's in its place.
        DeleteFileW(utf16(smokeReportPath()).c_str());
        background([this] {
            std::this_thread::sleep_for(std::chrono::seconds(180));
            post([this] { smokeFail("the smoke test did not finish in time"); });
        });
    }

    auto [loc, locErr] = loadLocation(opts.home);
    location = std::move(loc);
    if (locErr) logger.printf("location file unreadable, the default folder is used: %v", locErr);
    locationUnread = locErr.systemCode() != 0;
    auto [windowFile, windowErr] = readJSONFile(joinPath(opts.home, windowFileName));
    state = std::move(windowFile);
    if (windowErr) logger.printf("window file unreadable: %v", windowErr);
    dataDir = opts.dataDir.empty() ? location.dataDir(opts.home) : cleanPath(opts.dataDir);
    markStep("settings read");

    // Browser mode makes no web view and needs the runtime only to name it.
    std::string problem;
    std::string runtime;
    std::vector<std::string> overrides; // what the environment and the policies changed
    if (opts.browser) {
        runtime = runtimeVersion(&problem, &overrides);
    } else if (const webviewRuntime* found = processRuntime(&problem, &overrides)) {
        runtime = found->version;
    }
    for (const std::string& line : overrides) logger.line(line);
    if (!problem.empty()) logger.printf("WebView2 runtime unusable: %s", problem);
    markStep("WebView2 loader");
    logger.printf("start: version %s, data %s, WebView2 %q", appVersion(), dataDir, runtime);

    const bool withWebView = !opts.browser && !runtime.empty();
    if (withWebView) {
        // The server and the browser start before anything else, since the
        // page needs both and neither needs the window: the server first (on
        // many cores it is the longer path), then COM and the web view's
        // environment, which starts the browser, and the window while both
        // start. On few cores the browser's start is the longer path: the
        // server runs below normal priority until the web view stands (or it
        // is ready), taking what the browser leaves. What the start reports
        // waits until the web view and its splash stand; everything else (a
        // quit, a close, the smoke test's deadline) is handled meanwhile.
        server.heldStartReports.emplace();
        boot(false, true);
        markStep("server start handed over");
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    markStep("COM");
    if (withWebView) askMainWebView();
    if (!createWindow(!withWebView)) {
        stopServers();
        return exitCode::failed;
    }
    markStep("window created");

    if (opts.browser) {
        startBrowserMode();
    } else if (withWebView) {
        bool embedded = embed();
        markStep("web view created");
        // From here on the page waits for the server, not the other way round.
        if (server.starting) server.starting->catchUp();
        if (embedded) {
            showSplash("starting");
        } else if (!closing.begun) {
            stopServers();
            if (SUCCEEDED(mainWindow.web.creationRefused)) return exitCode::failed;
            // The runtime's entry point failed, as Microsoft warns it may once
            // it changes: no web view can be made, and the run goes on as on a
            // machine without the runtime.
            logger.printf("WebView2 runtime unusable: it did not create an environment: %v",
                          webviewError(mainWindow.web.creationRefused));
            ShowWindow(mainWindow.hwnd, SW_HIDE);
            post([this] { webviewMissing(); });
        }
        releaseStartReports();
    } else {
        post([this] { webviewMissing(); });
    }
    loop();
    logger.printf("end: code %d", closing.exitCode);
    return closing.exitCode;
}

void app::loop() {
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

void app::post(task t) {
    HWND wake = nullptr;
    {
        std::lock_guard lock(mu);
        queue.push_back(std::move(t));
        wake = wakeWindow;
    }
    if (wake) PostMessageW(wake, wakeUpMessage, 0, 0);
}

void app::assertUiThread() const {
    if (GetCurrentThreadId() == uiThread) return;
    logger.line("fault: UI-thread work was called from another thread");
    std::abort();
}

void app::runQueue() {
    assertUiThread();
    // One task at a time from the front: a task that opens a dialog (or makes
    // a web view) runs the tasks behind it from that loop's wake-ups, and
    // whatever any task posts waits behind every task queued before it,
    // however deep such loops nest. Tasks posted from here on bring wake-ups
    // of their own.
    size_t waiting = 0;
    {
        std::lock_guard lock(mu);
        waiting = queue.size();
    }
    for (; waiting > 0; --waiting) {
        task next;
        {
            std::lock_guard lock(mu);
            if (queue.empty()) return; // a loop inside an earlier task ran them
            next = std::move(queue.front());
            queue.pop_front();
        }
        next();
    }
}

void app::startBrowserMode() {
    assertUiThread();
    if (closing.begun) return;
    browserMode = true;
    boot(false);
}

void app::background(std::function<void()> work) { std::thread(std::move(work)).detach(); }

dialog app::makeDialog(HWND ownerWindow, PCWSTR icon, std::string_view instructionKey, std::string content,
                       std::vector<dialogButton> buttons, int defaultButton, std::string details) const {
    dialog d;
    d.ownerWindow = ownerWindow;
    d.icon = icon;
    d.instruction = say(lang, instructionKey);
    d.content = std::move(content);
    d.details = std::move(details);
    d.buttons = std::move(buttons);
    d.defaultButton = defaultButton;
    return d;
}

int app::ask(const dialog& d) {
    assertUiThread();
    if (closing.begun) return answerAbandoned;
    int chosen = d.show(lang);
    // A quit can arrive while the dialog is open: closing then destroys its
    // owner or ends the loop, and the dialog returns some answer that no one gave.
    return closing.begun ? answerAbandoned : chosen;
}

std::string app::appAddress() const { return server.origin + contract::appPage; }

std::string app::serverLogPath() const { return joinPath(logDir, "server.log"); }

} // namespace kalnora
