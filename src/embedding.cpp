/*
 * Puts a WebView2 control into a window and passes its events to the callbacks of embedding.
 * embedInto starts a chain in which the environment's completion asks for the controller, and the
 * controller's completion fetches the core web view and registers the event handlers. Meanwhile
 * embedInto runs the thread's message loop until the chain is done or has failed. The other
 * methods use the controller and core stored on the way: fit and focus do nothing before there is
 * a controller, while addScript needs core to be set.
 */
#include "embedding.h"

#include "bridge.h"
#include "format.h"
#include "webview.h"
#include "webview_loader.h"

#include <memory>

namespace kalnora {

std::vector<std::string> browserArgs(long long devtoolsPort) {
    if (devtoolsPort <= 0) return {};
    return {sprintf("--remote-debugging-port=%d", devtoolsPort)};
}

error webviewError(HRESULT hr) { return winError(static_cast<unsigned long>(hr)); }

// Returns only when the web view is ready or the attempt is over, though creation is asynchronous.
// Since it dispatches messages while it waits, other handlers of this thread can run before it
// returns.
bool embedding::embedInto(HWND window) {
    neutralizeWebviewEnvironment();
    const webviewRuntime* runtime = processRuntime();
    if (!runtime) return false;

    // Shared with the completion handlers, which outlive this call.
    struct progress {
        bool done = false;
        bool failed = false;
    };
    auto state = std::make_shared<progress>();
    // Setting failed is what ends the message loop below. The handlers return S_OK even then,
    // because the error travels through report and not through their result.
    auto fail = [this, state](std::string_view step, HRESULT hr) {
        state->failed = true;
        report(step, hr);
        return S_OK;
    };

    // Made before the environment's handler, which captures this pointer and hands it on when it
    // asks for the controller.
    auto* controllerCreated =
        makeHandler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, wv2::ICoreWebView2Controller*>(
            [this, state, fail](HRESULT hr, wv2::ICoreWebView2Controller* made) -> HRESULT {
                // A success code with a null pointer counts as a failure too; E_POINTER stands in
                // so that the report does not carry a success code.
                if (FAILED(hr) || !made) return fail("controller", FAILED(hr) ? hr : E_POINTER);
                controller = comPtr<wv2::ICoreWebView2Controller>::shared(made);
                // Controller3 is an optional interface, so a runtime without it skips this step.
                // With raw pixels, the client rectangle that fit passes on is used without
                // scaling, and the web view does not follow changes of the monitor's scale by
                // itself.
                if (auto scaled = queryAs<wv2::ICoreWebView2Controller3>(made)) {
                    scaled->put_BoundsMode(wv2::boundsUseRawPixels);
                    scaled->put_ShouldDetectMonitorScaleChanges(FALSE);
                }
                if (HRESULT got = made->get_CoreWebView2(core.put()); FAILED(got) || !core)
                    return fail("core web view", FAILED(got) ? got : E_POINTER);
                // Each registration overwrites the token of the one before, so it cannot be used
                // to remove the earlier handlers.
                wv2::registrationToken token{};
                HRESULT added = core->add_WebMessageReceived(
                    makeHandler<webMessageHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
                        [this](wv2::ICoreWebView2* sender, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
                            LPWSTR raw = nullptr;
                            HRESULT read = args->TryGetWebMessageAsString(&raw);
                            std::wstring message = SUCCEEDED(read) && raw ? raw : L"";
                            // The runtime allocates the string and the caller must free it;
                            // message already holds its own copy.
                            if (raw) CoTaskMemFree(raw);
                            // Anything but a string is as malformed as text that is not a message.
                            if (FAILED(read)) return S_OK;
                            if (onMessage) onMessage(utf8(message), sender, args);
                            // The page gets its own text back, after the callback has returned and
                            // also when no callback is set.
                            sender->PostWebMessageAsString(message.c_str());
                            return S_OK;
                        }),
                    &token);
                if (FAILED(added)) return fail("WebMessageReceived", added);
                added = core->add_NavigationCompleted(
                    makeHandler<navigationCompletedHandler, wv2::ICoreWebView2*,
                                wv2::ICoreWebView2NavigationCompletedEventArgs*>(
                        [this](wv2::ICoreWebView2* sender, wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
                            if (onNavigationCompleted) onNavigationCompleted(sender, args);
                            return S_OK;
                        }),
                    &token);
                if (FAILED(added)) return fail("NavigationCompleted", added);
                added = core->add_ProcessFailed(
                    makeHandler<processFailedHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs*>(
                        [this](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs*) {
                            if (onProcessFailed) onProcessFailed();
                            return S_OK;
                        }),
                    &token);
                if (FAILED(added)) return fail("ProcessFailed", added);
                // Set last, so done means that controller and core are stored and all three event
                // handlers are registered.
                state->done = true;
                return S_OK;
            });

    auto* environmentCreated = makeHandler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                           wv2::ICoreWebView2Environment*>(
        [this, window, state, fail, controllerCreated](HRESULT hr, wv2::ICoreWebView2Environment* made) -> HRESULT {
            if (FAILED(hr) || !made) return fail("environment", FAILED(hr) ? hr : E_POINTER);
            environment = comPtr<wv2::ICoreWebView2Environment>::shared(made);
            // When the request itself is refused, the controller's handler cannot be counted on to
            // run, so the failure is recorded here; otherwise the loop would go on waiting.
            if (HRESULT asked = made->CreateCoreWebView2Controller(window, controllerCreated); FAILED(asked))
                return fail("controller", asked);
            return S_OK;
        });

    comPtr<wv2::ICoreWebView2EnvironmentOptions> options(new environmentOptions(browserArguments));
    if (FAILED(runtime->createEnvironment(userDataFolder, options.get(), environmentCreated))) return false;

    // Completions arrive through this thread's messages; the rest of the
    // thread's messages (the queue's wake-ups among them) keep flowing.
    MSG m;
    while (!state->done && !state->failed) {
        // GetMessageW gives 0 for WM_QUIT and -1 for an error; both end the wait, but only WM_QUIT
        // is posted again, with its exit code.
        BOOL got = GetMessageW(&m, nullptr, 0, 0);
        if (got <= 0) {
            if (got == 0) PostQuitMessage(static_cast<int>(m.wParam)); // the outer loop must see it too
            return false;
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    if (!state->done) return false;
    // The script runs only in documents created after it is added, so the first navigation belongs
    // after embedInto.
    addScript(externalInvokeScript, "document script");
    return true;
}

void embedding::report(std::string_view step, HRESULT hr) const {
    if (onError) onError(error(sprintf("%s: %v", step, webviewError(hr)), static_cast<unsigned long>(hr)));
}

// Failure can show twice: at once in the call's result, or later in the completion handler. The
// handler keeps its own copy of step, since the caller's view may be gone by the time it runs.
void embedding::addScript(std::string_view script, std::string_view step) {
    HRESULT hr = core->AddScriptToExecuteOnDocumentCreated(
        utf16(script).c_str(),
        makeHandler<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
            [this, step = std::string(step)](HRESULT done, LPCWSTR) {
                if (FAILED(done)) report(step, done);
                return S_OK;
            }));
    if (FAILED(hr)) report(step, hr);
}

// No value means that the completion belongs to a refused navigation and is to be passed over; an
// empty string means that the navigation failed or ended outside the application's address.
std::optional<std::string> embedding::shownAfter(wv2::ICoreWebView2* sender,
                                                 wv2::ICoreWebView2NavigationCompletedEventArgs* args,
                                                 std::string_view origin) {
    BOOL success = FALSE;
    args->get_IsSuccess(&success);
    // Each failed completion uses up one refusal: with a count of 1, the first failure gives no
    // value and the next one gives an empty string. A success leaves the count as it is.
    if (!success && refusedNavigations > 0) {
        --refusedNavigations;
        return std::nullopt;
    }
    std::string address = sourceOf(sender);
    return success && isAppAddress(address, origin) ? address : "";
}

HRESULT embedding::fit(HWND window) const {
    // A minimized window has no useful client area, so the web view keeps its last bounds until
    // fit is called on the restored window.
    if (!controller || IsIconic(window)) return S_OK;
    RECT bounds{};
    GetClientRect(window, &bounds);
    return controller->put_Bounds(bounds);
}

HRESULT embedding::focus() const {
    if (!controller) return S_OK;
    return controller->MoveFocus(wv2::moveFocusProgrammatic);
}

} // namespace kalnora
