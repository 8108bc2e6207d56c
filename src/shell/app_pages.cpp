// Page windows: a page that asks for a new window gets one of the main
// window's class with its own web view, bridge and close check, cascaded
// from the window that asked.
#include "app.h"

namespace kalnora {

std::shared_ptr<webWindow> app::extra(HWND window) const {
    for (const auto& w : extras)
        if (w->hwnd == window) return w;
    return nullptr;
}

windowRect app::nextPlace(HWND from) const {
    unsigned dpi = windowDpi(from);
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    if (!GetWindowPlacement(from, &wp)) return defaultWindowRect(dpi, std::nullopt);
    // The normal position is in workspace coordinates, which are offset by a
    // taskbar at the top or left of the window's monitor.
    rect normal = rectOf(wp.rcNormalPosition);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(MonitorFromWindow(from, MONITOR_DEFAULTTOPRIMARY), &info))
        normal = screenFromWorkspace(normal, rectOf(info.rcMonitor), rectOf(info.rcWork));
    std::optional<rect> work;
    RECT onScreen = winRect(normal);
    if (GetMonitorInfoW(MonitorFromRect(&onScreen, MONITOR_DEFAULTTOPRIMARY), &info)) work = rectOf(info.rcWork);
    return cascadePlace(normal, dpi, work);
}

void app::openWindow(const std::string& address, HWND from) {
    if (closing.begun || browserMode || !instance) return;
    windowRect r = nextPlace(from);
    HWND created = CreateWindowExW(0, className.c_str(), L"Kalnora", WS_OVERLAPPEDWINDOW, r.x, r.y, r.w, r.h, nullptr,
                                   nullptr, instance, nullptr);
    if (!created) {
        logger.printf("window: %v", winError());
        return;
    }
    if (dark) useDarkTitleBar(created);
    // Held here too while the web view is set up: the window may be closed meanwhile.
    auto w = extras.emplace_back(std::make_shared<webWindow>());
    w->hwnd = created;
    ShowWindow(created, SW_SHOWNORMAL);
    UpdateWindow(created);
    SetForegroundWindow(created);

    preparePageWeb(*w);
    makePageWeb(w, address);
}

void app::preparePageWeb(webWindow& w) {
    // The handlers name the window by its handle: they may run after it is gone.
    HWND created = w.hwnd;
    w.web.userDataFolder = mainWindow.web.userDataFolder;
    w.web.browserArguments = mainWindow.web.browserArguments;
    w.web.currentBrowser = [this] { return browsers; };
    w.web.onError = [this, created](const error& err) {
        auto failed = extra(created);
        if (!failed || failed->closed) return; // an error of a window whose close has begun ends nothing
        // Judged from the queue, behind what the runtime reported before it:
        // an exit of the browser among that explains the error.
        post([this, created, err, browser = failed->web.browser] { pageWebViewFailed(created, err, browser); });
    };
    w.web.onMessage = [this, created](const std::string& text, wv2::ICoreWebView2*,
                                      wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
        onWindowMessage(created, text, args);
    };
    w.web.onNavigationCompleted = [this, created](wv2::ICoreWebView2* sender,
                                                  wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
        auto shown = extra(created);
        if (!shown) return;
        bool success = flagOf(args, &wv2::ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess);
        if (success && shown->unresponsive.ongoing()) post([this, created] { pageAnswered(created); });
        if (auto page = shown->web.shownAfter(navigationIdOf(args), success, sourceOf(sender), server.origin,
                                              webErrorStatusOf(args), shown->page))
            shown->page = *page;
    };
    w.web.onProcessFailed = [this, created](int kind, unsigned view) {
        // An unresponsive page is reported again every few seconds: only an episode's first report is logged.
        if (responseTo(kind) != failureResponse::waitForPage) logger.line(processFailedLine(kind, true));
        post([this, created, kind, view] { processFailed(created, kind, view); });
    };
    w.web.post = [this](task t) { post(std::move(t)); };
}

void app::makePageWeb(const std::shared_ptr<webWindow>& w, const std::string& address) {
    for (;;) {
        if (makeWeb(*w)) {
            focusWeb(*w);
            navigate(*w, address);
            return;
        }
        if (closing.begun || w->closed) {
            closeWindow(*w); // closed meanwhile: nothing when it is gone already
            return;
        }
        // Its browser exited while the web view was being made (the web views
        // made before report that exit, and it is counted there): another
        // one, in the browser that replaced it.
        if (!browserEndedUnder(*w)) break;
    }
    // That exit may still wait in the queue, as may the judgement of the
    // error the failure reported (which ends the run when nothing explains
    // it): decided behind them.
    post([this, window = w->hwnd, address] {
        auto late = extra(window);
        if (!late || late->closed || closing.begun) return;
        if (browserEndedUnder(*late)) makePageWeb(late, address);
        else closeWindow(*late);
    });
}

void app::pageWebViewFailed(HWND window, const error& err, unsigned browser) {
    auto w = extra(window);
    if (!w || w->closed || closing.begun || browser != browsers) return;
    logger.printf("WebView2 (window): %v", err);
    endAfterWebViewFailure();
}

void app::onWindowMessage(HWND window, const std::string& text, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    auto w = extra(window);
    std::optional<bridgeMessage> message = decodeBridgeMessage(text);
    if (!w || !message) return;
    if (message->Type == "close-state") {
        if (!w->closeAsked) return;
        w->closeAsked = false;
        post([this, window, dirty = message->Dirty] { windowCloseAnswered(window, dirty); });
        return;
    }
    if (message->Type == "ping-result") { // from any document: the renderer answered
        if (w->unresponsive.ongoing()) post([this, window] { pageAnswered(window); });
        return;
    }
    bool fromApp = isAppAddress(messageSource(args), server.origin);
    if (message->Type == "call" && fromApp)
        serveCall(*message, window, [this, window](const std::string& reply) {
            if (auto asked = extra(window)) asked->send(reply); // the window may be gone by now
        });
}

void app::requestWindowClose(webWindow& w) {
    if (w.closed || w.closeAsked) return;
    if (w.page.empty() || !w.webview) {
        closeWindow(w);
        return;
    }
    w.closeAsked = true;
    unsigned check = ++w.closeChecks;
    w.send(closeCheckMessage);
    afterCloseCheckLimit([this, window = w.hwnd, check] {
        auto late = extra(window);
        if (!late || !late->closeAsked || late->closeChecks != check) return;
        late->closeAsked = false;
        closeWindow(*late);
    });
}

void app::windowCloseAnswered(HWND window, bool dirty) {
    auto w = extra(window);
    if (!w || w->closed) return;
    if (dirty && !closing.begun && !discardUnsaved(window)) return;
    // The dialog ran a message loop: the window may have gone meanwhile.
    if ((w = extra(window)) != nullptr) closeWindow(*w);
}

void app::closeWindow(webWindow& w) {
    if (w.closed) return;
    w.closed = true;
    w.webview.reset();
    w.web.close();
    DestroyWindow(w.hwnd); // its WM_DESTROY ends this object: nothing follows
}

void app::windowDestroyed(webWindow& w) {
    w.closed = true;
    HWND gone = w.hwnd;
    w.webview.reset();
    w.web.close();
    if (lastActive == gone) lastActive = nullptr;
    std::erase_if(extras, [gone](const auto& listed) { return listed->hwnd == gone; }); // may end `w`
    if (extras.empty() && closing.mainHidden && !closing.begun) beginClose();
}

LRESULT app::extraProc(webWindow& w, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        windowDestroyed(w);
        return 0;
    case WM_CLOSE:
        requestWindowClose(w);
        return 0;
    default:
        break;
    }
    if (auto handled = sharedProc(w, w.hwnd, message, wParam, lParam)) return *handled;
    return DefWindowProcW(w.hwnd, message, wParam, lParam);
}

} // namespace kalnora
