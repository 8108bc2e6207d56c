// What one web view does: navigation with its events, messages between host
// and page, titles, new windows and crashes, mapped onto its page target.
#include "page.h"

#include "surface.h"

namespace kalnora::runtime {

const char bindingName[] = "__kalnoraWebView2Host";

std::string shimScript() {
    // Defines window.chrome.webview in the top document before any of its
    // scripts run. Messages and titles go to the host through the binding;
    // navigations that the host cannot intercept (anything but http and https)
    // are held here and reported, and go ahead only when the host says so.
    return std::string(R"JS((() => {
  const send = window.)JS") + bindingName + R"JS(;
  try { delete window.)JS" + bindingName + R"JS(; } catch (e) {}
  if (window !== window.top || typeof send !== 'function') return;
  const post = (m) => send(JSON.stringify(m));
  const webview = new EventTarget();
  webview.postMessage = (data) => {
    const json = JSON.stringify(data);
    post({kind: 'message', source: location.href, json: json === undefined ? 'null' : json,
          isString: typeof data === 'string', text: typeof data === 'string' ? data : ''});
  };
  window.chrome = window.chrome || {};
  Object.defineProperty(window.chrome, 'webview', {value: webview, enumerable: true});
  let approved = '';
  Object.defineProperty(window, '__kalnoraWebView2', {value: Object.freeze({
    deliver(data) { webview.dispatchEvent(new MessageEvent('message', {data})); },
    proceed(url) { approved = url; location.href = url; },
    failProcess(kind) { post({kind: 'processFailed', processFailedKind: kind}); },
    changeMonitorDpi(dpi) { post({kind: 'monitorDpi', dpi}); },
  })});
  let title = null;
  const reportTitle = () => {
    if (document.title !== title) { title = document.title; post({kind: 'title', title}); }
  };
  new MutationObserver(reportTitle).observe(document, {subtree: true, childList: true, characterData: true});
  document.addEventListener('DOMContentLoaded', reportTitle);
  if (window.navigation) {
    navigation.addEventListener('navigate', (e) => {
      const url = e.destination.url;
      if (e.hashChange || e.navigationType === 'traverse' || e.navigationType === 'reload' || /^https?:/i.test(url)) return;
      if (url === approved) { approved = ''; return; }
      if (!e.cancelable) return;
      e.preventDefault();
      post({kind: 'navigate', url, userInitiated: e.userInitiated});
    });
  }
})();)JS";
}

namespace {

bool isHttp(const std::string& url) {
    return _strnicmp(url.c_str(), "http://", 7) == 0 || _strnicmp(url.c_str(), "https://", 8) == 0;
}

void writeScreenshot(browserHost* browser, const std::string& session) {
    std::string path = getEnv("KALNORA_TEST_WEBVIEW2_SCREENSHOT");
    if (path.empty()) return;
    browser->cdp->send("Page.captureScreenshot", {{"format", "png"}}, session, [path](const cdp::reply& r) {
        if (r.err) return;
        std::string png = unbase64(r.result.value("data", ""));
        uniqueHandle file(CreateFileW(utf16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (file) WriteFile(file.get(), png.data(), static_cast<DWORD>(png.size()), &written, nullptr);
    });
}

} // namespace

void page::deliver(const cdp::event& e) {
    ui->post([self = shared_from_this(), e] { self->handle(e); });
}

void page::handle(const cdp::event& e) {
    if (closed) return;
    const json& p = e.params;
    if (e.method == "Fetch.requestPaused") {
        requestPaused(p);
    } else if (e.method == "Network.requestWillBeSent") {
        if (p.value("type", "") == "Document" && p.value("frameId", "") == target) {
            gestures[p.value("requestId", "")] = p.value("hasUserGesture", false);
            httpStatus = 0;
        }
    } else if (e.method == "Network.responseReceived") {
        if (p.value("type", "") == "Document" && p.value("frameId", "") == target)
            httpStatus = p["response"].value("status", 0);
    } else if (e.method == "Page.frameNavigated") {
        const json& frame = p["frame"];
        if (frame.contains("parentId")) return;
        std::string unreachable = frame.value("unreachableUrl", "");
        source = unreachable.empty() ? frame.value("url", "") : unreachable;
        failedLoad = !unreachable.empty() || httpStatus >= 400;
    } else if (e.method == "Page.loadEventFired") {
        if (started) navigationCompletedEvent(!failedLoad, loading);
    } else if (e.method == "Page.windowOpen") {
        newWindowEvent(p.value("url", ""), p.value("userGesture", false));
    } else if (e.method == "Runtime.bindingCalled") {
        if (p.value("name", "") == bindingName) bindingCalled(p);
    } else if (e.method == "Inspector.targetCrashed") {
        processFailedEvent(1); // COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
    } else if (e.method == "Client.gone") {
        browserEnded();
    }
}

// A request for a document: the top document's raises NavigationStarting
// before it is sent, and is sent only when the handler did not cancel it.
void page::requestPaused(const json& params) {
    std::string id = params.value("requestId", "");
    if (params.value("frameId", "") != target || params.value("resourceType", "") != "Document") {
        browser->cdp->send("Fetch.continueRequest", {{"requestId", id}}, session);
        return;
    }
    std::string url = params["request"].value("url", "");
    std::string networkId = params.value("networkId", "");
    auto gesture = gestures.find(networkId);
    bool userInitiated = gesture != gestures.end() && gesture->second;
    bool redirected = params.contains("redirectedRequestId");
    // The browser sends a request again when its connection failed, under load
    // after seconds: still the same navigation, which started once.
    if (!redirected && !networkId.empty() && networkId == loadingRequest) {
        browser->cdp->send("Fetch.continueRequest", {{"requestId", id}}, session);
        return;
    }
    navigationStartingEvent(url, userInitiated, redirected, [this, id, networkId](bool cancel) {
        if (cancel) {
            browser->cdp->send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}}, session);
        } else {
            loadingRequest = networkId;
            browser->cdp->send("Fetch.continueRequest", {{"requestId", id}}, session);
        }
    });
}

void page::navigate(const std::string& uri) {
    // Later, never inside the caller's call, as the real runtime does.
    ui->post([self = shared_from_this(), uri] {
        if (self->closed) return;
        auto go = [self, uri] {
            self->browser->cdp->send("Page.navigate", {{"url", uri}}, self->session);
        };
        // http(s) requests raise NavigationStarting when they are intercepted.
        if (isHttp(uri)) {
            go();
            return;
        }
        self->navigationStartingEvent(uri, false, false, [go](bool cancel) {
            if (!cancel) go();
        });
    });
}

// A navigation of the page to an address the browser does not intercept,
// held by the page's script until the host decides.
void page::pageNavigation(const std::string& url, bool userInitiated) {
    navigationStartingEvent(url, userInitiated, false, [this, url](bool cancel) {
        if (cancel) return;
        browser->cdp->send("Runtime.evaluate", {{"expression", "window.__kalnoraWebView2.proceed(" + json(url).dump() + ")"}},
                           session);
    });
}

void page::postMessage(const std::string& expression) {
    if (closed) return;
    browser->cdp->send("Runtime.evaluate",
                       {{"expression", "window.__kalnoraWebView2 && window.__kalnoraWebView2.deliver(" + expression + ")"}},
                       session);
}

void page::close() {
    if (closed) return;
    closed = true;
    browser->cdp->send("Target.closeTarget", {{"targetId", target}});
    browser->unroute(session);
    drop();
}

void page::browserEnded() {
    if (closed) return;
    // Closed before the event, as the real runtime's web view is: the handler
    // cannot bring it back by navigating it.
    closed = true;
    browser->unroute(session);
    auto self = shared_from_this();
    processFailedEvent(0); // COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
    drop();
}

void page::drop() {
    if (handlersDropped) return;
    handlersDropped = true;
    for (handlerList* list : {&navigationStarting, &navigationCompleted, &newWindow, &titleChanged, &processFailed, &webMessage})
        list->clear();
    if (settings) release(std::exchange(settings, nullptr));
    if (webview) release(std::exchange(webview, nullptr)); // may end this page: nothing follows
}

void page::bindingCalled(const json& params) {
    json message = json::parse(params.value("payload", ""), nullptr, false);
    if (!message.is_object()) return;
    std::string kind = message.value("kind", "");
    if (kind == "message") {
        webMessageEvent(message);
    } else if (kind == "title") {
        titleEvent(message.value("title", ""));
    } else if (kind == "navigate") {
        pageNavigation(message.value("url", ""), message.value("userInitiated", false));
    } else if (kind == "processFailed") {
        // The test control for processes the page does not live in; a browser
        // ends only for real (browserEnded).
        const json& asked = message["processFailedKind"];
        int failedKind = asked.is_number_integer() ? asked.get<int>() : 0;
        if (failedKind != 0) processFailedEvent(failedKind);
    } else if (kind == "monitorDpi") {
        // The test control for Windows: the window's monitor changed its DPI.
        const json& dpi = message["dpi"];
        if (auto shown = view.lock(); shown && dpi.is_number_unsigned()) shown->monitorDpiChanged(dpi.get<unsigned>());
    }
}

// ---- events ----

void page::raise(handlerList& handlers, void* args) {
    // A copy: a handler may add or remove handlers.
    auto items = handlers.items;
    for (auto& [token, handler] : items) {
        addRef(handler);
        slotCall(handler, 3, static_cast<void*>(webview), args);
        release(handler);
        if (handlersDropped) break; // the host closed the web view: the rest were released
    }
}

void page::navigationStartingEvent(const std::string& uri, bool userInitiated, bool redirected,
                                   const std::function<void(bool cancel)>& then) {
    started = true;
    // A redirect goes on as the navigation it redirects.
    UINT64 id = redirected && loading ? loading : ++lastNavigationId;
    object* args = makeNavigationStartingArgs(uri, userInitiated, redirected, id);
    auto self = shared_from_this(); // a handler may close the web view
    raise(navigationStarting, args);
    bool cancel = argsCancel(args);
    release(args);
    journal({{"event", "NavigationStarting"}, {"uri", uri}, {"userInitiated", userInitiated}, {"cancel", cancel},
             {"navigationId", id}, {"window", hwndJson(window)}});
    if (closed) return;
    if (!cancel) loading = id;
    then(cancel);
    // A cancelled navigation completes at once, unsuccessfully.
    if (cancel) ui->post([self, id] {
        if (!self->closed) self->navigationCompletedEvent(false, id);
    });
}

void page::navigationCompletedEvent(bool success, UINT64 navigationId) {
    object* args = makeNavigationCompletedArgs(success, navigationId);
    auto self = shared_from_this();
    raise(navigationCompleted, args);
    release(args);
    journal({{"event", "NavigationCompleted"}, {"uri", source}, {"success", success}, {"navigationId", navigationId},
             {"window", hwndJson(window)}});
}

void page::newWindowEvent(const std::string& uri, bool userInitiated) {
    object* args = makeNewWindowArgs(uri, userInitiated);
    auto self = shared_from_this();
    raise(newWindow, args);
    bool handled = argsHandled(args);
    release(args);
    // Either way the new window never loads: the browser closes it (see browser.cpp).
    journal({{"event", "NewWindowRequested"}, {"uri", uri}, {"userInitiated", userInitiated}, {"handled", handled},
             {"window", hwndJson(window)}});
}

void page::titleEvent(const std::string& newTitle) {
    if (newTitle == title) return;
    title = newTitle;
    object* args = makeTitleArgs();
    auto self = shared_from_this();
    raise(titleChanged, args);
    release(args);
    journal({{"event", "DocumentTitleChanged"}, {"title", title}, {"window", hwndJson(window)}});
}

void page::processFailedEvent(int failedKind) {
    object* args = makeProcessFailedArgs(failedKind);
    auto self = shared_from_this();
    raise(processFailed, args);
    release(args);
    journal({{"event", "ProcessFailed"}, {"kind", failedKind}, {"window", hwndJson(window)}});
}

void page::webMessageEvent(const json& message) {
    std::string from = message.value("source", "");
    std::string text = message.value("json", "null");
    bool isString = message.value("isString", false);
    object* args = makeWebMessageArgs(from, text, isString, message.value("text", ""));
    auto self = shared_from_this();
    raise(webMessage, args);
    release(args);
    journal({{"event", "WebMessageReceived"}, {"source", from}, {"message", json::parse(text, nullptr, false)},
             {"window", hwndJson(window)}});
    // The page's answer that it is drawn: the moment for a picture of it.
    json answer = json::parse(isString ? message.value("text", "") : "", nullptr, false);
    if (!closed && answer.is_object() && answer["type"] == "probe-result" && answer["ready"] == true)
        writeScreenshot(browser, session);
}

} // namespace kalnora::runtime
