/*
 * Implements the options object WebView2 reads while it creates an environment, and converts texts
 * between the launcher and the runtime. Those texts live on the COM task allocator in both
 * directions: runtimeText copies the launcher's out for the runtime to free, takeText copies the
 * runtime's in and frees it. Handler objects given to keepHandler stay in one static vector.
 */
#include "webview.h"

#include "win32.h"

#include <vector>

namespace kalnora {

namespace {

// A copy of the text that the runtime may free with CoTaskMemFree.
HRESULT runtimeText(const std::wstring& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    // The + 1 carries the terminating zero: two characters take (2 + 1) * 2 = 6 bytes.
    size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*out) return E_OUTOFMEMORY;
    memcpy(*out, text.c_str(), bytes);
    return S_OK;
}

// The earliest runtime that offers every interface the launcher needs.
constexpr const wchar_t* targetRuntimeVersion = L"86.0.616.0";

} // namespace

void keepHandler(std::unique_ptr<IUnknown, void (*)(IUnknown*)> handler) {
    // Built on the first call and grown without a lock, hence the single-thread rule.
    static std::vector<std::unique_ptr<IUnknown, void (*)(IUnknown*)>> handlers;
    handlers.push_back(std::move(handler));
}

HRESULT environmentOptions::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == wv2::iidUnknown || iid == wv2::ICoreWebView2EnvironmentOptions::iid) {
        *out = static_cast<wv2::ICoreWebView2EnvironmentOptions*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG environmentOptions::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&references_)); }

ULONG environmentOptions::Release() {
    LONG left = InterlockedDecrement(&references_);
    // The count starts at 1 for the creator. `left` is a local because no member may be read after
    // the delete.
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT environmentOptions::get_AdditionalBrowserArguments(LPWSTR* value) { return runtimeText(arguments_, value); }

HRESULT environmentOptions::put_AdditionalBrowserArguments(LPCWSTR value) {
    arguments_ = value ? value : L"";
    return S_OK;
}

HRESULT environmentOptions::get_Language(LPWSTR* value) { return runtimeText(language_, value); }

HRESULT environmentOptions::put_Language(LPCWSTR value) {
    language_ = value ? value : L"";
    return S_OK;
}

HRESULT environmentOptions::get_TargetCompatibleBrowserVersion(LPWSTR* value) {
    return runtimeText(targetRuntimeVersion, value);
}

// Accepts the value but drops it; the getter keeps answering targetRuntimeVersion.
HRESULT environmentOptions::put_TargetCompatibleBrowserVersion(LPCWSTR) { return S_OK; }

HRESULT environmentOptions::get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
}

HRESULT environmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) { return S_OK; }

std::string takeText(HRESULT hr, LPWSTR text) {
    std::string value = SUCCEEDED(hr) && text ? utf8(text) : "";
    // Freed even when hr is a failure, so a text that came with an error does not leak.
    if (text) CoTaskMemFree(text);
    return value;
}

std::string documentTitle(wv2::ICoreWebView2* webview) {
    return textFrom([webview](LPWSTR* title) { return webview->get_DocumentTitle(title); });
}

std::string sourceOf(wv2::ICoreWebView2* webview) {
    return textFrom([webview](LPWSTR* source) { return webview->get_Source(source); });
}

} // namespace kalnora
