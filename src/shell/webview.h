// The web view's own pieces: the COM objects through which WebView2 calls
// the launcher and typed access to event arguments. The navigation policy's
// classification (navigation.h) and the splash page (splash.h) are the core's.
#pragma once

#include "navigation.h"
#include "splash.h"
#include "webview2.h"
#include "win32.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kalnora {

// ---- COM objects the runtime calls ----

// A handler object for one WebView2 handler interface: IUnknown plus an
// Invoke that runs a function. Handlers live as long as the process (the
// runtime may call them until it ends), so they count no references; they
// answer only IUnknown and their own interface.
template <class Interface, class First, class Second>
class callbackObject final : public Interface {
public:
    using function = std::function<HRESULT(First, Second)>;
    explicit callbackObject(function f) : invoke_(std::move(f)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == wv2::iidUnknown || iid == Interface::iid) {
            *out = static_cast<Interface*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Invoke(First first, Second second) override { return invoke_(first, second); }

private:
    function invoke_;
};

// Keeps a handler object for the rest of the process; UI thread only.
void keepHandler(std::unique_ptr<IUnknown, void (*)(IUnknown*)> handler);

// A new handler object for `Interface`, kept for the rest of the process.
template <class Interface, class First, class Second>
Interface* makeHandler(std::function<HRESULT(First, Second)> f) {
    using object = callbackObject<Interface, First, Second>;
    auto* made = new object(std::move(f));
    keepHandler({made, [](IUnknown* p) { delete static_cast<object*>(p); }});
    return made;
}

// Event handlers, by the event they handle.
using webMessageHandler = wv2::ICoreWebView2WebMessageReceivedEventHandler;
using navigationStartingHandler = wv2::ICoreWebView2NavigationStartingEventHandler;
using navigationCompletedHandler = wv2::ICoreWebView2NavigationCompletedEventHandler;
using newWindowHandler = wv2::ICoreWebView2NewWindowRequestedEventHandler;
using titleChangedHandler = wv2::ICoreWebView2DocumentTitleChangedEventHandler;
using processFailedHandler = wv2::ICoreWebView2ProcessFailedEventHandler;

// The environment's options: the additional browser arguments, nothing else.
class environmentOptions final : public wv2::ICoreWebView2EnvironmentOptions {
public:
    explicit environmentOptions(std::wstring arguments) : arguments_(std::move(arguments)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override;
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override;
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override;
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override;
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override;

private:
    ~environmentOptions() = default;
    std::wstring arguments_, language_;
    LONG references_ = 1;
};

// Another interface of a COM object; empty when it does not offer it.
template <class Wanted, class Object>
comPtr<Wanted> queryAs(Object* object) {
    comPtr<Wanted> wanted;
    if (object && FAILED(object->QueryInterface(Wanted::iid, reinterpret_cast<void**>(wanted.put())))) wanted.reset();
    return wanted;
}

// ---- Texts from the runtime ----

// A runtime-allocated text as UTF-8, freed; empty when the call failed or gave none.
std::string takeText(HRESULT hr, LPWSTR text);
// The text a getter of the runtime gives: get(&text) is called, then the text taken.
template <class Getter>
std::string textFrom(Getter get) {
    LPWSTR text = nullptr;
    HRESULT hr = get(&text); // before the text is read: argument order is unspecified
    return takeText(hr, text);
}
// The navigation a NavigationStarting or NavigationCompleted event belongs to; 0 when unknown.
template <class Args>
UINT64 navigationIdOf(Args* args) {
    UINT64 id = 0;
    args->get_NavigationId(&id);
    return id;
}
// How a failed navigation ended (COREWEBVIEW2_WEB_ERROR_STATUS); unknown (0) when it cannot be read.
inline int webErrorStatusOf(wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
    int status = 0;
    if (FAILED(args->get_WebErrorStatus(&status))) status = 0;
    return status;
}
// The document title of a web view.
std::string documentTitle(wv2::ICoreWebView2* webview);
// The address a web view shows.
std::string sourceOf(wv2::ICoreWebView2* webview);
// get_Uri of event arguments that have one.
template <class Args>
std::string uriOf(Args* args) {
    return textFrom([args](LPWSTR* uri) { return args->get_Uri(uri); });
}
// The address of the document that posted a web message.
inline std::string messageSource(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    return textFrom([args](LPWSTR* source) { return args->get_Source(source); });
}
// A BOOL getter of event arguments; a failing call reads as false.
template <class Args>
bool flagOf(Args* args, HRESULT (STDMETHODCALLTYPE Args::*getter)(BOOL*)) {
    BOOL value = FALSE;
    (args->*getter)(&value);
    return value != FALSE;
}

} // namespace kalnora
