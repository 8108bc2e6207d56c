// An application object for unit tests, and stand-ins for the WebView2
// objects its handlers are given, for cases the engine cannot produce on
// demand.
#pragma once

#include "app.h"
#include "files.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace kalnora::testing {

// The address of the server in these tests.
inline constexpr const char* serverOrigin = "http://127.0.0.1:4312";

// An application object as the command line makes it, on this thread, with a
// runtime and server that do not exist: any start fails at once and posts
// its result. Like the program's own, it is never destroyed: background
// work may still hold it.
inline app& closingTestApp(const tempFolder& dir) {
    options opts;
    opts.home = dir / "home";
    opts.node = dir / "missing\\node.exe";
    opts.main = dir / "missing\\app\\dist\\main.js";
    return *new app(opts, english, "test", logger(rotatingLog(dir / "launcher.log")), dir / "home\\logs");
}

// The same application with its real main window (hidden), made on this
// thread: the queue's wake-ups and the windows' messages reach the program's
// own window procedure. Every such application has a key of its own, so each
// registers its own window class.
inline app& appWithWindows(const tempFolder& dir) {
    static int made = 0;
    options opts;
    opts.home = dir / "home";
    opts.node = dir / "missing\\node.exe";
    opts.main = dir / "missing\\app\\dist\\main.js";
    app& a = *new app(opts, english, "test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++made),
                      logger(rotatingLog(dir / "launcher.log")), dir / "home\\logs");
    setCurrentApp(&a);
    if (!a.createWindow(true)) ADD_FAILURE() << "the main window could not be made";
    return a;
}

// A page window of that application, as openWindow lists it: a window of
// the launcher's class that its window procedure routes to the page window's
// handling. It is held by `extras` alone.
inline HWND addPageWindow(app& a, wv2::ICoreWebView2* webview) {
    HWND created = CreateWindowExW(0, a.className.c_str(), L"Kalnora", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                                   nullptr, a.instance, nullptr);
    auto& w = a.extras.emplace_back(std::make_shared<webWindow>());
    w->hwnd = created;
    w->webview = comPtr<wv2::ICoreWebView2>::shared(webview);
    return created;
}

// Runs the thread's messages until `done` holds, at most `limit`; whether it came to hold.
template <class Condition>
bool pumpUntil(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
        if (std::chrono::steady_clock::now() > end) return false;
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    return true;
}

inline size_t queued(app& a) {
    std::lock_guard lock(a.mu);
    return a.queue.size();
}

// Runs the oldest queued task only, as the UI thread would run it first.
inline void runOldest(app& a) {
    task oldest;
    {
        std::lock_guard lock(a.mu);
        if (a.queue.empty()) return;
        oldest = std::move(a.queue.front());
        a.queue.erase(a.queue.begin());
    }
    oldest();
}

// Stand-ins live as long as the application objects that hold them: they count no references.
#define KALNORA_UNUSED(name, ...)                                                                                      \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }
#define KALNORA_UNKNOWN                                                                                                \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {                                            \
        *out = nullptr;                                                                                                \
        return E_NOINTERFACE;                                                                                          \
    }                                                                                                                  \
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }                                                            \
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

// A web view that keeps what the host posts to its page, the addresses it
// is asked to show (a page given as HTML as "NavigateToString"), and the
// completion handlers of the scripts added; it does nothing else.
class fakeWebView final : public wv2::ICoreWebView2 {
public:
    std::vector<std::string> posted;
    std::vector<std::string> navigated;
    std::vector<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*> scriptsAdded;

    KALNORA_UNKNOWN
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        posted.push_back(utf8(text));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR address) override {
        navigated.push_back(utf8(address));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override {
        navigated.push_back("NavigateToString");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR, wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* completed) override {
        scriptsAdded.push_back(completed);
        return S_OK;
    }
    KALNORA_UNUSED(get_Settings, wv2::ICoreWebView2Settings**)
    KALNORA_UNUSED(get_Source, LPWSTR*)
    KALNORA_UNUSED(add_NavigationStarting, wv2::ICoreWebView2NavigationStartingEventHandler*, wv2::registrationToken*)
    KALNORA_UNUSED(remove_NavigationStarting, wv2::registrationToken)
    KALNORA_UNUSED(add_ContentLoading, wv2::unusedHandler*, wv2::registrationToken*)
    KALNORA_UNUSED(remove_ContentLoading, wv2::registrationToken)
    KALNORA_UNUSED(add_SourceChanged, wv2::unusedHandler*, wv2::registrationToken*)
    KALNORA_UNUSED(remove_SourceChanged, wv2::registrationToken)
    KALNORA_UNUSED(add_HistoryChanged, wv2::unusedHandler*, wv2::registrationToken*)
    KALNORA_UNUSED(remove_HistoryChanged, wv2::registrationToken)
    KALNORA_UNUSED(add_NavigationCompleted, wv2::ICoreWebView2NavigationCompletedEventHandler*, wv2::registrationToken*)
    KALNORA_UNUSED(remove_NavigationCompleted, wv2::registrationToken)
    KALNORA_UNUSED(add_FrameNavigationStarting, wv2::ICoreWebView2NavigationStartingEventHandler*,
                   wv2::registrationToken*)
    KALNORA_UNUSED(remove_FrameNavigationStarting, wv2::registrationToken)
    KALNORA_UNUSED(add_FrameNavigationCompleted, wv2::ICoreWebView2NavigationCompletedEventHandler*,
                   wv2::registrationToken*)
    KALNORA_UNUSED(remove_FrameNavigationCompleted, wv2::registrationToken)
    KALNORA_UNUSED(add_ScriptDialogOpening, wv2::unusedHandler*, wv2::registrationToken*)
    KALNORA_UNUSED(remove_ScriptDialogOpening, wv2::registrationToken)
    KALNORA_UNUSED(add_PermissionRequested, wv2::unusedHandler*, wv2::registrationToken*)
    KALNORA_UNUSED(remove_PermissionRequested, wv2::registrationToken)
    KALNORA_UNUSED(add_ProcessFailed, wv2::ICoreWebView2ProcessFailedEventHandler*, wv2::registrationToken*)
    KALNORA_UNUSED(remove_ProcessFailed, wv2::registrationToken)
    KALNORA_UNUSED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
    KALNORA_UNUSED(ExecuteScript, LPCWSTR, wv2::unusedHandler*)
    KALNORA_UNUSED(CapturePreview, int, IStream*, wv2::unusedHandler*)
    KALNORA_UNUSED(Reload)
    KALNORA_UNUSED(PostWebMessageAsJson, LPCWSTR)
    KALNORA_UNUSED(add_WebMessageReceived, wv2::ICoreWebView2WebMessageReceivedEventHandler*, wv2::registrationToken*)
    KALNORA_UNUSED(remove_WebMessageReceived, wv2::registrationToken)
    KALNORA_UNUSED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, wv2::unusedHandler*)
    KALNORA_UNUSED(get_BrowserProcessId, UINT32*)
    KALNORA_UNUSED(get_CanGoBack, BOOL*)
    KALNORA_UNUSED(get_CanGoForward, BOOL*)
    KALNORA_UNUSED(GoBack)
    KALNORA_UNUSED(GoForward)
    KALNORA_UNUSED(GetDevToolsProtocolEventReceiver, LPCWSTR, wv2::ICoreWebView2DevToolsProtocolEventReceiver**)
    KALNORA_UNUSED(Stop)
    KALNORA_UNUSED(add_NewWindowRequested, wv2::ICoreWebView2NewWindowRequestedEventHandler*, wv2::registrationToken*)
    KALNORA_UNUSED(remove_NewWindowRequested, wv2::registrationToken)
    KALNORA_UNUSED(add_DocumentTitleChanged, wv2::ICoreWebView2DocumentTitleChangedEventHandler*,
                   wv2::registrationToken*)
    KALNORA_UNUSED(remove_DocumentTitleChanged, wv2::registrationToken)
    KALNORA_UNUSED(get_DocumentTitle, LPWSTR*)
};

// A runtime-allocated copy of a text, as the runtime hands its texts out.
inline HRESULT runtimeText(const std::string& text, LPWSTR* out) {
    std::wstring wide = utf16(text);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
    std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, *out);
    return S_OK;
}

// The arguments of a web message posted by the document at `source`.
class fakeMessageArgs final : public wv2::ICoreWebView2WebMessageReceivedEventArgs {
public:
    explicit fakeMessageArgs(std::string source) : source_(std::move(source)) {}
    KALNORA_UNKNOWN
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return runtimeText(source_, source); }
    KALNORA_UNUSED(get_WebMessageAsJson, LPWSTR*)
    KALNORA_UNUSED(TryGetWebMessageAsString, LPWSTR*)

private:
    std::string source_;
};

#undef KALNORA_UNUSED
#undef KALNORA_UNKNOWN

} // namespace kalnora::testing
