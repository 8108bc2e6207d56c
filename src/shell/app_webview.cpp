// The main window's web view: embedding and configuring it, its size, focus
// and navigation, the splash page, the pages it shows, and what follows when a
// WebView2 process fails: a reload, or a new web view when the browser exited.
#include "app.h"

#include "bridge.h"
#include "contract.h"
#include "webview_loader.h"

#include <algorithm>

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

bool app::embed() {
    web.userDataFolder = utf16(joinPath(opts.home, "WebView2"));
    web.browserArguments = joined(browserArgs(opts.devtoolsPort));
    web.onError = [this](const error& err) {
        logger.printf("WebView2: %v", err);
        if (!closing) endAfterWebViewFailure(); // once closing, the window is as good as gone
    };
    web.onMessage = [this](const std::string& text, wv2::ICoreWebView2*,
                           wv2::ICoreWebView2WebMessageReceivedEventArgs* args) { onMessage(text, args); };
    web.onNavigationCompleted = [this](wv2::ICoreWebView2* sender, wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
        onNavigationCompleted(sender, args);
    };
    web.onProcessFailed = [this](int kind, unsigned view) {
        logger.line(processFailedLine(kind, false));
        post([this, kind, view] { processFailed(hwnd, kind, view); });
    };
    if (!makeWeb()) return false;
    focusWeb();
    return true;
}

bool app::makeWeb() {
    web.browser = browsers;
    if (!web.embedInto(hwnd)) {
        if (!closing) logger.line("WebView2 could not be embedded");
        return false;
    }
    embedded = true;
    webview = configure(web, hwnd, [this] { return hwnd; });
    if (!webview) return false;
    resizeWeb();
    return true;
}

void app::remakeWeb(const std::string& address) {
    embedded = false; // nothing fits, focuses or makes it again while it is being made
    bool made = makeWeb();
    if (closing) return; // a quit or a close came meanwhile: nothing failed
    if (!made) endAfterWebViewFailure();
    if (active) focusWeb();
    navigate(address);
}

void app::processFailed(HWND window, int kind, unsigned view) {
    embedding* e = embeddingOf(window);
    pageWindow* w = extra(window);
    // Nothing new starts once closing has begun; a report of a web view that
    // was closed or replaced meanwhile is an old one.
    if (closing || !e || (w && w->closed) || !*e || e->view() != view) return;
    switch (responseTo(kind)) {
    case failureResponse::keepPage: return;
    case failureResponse::reloadApp:
        if (origin.empty()) return; // no application to show yet
        if (w) navigateWindow(*w, appAddress());
        else navigate(appAddress());
        return;
    case failureResponse::newWebView: browserExited(window); return;
    }
}

void app::browserExited(HWND window) {
    embedding& e = *embeddingOf(window);
    // Every web view of the browser reports its end: it counts once.
    if (e.browser == browsers) {
        ++browsers;
        if (exits.third(std::chrono::steady_clock::now())) {
            logger.line("WebView2: the browser exited three times within a minute");
            endAfterWebViewFailure();
        }
    }
    if (window != hwnd) {
        auto listed = std::find_if(extras.begin(), extras.end(), [window](const auto& w) { return w->hwnd == window; });
        std::shared_ptr<pageWindow> w = *listed; // held: the window may go while its new web view is made
        w->webview.reset();
        w->page.clear();
        w->web.close();
        remakeWindowWeb(w);
        return;
    }
    webview.reset();
    page.clear();
    web.close();
    // Before the server is ready serverReady makes it, with the page it shows
    // first; a main window hidden for good needs none.
    if (mainWebViewLost() && !origin.empty()) remakeWeb(appAddress());
}

comPtr<wv2::ICoreWebView2> app::configure(embedding& e, HWND window, std::function<HWND()> windowOf) {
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
                return onNavigationStarting(embeddingOf(window), args);
            }),
        &token);
    if (SUCCEEDED(hr))
        hr = view->add_NewWindowRequested(
            makeHandler<newWindowHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs*>(
                [this, windowOf](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
                    return onNewWindow(windowOf(), args);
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

void app::resizeWeb() {
    if (!embedded) return;
    if (HRESULT hr = web.fit(hwnd); FAILED(hr)) logger.printf("WebView2 bounds: %v", webviewError(hr));
}

void app::focusWeb() {
    if (!embedded || IsIconic(hwnd)) return;
    if (HRESULT hr = web.focus(); FAILED(hr)) logger.printf("WebView2 focus: %v", webviewError(hr));
}

void app::navigate(const std::string& address) {
    if (!webview) return;
    if (HRESULT hr = webview->Navigate(utf16(address).c_str()); FAILED(hr))
        logger.printf("WebView2 navigation: %v", webviewError(hr));
}

void app::showSplash(std::string_view key) {
    if (!webview) return;
    std::string html = splashPage(lang, dark, key);
    if (HRESULT hr = webview->NavigateToString(utf16(html).c_str()); FAILED(hr))
        logger.printf("WebView2 splash: %v", webviewError(hr));
    else
        web.expectSplash(splashAddress(html)); // the server may be ready before the engine starts it
}

embedding* app::embeddingOf(HWND window) {
    if (window == hwnd) return &web;
    pageWindow* w = extra(window);
    return w ? &w->web : nullptr;
}

void app::send(const std::string& text) {
    if (webview) webview->PostWebMessageAsString(utf16(text).c_str());
}

void app::onNavigationCompleted(wv2::ICoreWebView2* sender, wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
    std::optional<std::string> shown = web.shownAfter(
        navigationIdOf(args), flagOf(args, &wv2::ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess),
        sourceOf(sender), origin);
    if (!shown) return;
    page = *shown;
    if (smoke && !page.empty() && !smoke->probed) {
        smoke->probed = true;
        send(probeMessage);
    }
}

} // namespace kalnora
