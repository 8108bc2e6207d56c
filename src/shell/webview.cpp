#include "webview.h"

#include "format.h"
#include "win32.h"

#include <vector>

namespace kalnora {

namespace {

// A copy of the text that the runtime may free with CoTaskMemFree.
HRESULT runtimeText(const std::wstring& text, LPWSTR* out) {
    if (!out) return E_POINTER;
    size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*out) return E_OUTOFMEMORY;
    memcpy(*out, text.c_str(), bytes);
    return S_OK;
}

// The earliest runtime that offers every interface the launcher needs.
constexpr const wchar_t* targetRuntimeVersion = L"86.0.616.0";

struct splashColours {
    const char* background; // also the web view's own default background, so nothing flashes
    const char* text;
    const char* upperMark;
    const char* lowerMark;
};

constexpr splashColours lightSplash{"#f4f7fa", "#516577", "#122d42", "#1d5bd0"};
constexpr splashColours darkSplash{"#0f1923", "#9fb0c2", "#e4ebf2", "#7aa5f5"};

} // namespace

bool underOrigin(std::string_view address, std::string_view origin) {
    return !origin.empty() && address.starts_with(origin) &&
           (address.size() == origin.size() || address[origin.size()] == '/');
}

bool isAppAddress(std::string_view address, std::string_view origin) {
    return underOrigin(address, origin) && address.size() > origin.size();
}

navKind navigationFor(std::string_view address, std::string_view origin) {
    if (underOrigin(address, origin)) return navInside;
    std::string lower = asciiLower(address);
    if (lower.starts_with("about:") || lower.starts_with("data:")) return navInside;
    if (lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:")) return navExternal;
    return navRefused;
}

std::string schemeOf(std::string_view address) {
    size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return "?";
    return std::string(address.substr(0, colon));
}

void keepHandler(std::unique_ptr<IUnknown, void (*)(IUnknown*)> handler) {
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

HRESULT environmentOptions::put_TargetCompatibleBrowserVersion(LPCWSTR) { return S_OK; }

HRESULT environmentOptions::get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
}

HRESULT environmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) { return S_OK; }

std::string takeText(HRESULT hr, LPWSTR text) {
    std::string value = SUCCEEDED(hr) && text ? utf8(text) : "";
    if (text) CoTaskMemFree(text);
    return value;
}

std::string documentTitle(wv2::ICoreWebView2* webview) {
    return textFrom([webview](LPWSTR* title) { return webview->get_DocumentTitle(title); });
}

std::string sourceOf(wv2::ICoreWebView2* webview) {
    return textFrom([webview](LPWSTR* source) { return webview->get_Source(source); });
}

std::string splashPage(lang language, bool dark, std::string_view key) {
    const splashColours& c = dark ? darkSplash : lightSplash;
    std::string page = "<!doctype html>\n<html lang=\"";
    page += language == polish ? "pl" : "en";
    page += "\">\n<head>\n<meta charset=\"utf-8\">\n<title>Kalnora</title>\n<style>\n"
            "html,body{height:100%;margin:0}\n"
            "body{display:grid;place-items:center;background:";
    page += c.background;
    page += ";color:";
    page += c.text;
    page += ";font:16px \"Segoe UI\",system-ui,sans-serif}\n"
            "main{display:grid;justify-items:center;gap:16px}\n"
            "p{max-width:30em;margin:0 24px;text-align:center}\n"
            "</style>\n</head>\n<body>\n<main>\n"
            // The mark as in the application's icon, on the same 64 × 64 grid: a block
            // with rounded corners above a bar whose right end is a half circle.
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\" width=\"56\" height=\"56\" "
            "aria-hidden=\"true\">"
            "<rect x=\"8\" y=\"10\" width=\"32\" height=\"20\" rx=\"5\" fill=\"";
    page += c.upperMark;
    page += "\"/><path d=\"M8 36H47A9 9 0 0 1 47 54H8Z\" fill=\"";
    page += c.lowerMark;
    page += "\"/></svg>\n<p role=\"status\">";
    page += say(language, key); // table texts are plain: inserted as they are
    page += "</p>\n</main>\n</body>\n</html>\n";
    return page;
}

std::string splashAddress(std::string_view html) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string address = "data:text/html;charset=utf-8;base64,";
    for (size_t at = 0; at < html.size(); at += 3) {
        size_t left = html.size() - at;
        unsigned bits = static_cast<unsigned char>(html[at]) << 16;
        if (left > 1) bits |= static_cast<unsigned char>(html[at + 1]) << 8;
        if (left > 2) bits |= static_cast<unsigned char>(html[at + 2]);
        address += digits[bits >> 18 & 63];
        address += digits[bits >> 12 & 63];
        address += left > 1 ? digits[bits >> 6 & 63] : '=';
        address += left > 2 ? digits[bits & 63] : '=';
    }
    return address;
}

} // namespace kalnora
