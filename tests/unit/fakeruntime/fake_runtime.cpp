// A stand-in for a runtime's client DLL or loader DLL, for the discovery
// tests: it answers with codes that tell which entry point ran and how.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

// S_OK-class codes the tests recognise.
constexpr HRESULT viaRuntime = 0x00770001;
constexpr HRESULT viaLoader = 0x00770002;

} // namespace

#ifndef KALNORA_FAKE_WITHOUT_ENTRY
// What the runtime's entry point was last given: "kind|user data folder|additional arguments".
std::wstring lastCall;

extern "C" __declspec(dllexport) const wchar_t* fakeLastCall() { return lastCall.c_str(); }

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
CreateWebViewEnvironmentWithOptionsInternal(bool first, int runtimeKind, PCWSTR userDataFolder, IUnknown* options,
                                            void*) {
    std::wstring arguments;
    if (options) { // ICoreWebView2EnvironmentOptions: slot 3 is get_AdditionalBrowserArguments
        using getter = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, LPWSTR*);
        LPWSTR text = nullptr;
        if (SUCCEEDED(reinterpret_cast<getter>((*reinterpret_cast<void***>(options))[3])(options, &text)) && text)
            arguments = text;
        CoTaskMemFree(text);
    }
    lastCall = std::to_wstring(runtimeKind) + L"|" + (userDataFolder ? userDataFolder : L"") + L"|" + arguments;
    return first && runtimeKind == 0 && userDataFolder && wcscmp(userDataFolder, L"C:\\data\\WebView2") == 0
               ? viaRuntime
               : E_INVALIDARG;
}

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserFolder, PCWSTR userDataFolder, void*, void*) {
    return !browserFolder && userDataFolder && wcscmp(userDataFolder, L"C:\\data\\WebView2") == 0 ? viaLoader
                                                                                                  : E_INVALIDARG;
}

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR,
                                                                                                     LPWSTR* version) {
    static const wchar_t text[] = L"121.0.2277.83";
    *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof text));
    memcpy(*version, text, sizeof text);
    return S_OK;
}
#else
extern "C" __declspec(dllexport) int somethingElse() { return 0; }
#endif
