#include "embedding.h"

#include "bridge.h"
#include "format.h"
#include "page_scale.h"
#include "timeline.h"
#include "webview.h"
#include "webview_loader.h"

#include <memory>
#include <utility>

namespace kalnora {

error webviewError(HRESULT hr) { return winError(static_cast<unsigned long>(hr)); }

namespace {

// Hands a failed set-up step to an error handler.
void reportTo(const std::function<void(const error&)>& onError, std::string_view step, HRESULT hr) {
    if (onError) onError(error(sprintf("%s: %v", step, webviewError(hr)), static_cast<unsigned long>(hr)));
}

} // namespace

// One web view's making, shared with the completion handlers, which may come
// after embedInto has returned (and after the embedding is gone): they hold
// copies of what they need and hand their results over through this record.
struct embedding::creation {
    HWND window = nullptr; // known once embedInto runs: the environment may be asked for before the window
    bool done = false;
    bool failed = false;
    bool abandoned = false; // the window went away, or embedInto returned without a web view
    unsigned browser = 0;   // as embedding::browser
    unsigned view = 0;      // as embedding::view
    comPtr<wv2::ICoreWebView2Environment> environment;
    comPtr<wv2::ICoreWebView2Controller> controller;
    comPtr<wv2::ICoreWebView2> core;
    double textScale = 1;

    // A window closed while its web view is being made is no failure: nothing more is made for it.
    bool gone() const { return abandoned || (window && !IsWindow(window)); }
    HRESULT fail(const std::function<void(const error&)>& onError, std::string_view step, HRESULT hr) {
        failed = true;
        if (!gone()) reportTo(onError, step, hr);
        return S_OK;
    }
};

void embedding::askEnvironment() {
    if (asked_) return;
    auto state = asked_ = std::make_shared<creation>();
    state->browser = browser; // as it was, when no web view can be asked for
    const webviewRuntime* runtime = processRuntime();
    if (!runtime) {
        state->failed = true;
        return;
    }
    state->browser = browser = currentBrowser ? currentBrowser() : 0;
    state->view = ++views_;
    auto* environmentCreated = makeHandler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                           wv2::ICoreWebView2Environment*>(
        [state, onError = onError, currentBrowser = currentBrowser](HRESULT hr, wv2::ICoreWebView2Environment* made) {
            if (state->gone()) {
                state->abandoned = true;
                return S_OK;
            }
            if (FAILED(hr) || !made) return state->fail(onError, "environment", FAILED(hr) ? hr : E_POINTER);
            if (currentBrowser) state->browser = currentBrowser();
            state->environment = comPtr<wv2::ICoreWebView2Environment>::shared(made);
            return S_OK;
        });
    comPtr<wv2::ICoreWebView2EnvironmentOptions> options(new environmentOptions(browserArguments));
    markStep("runtime called");
    if (HRESULT hr = runtime->createEnvironment(userDataFolder, options.get(), environmentCreated); FAILED(hr)) {
        creationRefused = hr;
        state->failed = true;
    }
}

bool embedding::embedInto(HWND window) {
    askEnvironment();
    std::shared_ptr<creation> state = std::exchange(asked_, nullptr);
    state->window = window;
    auto fail = [state, onError = onError](std::string_view step, HRESULT hr) { return state->fail(onError, step, hr); };

    // Completions arrive through this thread's messages; the rest of the
    // thread's messages (the queue's wake-ups among them) keep flowing, and
    // the window may be closed meanwhile.
    auto runMessagesUntil = [&](auto reached) {
        MSG m;
        while (!reached() && !state->failed && IsWindow(window)) {
            BOOL got = GetMessageW(&m, nullptr, 0, 0);
            if (got <= 0) {
                if (got == 0) PostQuitMessage(static_cast<int>(m.wParam)); // the outer loop must see it too
                return;
            }
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    };
    runMessagesUntil([&] { return static_cast<bool>(state->environment); });
    if (state->environment && !state->failed && IsWindow(window)) {
        auto* controllerCreated = makeHandler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                              wv2::ICoreWebView2Controller*>(
            [state, fail, window, onMessage = onMessage, onNavigationCompleted = onNavigationCompleted,
             onProcessFailed = onProcessFailed, view = state->view](HRESULT hr,
                                                                    wv2::ICoreWebView2Controller* made) -> HRESULT {
                if (state->gone()) {
                    if (SUCCEEDED(hr) && made) made->Close();
                    state->abandoned = true;
                    return S_OK;
                }
                if (FAILED(hr) || !made) return fail("controller", FAILED(hr) ? hr : E_POINTER);
                state->controller = comPtr<wv2::ICoreWebView2Controller>::shared(made);
                if (auto scaled = queryAs<wv2::ICoreWebView2Controller3>(made)) {
                    scaled->put_BoundsMode(wv2::boundsUseRawPixels);
                    scaled->put_ShouldDetectMonitorScaleChanges(FALSE);
                    // The runtime starts at the monitor's scale times the user's text scale.
                    double first = 0;
                    if (SUCCEEDED(scaled->get_RasterizationScale(&first)))
                        state->textScale = textScaleOf(first, windowDpi(window));
                }
                wv2::ICoreWebView2* core = nullptr;
                if (HRESULT got = made->get_CoreWebView2(state->core.put()); FAILED(got) || !(core = state->core.get()))
                    return fail("core web view", FAILED(got) ? got : E_POINTER);
                wv2::registrationToken token{};
                HRESULT added = core->add_WebMessageReceived(
                    makeHandler<webMessageHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
                        [onMessage](wv2::ICoreWebView2* sender, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
                            LPWSTR raw = nullptr;
                            HRESULT read = args->TryGetWebMessageAsString(&raw);
                            std::wstring message = SUCCEEDED(read) && raw ? raw : L"";
                            if (raw) CoTaskMemFree(raw);
                            // Anything but a string is as malformed as text that is not a message.
                            if (FAILED(read)) return S_OK;
                            if (onMessage) onMessage(utf8(message), sender, args);
                            sender->PostWebMessageAsString(message.c_str());
                            return S_OK;
                        }),
                    &token);
                if (FAILED(added)) return fail("WebMessageReceived", added);
                added = core->add_NavigationCompleted(
                    makeHandler<navigationCompletedHandler, wv2::ICoreWebView2*,
                                wv2::ICoreWebView2NavigationCompletedEventArgs*>(
                        [onNavigationCompleted](wv2::ICoreWebView2* sender,
                                                wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
                            if (onNavigationCompleted) onNavigationCompleted(sender, args);
                            return S_OK;
                        }),
                    &token);
                if (FAILED(added)) return fail("NavigationCompleted", added);
                added = core->add_ProcessFailed(
                    makeHandler<processFailedHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs*>(
                        [onProcessFailed, view](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs* args) {
                            int kind = -1;
                            if (!args || FAILED(args->get_ProcessFailedKind(&kind))) kind = -1;
                            if (onProcessFailed) onProcessFailed(kind, view);
                            return S_OK;
                        }),
                    &token);
                if (FAILED(added)) return fail("ProcessFailed", added);
                state->done = true;
                return S_OK;
            });
        if (HRESULT asked = state->environment->CreateCoreWebView2Controller(window, controllerCreated); FAILED(asked))
            fail("controller", asked);
        runMessagesUntil([&] { return state->done; });
    }
    browser = state->browser;
    if (!state->done || !IsWindow(window)) {
        // The handlers keep the record for good: it lets go of what it holds.
        if (state->controller) state->controller->Close();
        state->core.reset();
        state->controller.reset();
        state->environment.reset();
        state->abandoned = true;
        return false;
    }
    environment = std::move(state->environment);
    controller = std::move(state->controller);
    core = std::move(state->core);
    textScale = state->textScale;
    addScript(externalInvokeScript, "document script");
    return true;
}

void embedding::close() {
    if (asked_) asked_->abandoned = true; // an environment asked for and never taken
    asked_.reset();
    if (controller) controller->Close();
    core.reset();
    controller.reset();
    environment.reset();
    forgetAll();
    scripts_ = std::make_shared<scriptRegistrations>(); // what waited for the old one's scripts is dropped
}

void embedding::report(std::string_view step, HRESULT hr) const { reportTo(onError, step, hr); }

void embedding::addScript(std::string_view script, std::string_view step) {
    ++scripts_->pending; // before the call: a completion may come at any time after it begins
    HRESULT hr = core->AddScriptToExecuteOnDocumentCreated(
        utf16(script).c_str(),
        makeHandler<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
            [onError = onError, post = post, scripts = scripts_, step = std::string(step)](HRESULT done, LPCWSTR) {
                if (scripts->pending > 0) --scripts->pending;
                if (FAILED(done)) {
                    scripts->failed = true;
                    reportTo(onError, step, done);
                    return S_OK;
                }
                if (scripts->pending > 0 || scripts->failed) return S_OK;
                markStep("page scripts registered");
                if (scripts->held.empty() || !post) return S_OK;
                // Until the held work has run, later work waits behind it: a navigation asked
                // for meanwhile must not run before the splash that was asked for first.
                post([scripts] {
                    for (auto& work : std::exchange(scripts->held, {})) work();
                });
                return S_OK;
            }));
    if (FAILED(hr)) {
        --scripts_->pending;
        scripts_->failed = true;
        report(step, hr);
    }
}

void embedding::whenScriptsReady(std::function<void()> work) {
    if (!scriptsPending()) {
        work();
        return;
    }
    scripts_->held.push_back(std::move(work));
}

HRESULT embedding::fit(HWND window) const {
    if (!controller || IsIconic(window)) return S_OK;
    RECT bounds{};
    GetClientRect(window, &bounds);
    return controller->put_Bounds(bounds);
}

HRESULT embedding::followDpi(unsigned dpi) const {
    auto scaled = queryAs<wv2::ICoreWebView2Controller3>(controller.get());
    return scaled ? scaled->put_RasterizationScale(pageScale(dpi, textScale)) : S_OK;
}

HRESULT embedding::focus() const {
    if (!controller) return S_OK;
    return controller->MoveFocus(wv2::moveFocusProgrammatic);
}

} // namespace kalnora
