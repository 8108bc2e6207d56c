// An application object for unit tests, and stand-ins for the WebView2
// objects its handlers are given, for cases the engine cannot produce on
// demand.
#pragma once

#include "app.h"
#include "files.h"

#include <mutex>
#include <string>
#include <vector>

namespace kalnora::testing {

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

// A web view that keeps what the host posts to its page, and does nothing else.
class fakeWebView final : public wv2::ICoreWebView2 {
public:
    std::vector<std::string> posted;

    KALNORA_UNKNOWN
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        posted.push_back(utf8(text));
        return S_OK;
    }
    KALNORA_UNUSED(get_Settings, wv2::ICoreWebView2Settings**)
    KALNORA_UNUSED(get_Source, LPWSTR*)
    KALNORA_UNUSED(Navigate, LPCWSTR)
    KALNORA_UNUSED(NavigateToString, LPCWSTR)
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
    KALNORA_UNUSED(AddScriptToExecuteOnDocumentCreated, LPCWSTR,
                   wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*)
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
