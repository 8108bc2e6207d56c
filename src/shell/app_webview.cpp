// The web views of the launcher's windows: embedding and configuring them,
// their size, focus and navigation, the main window's splash page and the
// pages it shows, and what follows when a WebView2 process fails: a reload,
// or a new web view when the browser exited.
#include "app.h"

#include "bridge.h"
#include "contract.h"
#include "timeline.h"
#include "webview_loader.h"

namespace kalnora {

namespace {

// Settings4 arrived with this runtime.
constexpr const char* settings4Version = "100.0.1185.39";

std::wstring joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& part : parts) all += (all.empty() ? "" : " ") + part;
    return utf16(all);
}

} // namespace

void app::askMainWebView() {
    embedding& web = mainWindow.web;
    web.userDataFolder = utf16(joinPath(opts.home, "WebView2"));
    web.browserArguments = joined(browserArgs(opts.devtoolsPort));
    web.onError = [this](const error& err) {
        logger.printf("WebView2: %v", err);
        if (!closing.begun) endAfterWebViewFailure(); // once closing, the window is as good as gone
    };
    web.onMessage = [this](const std::string& text, wv2::ICoreWebView2*,
                           wv2::ICoreWebView2WebMessageReceivedEventArgs* args) { onMessage(text, args); };
    web.onNavigationCompleted = [this](wv2::ICoreWebView2* sender, wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
        onNavigationCompleted(sender, args);
    };
    web.onProcessFailed = [this](int kind, unsigned view) {
        // An unresponsive page is reported again every few seconds: only an episode's first report is logged.
        if (responseTo(kind) != failureResponse::waitForPage) logger.line(processFailedLine(kind, false));
        post([this, kind, view] { processFailed(mainWindow.hwnd, kind, view); });
    };
    web.post = [this](task t) { post(std::move(t)); };
    web.currentBrowser = [this] { return browsers; };
    web.askEnvironment();
}

bool app::embed() {
    if (!makeWeb(mainWindow)) return false;
    focusWeb(mainWindow);
    return true;
}

bool app::makeWeb(webWindow& w) {
    bool main = isMain(w);
    if (!w.web.embedInto(w.hwnd)) {
        // A failure that comes after closing began is no one's; a page
        // window's that the end of its browser explains is none (makePageWeb).
        if (main ? !closing.begun : !w.closed && !browserEndedUnder(w))
            logger.line(main ? "WebView2 could not be embedded" : "WebView2 could not be embedded in a window");
        return false;
    }
    w.embedded = true;
    w.webview = configure(w);
    if (!w.webview) return false;
    resizeWeb(w);
    return true;
}

void app::remakeWeb(webWindow& w, const std::string& address) {
    w.embedded = false; // nothing fits, focuses or makes it again while it is being made
    bool made = makeWeb(w);
    if (closing.begun || w.closed) return; // closed, or a quit, meanwhile: nothing failed
    if (!made) endAfterWebViewFailure();
    if (w.active) focusWeb(w);
    navigate(w, address);
}

void app::processFailed(HWND window, int kind, unsigned view) {
    std::shared_ptr<webWindow> w = windowOf(window); // held: a navigation or a new web view runs messages
    // Nothing new starts once closing has begun; a report of a web view that
    // was closed or replaced meanwhile is an old one.
    if (closing.begun || !w || w->closed || !w->web || w->web.view() != view) return;
    switch (responseTo(kind)) {
    case failureResponse::keepPage: return;
    case failureResponse::waitForPage: pageUnresponsive(*w); return;
    case failureResponse::reloadApp:
        endUnresponsive(*w);
        if (server.origin.empty()) return; // no application to show yet
        navigate(*w, appAddress());
        return;
    case failureResponse::newWebView: browserExited(window); return;
    }
}

void app::browserExited(HWND window) {
    std::shared_ptr<webWindow> page = extra(window); // held: the window may go while its new web view is made
    webWindow& w = page ? *page : mainWindow;
    // Every web view of the browser reports its end: it counts once.
    if (w.web.browser == browsers) {
        ++browsers;
        if (exits.third(std::chrono::steady_clock::now())) {
            logger.line("WebView2: the browser exited three times within a minute");
            endAfterWebViewFailure();
        }
    }
    w.webview.reset();
    w.page.clear();
    endUnresponsive(w);
    w.web.close();
    // A page window shows the application's start page again. Before the
    // server is ready serverReady makes the main one, with the page it shows
    // first; a main window hidden for good needs none.
    if (page || (mainWebViewLost() && !server.origin.empty())) remakeWeb(w, appAddress());
}

comPtr<wv2::ICoreWebView2> app::configure(webWindow& w) {
    embedding& e = w.web;
    HWND window = w.hwnd; // the handlers name the window by its handle: they may run after it is gone
    comPtr<wv2::ICoreWebView2> view;
    if (HRESULT hr = e.controller->get_CoreWebView2(view.put()); FAILED(hr) || !view) {
        logger.printf("WebView2: %v", webviewError(FAILED(hr) ? hr : E_POINTER));
        return {};
    }
    comPtr<wv2::ICoreWebView2Settings> settings;
    if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreDevToolsEnabled(opts.debug ? TRUE : FALSE);
        settings->put_AreDefaultContextMenusEnabled(TRUE);
        settings->put_IsZoomControlEnabled(TRUE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_IsBuiltInErrorPageEnabled(FALSE);
        // The browser's own keys would reload the page or leave it (F5, Ctrl+R, Alt+Left) and throw
        // away what the user typed; the page still gets every key as a key event. Kept for --debug.
        if (!opts.debug) {
            if (auto keys = queryAs<wv2::ICoreWebView2Settings3>(settings.get()))
                keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        }
        const webviewRuntime* runtime = processRuntime();
        if (runtime && compareVersions(runtime->version, settings4Version) >= 0) {
            if (auto autofill = queryAs<wv2::ICoreWebView2Settings4>(settings.get())) {
                autofill->put_IsPasswordAutosaveEnabled(FALSE);
                autofill->put_IsGeneralAutofillEnabled(FALSE);
            }
        }
    }

    // The splash page's background, so nothing flashes before a page paints.
    wv2::color background = dark ? wv2::color{255, 15, 25, 35} : wv2::color{255, 244, 247, 250};
    auto painted = queryAs<wv2::ICoreWebView2Controller2>(e.controller.get());
    HRESULT hr = painted ? painted->put_DefaultBackgroundColor(background) : E_NOINTERFACE;
    if (FAILED(hr)) e.report("background colour", hr);

    e.addScript(pageScript(), "page script");

    wv2::registrationToken token{};
    hr = view->add_NavigationStarting(
        makeHandler<navigationStartingHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs*>(
            [this, window](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
                return onNavigationStarting(windowOf(window), args); // held until the handler returns
            }),
        &token);
    if (SUCCEEDED(hr))
        hr = view->add_NewWindowRequested(
            makeHandler<newWindowHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs*>(
                [this, window](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
                    return onNewWindow(window, args);
                }),
            &token);
    if (SUCCEEDED(hr))
        hr = view->add_DocumentTitleChanged(
            makeHandler<titleChangedHandler, wv2::ICoreWebView2*, IUnknown*>([window](wv2::ICoreWebView2* sender,
                                                                                    IUnknown*) {
                std::string title = documentTitle(sender);
                if (!title.empty()) SetWindowTextW(window, utf16(title).c_str());
                return S_OK;
            }),
            &token);
    if (FAILED(hr)) e.report("event handlers", hr);
    return view;
}

void app::resizeWeb(webWindow& w) {
    if (!w.embedded || w.closed) return;
    if (HRESULT hr = w.web.fit(w.hwnd); FAILED(hr))
        logger.printf("WebView2 bounds%s: %v", windowTag(w), webviewError(hr));
}

void app::focusWeb(webWindow& w) {
    if (!w.embedded || w.closed || IsIconic(w.hwnd)) return;
    if (HRESULT hr = w.web.focus(); FAILED(hr)) logger.printf("WebView2 focus%s: %v", windowTag(w), webviewError(hr));
}

void app::navigate(webWindow& w, const std::string& address) {
    if (!w.webview) return;
    // A document created before the page script is registered would have no bridge.
    if (w.web.scriptsPending()) {
        w.web.whenScriptsReady([this, window = w.hwnd, view = w.web.view(), address] {
            auto ready = windowOf(window);
            if (ready && ready->web.view() == view) navigate(*ready, address);
        });
        return;
    }
    markStep("navigation asked");
    if (HRESULT hr = w.webview->Navigate(utf16(address).c_str()); FAILED(hr))
        logger.printf("WebView2 navigation%s: %v", windowTag(w), webviewError(hr));
}

void app::showSplash(std::string_view key) {
    if (!mainWindow.webview) return;
    if (mainWindow.web.scriptsPending()) {
        // A splash shows only while the server's address is not known: once
        // it is (the server was ready first), the page asked for comes next,
        // and the splash would only be a document for the browser to throw away.
        mainWindow.web.whenScriptsReady([this, view = mainWindow.web.view(), key = std::string(key)] {
            if (mainWindow.web.view() == view && server.origin.empty()) showSplash(key);
        });
        return;
    }
    std::string html = splashPage(lang, dark, key);
    markStep("splash asked");
    if (HRESULT hr = mainWindow.webview->NavigateToString(utf16(html).c_str()); FAILED(hr))
        logger.printf("WebView2 splash: %v", webviewError(hr));
    else
        mainWindow.web.expectSplash(splashAddress(html)); // the server may be ready before the engine starts it
}

std::shared_ptr<webWindow> app::windowOf(HWND window) {
    if (window == mainWindow.hwnd) return std::shared_ptr<webWindow>(std::shared_ptr<void>(), &mainWindow);
    return extra(window);
}

void webWindow::send(const std::string& text) const {
    if (webview) webview->PostWebMessageAsString(utf16(text).c_str());
}

void app::onNavigationCompleted(wv2::ICoreWebView2* sender, wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
    bool success = flagOf(args, &wv2::ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess);
    // A document that loaded came from a renderer that answers.
    if (success && mainWindow.unresponsive.ongoing()) post([this, window = mainWindow.hwnd] { pageAnswered(window); });
    std::optional<std::string> shown = mainWindow.web.shownAfter(
        navigationIdOf(args), success, sourceOf(sender), server.origin, webErrorStatusOf(args), mainWindow.page);
    if (!shown) return;
    mainWindow.page = *shown;
    if (!mainWindow.page.empty()) markStep("application page shown");
    if (smoke && !mainWindow.page.empty() && !smoke->probed) {
        smoke->probed = true;
        mainWindow.send(probeMessage);
    }
}

} // namespace kalnora
