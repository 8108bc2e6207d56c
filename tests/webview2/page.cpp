// What one web view does: navigation with its events, messages between host
// and page, titles, new windows and crashes, mapped onto its page target.
#include "page.h"

#include "surface.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace kalnora::runtime {

const char bindingName[] = "__kalnoraWebView2Host";
const char busyPath[] = "/__kalnoraWebView2/busy";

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
  // The browser's own accelerator keys. Turned off (AreBrowserAcceleratorKeysEnabled FALSE,
  // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2settings3),
  // the page still gets them as ordinary key events, and the browser does nothing with them:
  // find, print, reload, zoom, the developer tools, and the history and other browser keys.
  let acceleratorKeys = true;
  const browserKey = (e) => {
    if (['F3', 'F5', 'F12', 'BrowserBack', 'BrowserForward', 'BrowserRefresh', 'BrowserSearch', 'BrowserHome',
         'BrowserStop', 'BrowserFavorites'].includes(e.key)) return true;
    const ctrl = e.ctrlKey || e.metaKey;
    if (e.altKey) return !ctrl && ['ArrowLeft', 'ArrowRight', 'Home'].includes(e.key);
    if (!ctrl) return false;
    if (['KeyF', 'KeyG', 'KeyP', 'KeyR', 'KeyS', 'KeyU'].includes(e.code)) return true;
    if (e.shiftKey && ['KeyC', 'KeyI', 'KeyJ'].includes(e.code)) return true;
    return ['Equal', 'Minus', 'Digit0', 'NumpadAdd', 'NumpadSubtract', 'Numpad0'].includes(e.code);
  };
  addEventListener('keydown', (e) => {
    if (acceleratorKeys || !e.isTrusted || !browserKey(e)) return;
    // Every listener of the page sees the key as it came; after the last of
    // them the browser learns that the key was handled, and leaves it.
    addEventListener('keydown', (last) => { if (last === e) e.preventDefault(); }, {once: true});
  }, true);
  Object.defineProperty(window, '__kalnoraWebView2', {value: Object.freeze({
    deliver(data) { webview.dispatchEvent(new MessageEvent('message', {data})); },
    proceed(url) { approved = url; location.href = url; },
    failProcess(kind) { post({kind: 'processFailed', processFailedKind: kind}); },
    changeMonitorDpi(dpi) { post({kind: 'monitorDpi', dpi}); },
    setAcceleratorKeys(enabled) { acceleratorKeys = !!enabled; },
    // Keeps the page's main thread busy for `ms`, from the next task on: in a
    // synchronous request that the runtime answers only then, so that the
    // thread answers nothing meanwhile without taking a processor.
    busy(ms) {
      post({kind: 'busy', ms});
      setTimeout(() => {
        const held = new XMLHttpRequest();
        held.open('GET', ')JS" + std::string(busyPath) + R"JS(?' + ms, false);
        try { held.send(); } catch (e) {}
      }, 0);
    },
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

// The WebErrorStatus of a load that failed with the browser's error text.
int statusOf(const std::string& errorText) {
    static const std::map<std::string, int> statuses = {
        {"net::ERR_CONNECTION_REFUSED", webError::cannotConnect},
        {"net::ERR_ADDRESS_UNREACHABLE", webError::cannotConnect},
        {"net::ERR_NAME_NOT_RESOLVED", webError::hostNameNotResolved},
        {"net::ERR_TIMED_OUT", webError::timeout},
        {"net::ERR_CONNECTION_TIMED_OUT", webError::timeout},
        {"net::ERR_CONNECTION_RESET", webError::connectionReset},
        {"net::ERR_CONNECTION_CLOSED", webError::connectionReset},
        {"net::ERR_CONNECTION_ABORTED", webError::connectionAborted},
        {"net::ERR_INTERNET_DISCONNECTED", webError::disconnected},
        {"net::ERR_ABORTED", webError::operationCanceled},
    };
    auto it = statuses.find(errorText);
    return it == statuses.end() ? webError::unexpectedError : it->second;
}

// The renderer's answers while the page's control says it is busy: the
// runtime asks every so often, and a question unanswered for `unanswered`
// raises ProcessFailed of kind 2, again every `reportEvery` until the page
// answers. Microsoft: the kind is "raised every few seconds until the renderer
// process has become responsive again"
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#corewebview2_process_failed_kind);
// two seconds is the least "few seconds" can mean, so the host sees as many
// reports as the real runtime could send.
constexpr auto pingEvery = std::chrono::milliseconds(500);
constexpr auto unanswered = std::chrono::seconds(2);
constexpr auto reportEvery = std::chrono::seconds(2);
constexpr auto watchTickEvery = std::chrono::milliseconds(250);

// How long a script for new documents takes to be registered when no control says.
constexpr int defaultScriptDelayMs = 50;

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
        if (p.value("type", "") == "Document" && p.value("frameId", "") == target) {
            httpStatus = p["response"].value("status", 0);
            responded.insert(p.value("requestId", ""));
        }
    } else if (e.method == "Network.loadingFailed") {
        requestFailed(p);
    } else if (e.method == "Page.frameNavigated") {
        const json& frame = p["frame"];
        if (frame.contains("parentId")) return;
        std::string unreachable = frame.value("unreachableUrl", "");
        source = unreachable.empty() ? frame.value("url", "") : unreachable;
        failedLoad = !unreachable.empty() || httpStatus >= 400;
        if (unreachable.empty()) loadStatus = failedLoad ? webError::unknown : 0;
        // The navigation request's id is the new document's loader id.
        std::string request = frame.value("loaderId", "");
        if (auto going = requestNavigations.find(request); going != requestNavigations.end()) {
            committed = going->second;
            requestNavigations.erase(going);
        } else {
            committed = loading;
        }
        responded.erase(request);
    } else if (e.method == "Page.loadEventFired") {
        if (started) navigationCompletedEvent(!failedLoad, loading, failedLoad ? loadStatus : 0);
    } else if (e.method == "Page.windowOpen") {
        newWindowEvent(p.value("url", ""), p.value("userGesture", false));
    } else if (e.method == "Runtime.bindingCalled") {
        if (p.value("name", "") == bindingName) bindingCalled(p);
    } else if (e.method == "Inspector.targetCrashed") {
        stopWatching(); // a renderer that is gone answers nothing more
        processFailedEvent(1); // COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
    } else if (e.method == "Client.gone") {
        browserEnded();
    }
}

// A request for a document: the top document's raises NavigationStarting
// before it is sent, and is sent only when the handler did not cancel it.
void page::requestPaused(const json& params) {
    std::string id = params.value("requestId", "");
    if (holdBusyRequest(id, params["request"].value("url", ""))) return;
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
    // A new navigation of the top document: one still going was given up by the browser as this one
    // began, before its document came (its own failure may come later, or not at all).
    if (!redirected) {
        for (auto& [request, going] : std::exchange(requestNavigations, {})) {
            if (loadingRequest == request) loadingRequest.clear();
            if (loading == going) loading = committed;
            navigationCompletedEvent(false, going, webError::operationCanceled);
            if (closed) return;
        }
    }
    navigationStartingEvent(url, userInitiated, redirected, [this, id, networkId](bool cancel) {
        if (cancel) {
            browser->cdp->send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}}, session);
        } else {
            loadingRequest = networkId;
            if (!networkId.empty()) requestNavigations[networkId] = loading;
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

// A document request of the top frame that went ahead and failed. A load
// that fails shows an error page, whose load completes the navigation. One
// that was cancelled before its document came leaves the page as it was, and
// completes unsuccessfully at once: a download (the response came, and the
// browser took it as a file: CONNECTION_ABORTED, then the download starts),
// or window.stop() and a navigation that replaced it (OPERATION_CANCELED).
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2navigationcompletedeventargs#get_issuccess
// says IsSuccess is FALSE for window.stop() and for a navigation the app
// cancels or replaces; downloads: https://github.com/MicrosoftEdge/WebView2Feedback/issues/4417
// and /issues/5172 (NavigationCompleted with CONNECTION_ABORTED, then DownloadStarting).
void page::requestFailed(const json& params) {
    if (params.value("type", "") != "Document") return;
    std::string request = params.value("requestId", "");
    auto going = requestNavigations.find(request);
    if (going == requestNavigations.end()) return;
    UINT64 id = going->second;
    requestNavigations.erase(going);
    bool answered = responded.erase(request) > 0;
    if (!params.value("canceled", false)) {
        loadStatus = statusOf(params.value("errorText", ""));
        return;
    }
    if (loadingRequest == request) loadingRequest.clear();
    if (loading == id) loading = committed;
    navigationCompletedEvent(false, id, answered ? webError::connectionAborted : webError::operationCanceled);
}

void page::addScript(const std::string& source, void* handler) {
    if (handler) addRef(handler);
    UINT64 number = ++scriptsAsked;
    // Microsoft: the script is ready to run only once the completion handler has run
    // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2#addscripttoexecuteondocumentcreated):
    // registered after a delay, it reaches only documents created after that.
    bool controlled = !getEnv("KALNORA_TEST_WEBVIEW2_SCRIPTS").empty();
    outcome next = nextOutcome("KALNORA_TEST_WEBVIEW2_SCRIPTS");
    int delay = controlled ? next.delayMs : defaultScriptDelayMs;
    std::weak_ptr<page> weak = weak_from_this();
    std::thread([weak, ui = ui, number, source, handler, next, delay] {
        Sleep(static_cast<DWORD>(delay));
        ui->post([weak, number, source, handler, next] {
            auto self = weak.lock();
            if (self && next.how == outcome::ok) {
                self->scriptDue(number, source, handler);
                return;
            }
            if (self && next.how == outcome::fail && handler) {
                journal({{"completed", "WebView.AddScriptToExecuteOnDocumentCreated"},
                         {"hr", static_cast<long>(E_FAIL)},
                         {"window", hwndJson(self->window)}});
                slotCall(handler, 3, E_FAIL, static_cast<LPCWSTR>(nullptr));
            }
            // `never`, or the web view is gone: no completion comes.
            if (handler) release(handler);
        });
    }).detach();
}

void page::scriptDue(UINT64 number, std::string source, void* handler) {
    if (closed) {
        // A closed web view completes nothing.
        if (handler) release(handler);
        return;
    }
    scriptsDue[number] = {std::move(source), handler};
    registerScripts();
}

void page::registerScripts() {
    // In call order: the sends go out in that order on one connection.
    for (auto due = scriptsDue.find(scriptsRegistered + 1); due != scriptsDue.end();
         due = scriptsDue.find(scriptsRegistered + 1)) {
        documentScript script = std::move(due->second);
        scriptsDue.erase(due);
        ++scriptsRegistered;
        std::weak_ptr<page> weak = weak_from_this();
        browser->cdp->send("Page.addScriptToEvaluateOnNewDocument", {{"source", script.source}}, session,
                           [ui = ui, weak, handler = script.handler](const cdp::reply& r) {
                               std::string id = r.err ? "" : r.result.value("identifier", "");
                               HRESULT hr = r.err ? E_FAIL : S_OK;
                               ui->post([weak, handler, id, hr] {
                                   auto self = weak.lock();
                                   if (handler && self && !self->closed) {
                                       journal({{"completed", "WebView.AddScriptToExecuteOnDocumentCreated"},
                                                {"hr", static_cast<long>(hr)}, {"window", hwndJson(self->window)}});
                                       std::wstring wide = utf16(id);
                                       slotCall(handler, 3, hr, static_cast<LPCWSTR>(wide.c_str()));
                                   }
                                   if (handler) release(handler);
                               });
                           });
    }
}

void page::setAcceleratorKeys(bool enabled) {
    // The document shown now, and every later one.
    std::string expression = std::string("window.__kalnoraWebView2 && window.__kalnoraWebView2.setAcceleratorKeys(") +
                             (enabled ? "true" : "false") + ")";
    browser->cdp->send("Runtime.evaluate", {{"expression", expression}}, session);
    if (!acceleratorScript.empty()) {
        browser->cdp->send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", acceleratorScript}}, session);
        acceleratorScript.clear();
    }
    if (enabled) return;
    cdp::reply added = browser->cdp->call(
        "Page.addScriptToEvaluateOnNewDocument",
        {{"source", "window.__kalnoraWebView2 && window.__kalnoraWebView2.setAcceleratorKeys(false)"}}, session);
    if (!added.err) acceleratorScript = added.result.value("identifier", "");
}

void page::busy(int ms) {
    auto now = std::chrono::steady_clock::now();
    answering.busyUntil = std::max(answering.busyUntil, now + std::chrono::milliseconds(ms));
    journal({{"watch", "busy"}, {"ms", ms}, {"watching", answering.watching}, {"pingOut", answering.pingOut},
             {"window", hwndJson(window)}});
    if (answering.watching) return;
    answering.watching = true;
    answering.pingOut = false;
    answering.reported = false;
    // The thread only wakes the UI thread, where the page lives; it ends when the watch does.
    auto ticking = answering.ticking = std::make_shared<std::atomic<bool>>(true);
    std::weak_ptr<page> weak = weak_from_this();
    std::thread([weak, ticking, ui = ui] {
        while (*ticking && !weak.expired()) {
            Sleep(static_cast<DWORD>(watchTickEvery.count()));
            ui->post([weak] {
                if (auto alive = weak.lock()) alive->watchTick();
            });
        }
    }).detach();
}

// The request of the page's busy control: answered when the time it asked
// for has passed, and not at all once the page is gone.
bool page::holdBusyRequest(const std::string& id, const std::string& url) {
    size_t path = url.find(busyPath);
    if (path == std::string::npos || url.find('?', path) != path + std::strlen(busyPath)) return false;
    int ms = std::clamp(std::atoi(url.c_str() + path + std::strlen(busyPath) + 1), 0, 600000);
    std::weak_ptr<page> weak = weak_from_this();
    std::thread([weak, id, ms, ui = ui] {
        Sleep(static_cast<DWORD>(ms));
        ui->post([weak, id] {
            auto self = weak.lock();
            if (!self || self->closed) return;
            self->browser->cdp->send("Fetch.fulfillRequest", {{"requestId", id}, {"responseCode", 200}, {"body", ""}},
                                     self->session);
        });
    }).detach();
    return true;
}

void page::stopWatching() {
    if (answering.watching) journal({{"watch", "stopped"}, {"window", hwndJson(window)}});
    answering.watching = false;
    if (answering.ticking) *answering.ticking = false;
}

void page::watchTick() {
    if (closed) stopWatching();
    if (!answering.watching) return;
    auto now = std::chrono::steady_clock::now();
    if (!answering.pingOut) {
        if (now - answering.pingSent < pingEvery) return;
        answering.pingOut = true;
        answering.reported = false;
        answering.pingSent = now;
        journal({{"watch", "ping"}, {"window", hwndJson(window)}});
        std::weak_ptr<page> weak = weak_from_this();
        // Evaluated on the page's main thread, so answered only once it is free;
        // a failure (its document went meanwhile) is an answer too.
        browser->cdp->send("Runtime.evaluate", {{"expression", "0"}}, session, [weak, ui = ui](const cdp::reply& r) {
            ui->post([weak, failure = r.err ? r.err.message() : std::string()] {
                if (auto self = weak.lock()) self->pingAnswered(failure);
            });
        });
        return;
    }
    if (now - answering.pingSent < unanswered) return;
    if (answering.reported && now - answering.lastReport < reportEvery) return;
    answering.reported = true;
    answering.lastReport = now;
    processFailedEvent(2); // COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
}

void page::pingAnswered(const std::string& failure) {
    journal({{"watch", "answered"}, {"failure", failure},
             {"afterMs", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               answering.pingSent).count()},
             {"window", hwndJson(window)}});
    answering.pingOut = false;
    answering.reported = false;
    if (std::chrono::steady_clock::now() >= answering.busyUntil) stopWatching();
}

void page::postMessage(const std::string& expression) {
    if (closed) return;
    browser->cdp->send("Runtime.evaluate",
                       {{"expression", "window.__kalnoraWebView2 && window.__kalnoraWebView2.deliver(" + expression + ")"}},
                       session, [window = hwndJson(window)](const cdp::reply& r) {
                           // Evaluated once the page's main thread took it: what a busy page answers late.
                           journal({{"delivered", "WebView.PostWebMessage"},
                                    {"failure", r.err ? r.err.message() : std::string()}, {"window", window}});
                       });
}

void page::close() {
    if (closed) return;
    closed = true;
    stopWatching();
    browser->cdp->send("Target.closeTarget", {{"targetId", target}});
    browser->unroute(session);
    drop();
}

void page::browserEnded() {
    if (closed) return;
    // Closed before the event, as the real runtime's web view is: the handler
    // cannot bring it back by navigating it.
    closed = true;
    stopWatching();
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
        // ends only for real (browserEnded), and a renderer hangs only for
        // real (busy).
        const json& asked = message["processFailedKind"];
        int failedKind = asked.is_number_integer() ? asked.get<int>() : 0;
        if (failedKind != 0 && failedKind != 2) processFailedEvent(failedKind);
    } else if (kind == "busy") {
        const json& ms = message["ms"];
        if (ms.is_number_integer()) busy(std::clamp(ms.get<int>(), 0, 600000));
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
    // A cancelled navigation completes at once, unsuccessfully, with OPERATION_CANCELED
    // (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2navigationstartingeventargs#put_cancel).
    if (cancel) ui->post([self, id] {
        if (!self->closed) self->navigationCompletedEvent(false, id, webError::operationCanceled);
    });
}

void page::navigationCompletedEvent(bool success, UINT64 navigationId, int status) {
    object* args = makeNavigationCompletedArgs(success, navigationId, status);
    auto self = shared_from_this();
    raise(navigationCompleted, args);
    release(args);
    journal({{"event", "NavigationCompleted"}, {"uri", source}, {"success", success}, {"navigationId", navigationId},
             {"webErrorStatus", status}, {"window", hwndJson(window)}});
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
