// Page windows: a page that asks for a new window gets one of the main
// window's class with its own web view, bridge and close check, cascaded
// from the window that asked.
#include "app.h"

namespace kalnora {

void pageWindow::send(const std::string& text) const {
    if (webview) webview->PostWebMessageAsString(utf16(text).c_str());
}

pageWindow* app::extra(HWND window) const {
    for (const auto& w : extras)
        if (w->hwnd == window) return w.get();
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
    if (closing || browserMode || !instance) return;
    windowRect r = nextPlace(from);
    HWND created = CreateWindowExW(0, className.c_str(), L"Kalnora", WS_OVERLAPPEDWINDOW, r.x, r.y, r.w, r.h, nullptr,
                                   nullptr, instance, nullptr);
    if (!created) {
        logger.printf("window: %v", winError());
        return;
    }
    if (dark) useDarkTitleBar(created);
    // Held here too while the web view is set up: the window may be closed meanwhile.
    auto w = extras.emplace_back(std::make_shared<pageWindow>());
    w->hwnd = created;
    ShowWindow(created, SW_SHOWNORMAL);
    UpdateWindow(created);
    SetForegroundWindow(created);

    // The handlers name the window by its handle: they may run after it is gone.
    w->web.userDataFolder = web.userDataFolder;
    w->web.browserArguments = web.browserArguments;
    w->web.onError = [this, created](const error& err) {
        pageWindow* failed = extra(created);
        if (!failed || failed->closed) return; // an error of a window already closed ends nothing
        logger.printf("WebView2 (window): %v", err);
        if (!closing) endAfterWebViewFailure();
    };
    w->web.onMessage = [this, created](const std::string& text, wv2::ICoreWebView2*,
                                       wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
        onWindowMessage(created, text, args);
    };
    w->web.onNavigationCompleted = [this, created](wv2::ICoreWebView2* sender,
                                                   wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
        pageWindow* shown = extra(created);
        if (!shown) return;
        if (auto page = shown->web.shownAfter(
                navigationIdOf(args), flagOf(args, &wv2::ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess),
                sourceOf(sender), origin))
            shown->page = *page;
    };
    w->web.onProcessFailed = [this, created](int kind, unsigned view) {
        logger.line(processFailedLine(kind, true));
        post([this, created, kind, view] { processFailed(created, kind, view); });
    };
    if (!makeWindowWeb(*w)) {
        closeWindow(*w); // nothing when it was closed while its web view was being made
        return;
    }
    focusWindow(*w);
    navigateWindow(*w, address);
}

bool app::makeWindowWeb(pageWindow& w) {
    w.web.browser = browsers;
    if (!w.web.embedInto(w.hwnd)) {
        if (!w.closed) logger.line("WebView2 could not be embedded in a window");
        return false;
    }
    HWND window = w.hwnd;
    w.webview = configure(w.web, window, [window] { return window; });
    if (!w.webview) return false;
    resizeWindow(w);
    return true;
}

void app::remakeWindowWeb(std::shared_ptr<pageWindow> w) {
    bool made = makeWindowWeb(*w);
    if (closing || w->closed) return; // closed, or a quit, meanwhile: nothing failed
    if (!made) endAfterWebViewFailure();
    if (w->active) focusWindow(*w);
    navigateWindow(*w, appAddress());
}

void app::navigateWindow(pageWindow& w, const std::string& address) {
    if (!w.webview) return;
    if (HRESULT hr = w.webview->Navigate(utf16(address).c_str()); FAILED(hr))
        logger.printf("WebView2 navigation (window): %v", webviewError(hr));
}

void app::resizeWindow(pageWindow& w) {
    if (w.closed) return;
    if (HRESULT hr = w.web.fit(w.hwnd); FAILED(hr)) logger.printf("WebView2 bounds (window): %v", webviewError(hr));
}

void app::focusWindow(pageWindow& w) {
    if (w.closed || IsIconic(w.hwnd)) return;
    if (HRESULT hr = w.web.focus(); FAILED(hr)) logger.printf("WebView2 focus (window): %v", webviewError(hr));
}

void app::onWindowMessage(HWND window, const std::string& text, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    pageWindow* w = extra(window);
    std::optional<bridgeMessage> message = decodeBridgeMessage(text);
    if (!w || !message) return;
    if (message->Type == "close-state") {
        if (!w->closeAsked) return;
        w->closeAsked = false;
        post([this, window, dirty = message->Dirty] { windowCloseAnswered(window, dirty); });
        return;
    }
    bool fromApp = isAppAddress(messageSource(args), origin);
    if (message->Type == "call" && fromApp)
        serveCall(*message, window, [this, window](const std::string& reply) {
            if (pageWindow* asked = extra(window)) asked->send(reply); // the window may be gone by now
        });
}

void app::requestWindowClose(pageWindow& w) {
    if (w.closed || w.closeAsked) return;
    if (w.page.empty() || !w.webview) {
        closeWindow(w);
        return;
    }
    w.closeAsked = true;
    unsigned check = ++w.closeChecks;
    w.send(closeCheckMessage);
    afterCloseCheckLimit([this, window = w.hwnd, check] {
        pageWindow* late = extra(window);
        if (!late || !late->closeAsked || late->closeChecks != check) return;
        late->closeAsked = false;
        closeWindow(*late);
    });
}

void app::windowCloseAnswered(HWND window, bool dirty) {
    pageWindow* w = extra(window);
    if (!w || w->closed) return;
    if (dirty && !closing && !discardUnsaved(window)) return;
    // The dialog ran a message loop: the window may have gone meanwhile.
    if ((w = extra(window)) != nullptr) closeWindow(*w);
}

void app::closeWindow(pageWindow& w) {
    if (w.closed) return;
    w.closed = true;
    w.webview.reset();
    w.web.close();
    DestroyWindow(w.hwnd); // its WM_DESTROY ends this object: nothing follows
}

void app::windowDestroyed(pageWindow& w) {
    w.closed = true;
    HWND gone = w.hwnd;
    w.webview.reset();
    w.web.close();
    if (lastActive == gone) lastActive = nullptr;
    std::erase_if(extras, [gone](const auto& listed) { return listed->hwnd == gone; }); // may end `w`
    if (extras.empty() && mainHidden && !closing) beginClose();
}

LRESULT app::extraProc(pageWindow& w, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        windowDestroyed(w);
        return 0;
    case WM_CLOSE:
        requestWindowClose(w);
        return 0;
    case WM_MOVE:
        if (w.web && !w.closed) w.web.controller->NotifyParentWindowPositionChanged();
        break;
    case WM_SIZE:
        resizeWindow(w);
        if (w.active && wParam != SIZE_MINIMIZED) focusWindow(w);
        break;
    case WM_ACTIVATE:
        w.active = LOWORD(wParam) != WA_INACTIVE;
        if (w.active) {
            lastActive = w.hwnd;
            focusWindow(w);
        }
        break;
    case WM_SETFOCUS:
        focusWindow(w);
        break;
    default:
        break;
    }
    if (auto handled = sharedProc(w.hwnd, message, wParam, lParam)) return *handled;
    return DefWindowProcW(w.hwnd, message, wParam, lParam);
}

} // namespace kalnora
