// The runtime's COM objects. Each vtable is an array indexed by the slot
// numbers below; a slot without an implementation answers E_NOTIMPL and
// journals "unimplemented slot N".
#include "page.h"
#include "surface.h"

#include <array>
#include <cstring>
#include <thread>
#include <utility>

namespace kalnora::runtime {

// Only the controller and settings kinds look at the slot, because their later interface versions
// continue the same vtable. Controller slot 27 gives "Controller2" and slot 30 "Controller3";
// settings slot 22 gives "Settings2". Slot 0 yields the base name, which QueryInterface and the
// release journal use.
const char* interfaceName(kind k, size_t slot) {
    switch (k) {
    case kind::environment: return "Environment";
    case kind::controller: return slot >= 28 ? "Controller3" : slot >= 26 ? "Controller2" : "Controller";
    case kind::webview: return "WebView";
    case kind::settings:
        return slot >= 25 ? "Settings4" : slot >= 23 ? "Settings3" : slot >= 21 ? "Settings2" : "Settings";
    case kind::webMessageArgs: return "WebMessageReceivedEventArgs";
    case kind::navigationStartingArgs: return "NavigationStartingEventArgs";
    case kind::newWindowArgs: return "NewWindowRequestedEventArgs";
    case kind::navigationCompletedArgs: return "NavigationCompletedEventArgs";
    case kind::processFailedArgs: return "ProcessFailedEventArgs";
    case kind::titleArgs: return "DocumentTitleChangedEventArgs";
    }
    return "?";
}

namespace {

// ---- IUnknown, shared by every object ----

std::string iidText(REFIID riid) {
    // The text form of a GUID is 38 characters with its braces, plus the terminator, so 40 is
    // enough.
    wchar_t text[40] = {};
    StringFromGUID2(riid, text, 40);
    return utf8(text);
}

// Every offered interface resolves to the same pointer, since one vtable carries all versions of
// an object and no adjustment is needed. A refused id leaves `*out` null and the count unchanged.
// The asked id is journaled in each case, a null `out` included.
HRESULT STDMETHODCALLTYPE queryInterface(object* self, REFIID riid, void** out) {
    std::string wanted = iidText(riid);
    HRESULT hr = E_NOINTERFACE;
    if (!out) {
        hr = E_POINTER;
    } else {
        *out = nullptr;
        for (auto& offered : self->iids) {
            // GUID text may differ in the case of its hex digits, so the comparison ignores case.
            if (_stricmp(offered.c_str(), wanted.c_str()) == 0) {
                ++self->refs;
                *out = self;
                hr = S_OK;
                break;
            }
        }
    }
    return called(std::string(interfaceName(self->what, 0)) + ".QueryInterface", {wanted}, hr);
}

ULONG STDMETHODCALLTYPE addRefObject(object* self) { return ++self->refs; }

// Returns the count that remains. At zero the object is destroyed through the function that `make`
// stored, so nothing may touch `self` afterwards; the journal entry is therefore written first.
// Event arguments and settings go without a "released" entry.
ULONG STDMETHODCALLTYPE releaseObject(object* self) {
    ULONG left = --self->refs;
    if (left > 0) return left;
    if (self->what == kind::environment || self->what == kind::controller || self->what == kind::webview)
        journal({{"released", interfaceName(self->what, 0)}});
    self->destroy(self);
    return 0;
}

// Deletes through the concrete type, so that the strings and pointers `T` adds to `object` are
// destroyed too. `make` stores the instance that matches the type it allocated.
template <class T>
void destroyAs(object* o) {
    delete static_cast<T*>(o);
}

// ---- vtables ----

template <kind K, size_t Slot>
HRESULT STDMETHODCALLTYPE unimplemented(void*) {
    // Kind and slot are template arguments because a vtable call passes no slot number: each slot
    // needs a function of its own to know which one was hit.
    return called(std::string(interfaceName(K, Slot)) + ".unimplemented slot " + std::to_string(Slot), json::array(),
                  E_NOTIMPL);
}

// A vtable slot is an untyped pointer, so the compiler no longer checks the signature here. Each
// function put in a table must match the parameters that the caller expects at that slot.
template <class F>
void* entry(F f) {
    return reinterpret_cast<void*>(f);
}

// Expands to one stub per index: with N = 6 the array holds the stubs for slots 0 to 5, each
// reporting its own number.
template <kind K, size_t... Slot>
std::array<void*, sizeof...(Slot)> unimplementedTable(std::index_sequence<Slot...>) {
    return {entry(&unimplemented<K, Slot>)...};
}

// A vtable of `N` slots for objects of kind `K`: IUnknown, then what `fill` sets.
template <kind K, size_t N, class Fill>
std::array<void*, N> table(Fill fill) {
    // The order matters: stubs fill the whole array first, then the IUnknown entries and `fill`
    // overwrite the slots that have a real method. `N` has to be larger than the highest slot that
    // `fill` sets.
    auto t = unimplementedTable<K>(std::make_index_sequence<N>());
    t[0] = entry(&queryInterface);
    t[1] = entry(&addRefObject);
    t[2] = entry(&releaseObject);
    fill(t);
    return t;
}

// The object keeps a bare pointer to the table, so `vtbl` must outlive it; the tables in this file
// are namespace constants for that reason. `iids` lists what QueryInterface grants, and IUnknown
// is put in front here so that callers need not name it.
template <class T>
T* make(kind k, const void* const* vtbl, std::vector<std::string> iids) {
    auto* o = new T();
    o->vtbl = const_cast<void* const*>(vtbl);
    o->what = k;
    o->iids = std::move(iids);
    o->iids.insert(o->iids.begin(), iid::unknown);
    o->destroy = &destroyAs<T>;
    return o;
}

json rectJson(const RECT& r) { return json::array({r.left, r.top, r.right, r.bottom}); }

// Shared ending of the string getters: a null `out` gives E_POINTER, a failed allocation
// E_OUTOFMEMORY. An empty text is still handed out as a string, not as null.
HRESULT outString(LPWSTR* out, const std::string& text) {
    if (!out) return E_POINTER;
    *out = coString(text);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// ---- event arguments ----

struct navigationStartingArgs : object {
    std::string uri;
    // `cancel` is the one flag that handlers can change, through put_Cancel; the runtime reads it
    // back with `argsCancel`. The other two are set by the maker.
    BOOL userInitiated = FALSE, redirected = FALSE, cancel = FALSE;
    UINT64 navigationId = 0;
};
struct newWindowArgs : object {
    std::string uri;
    // `handled` starts out FALSE and changes only through put_Handled; `argsHandled` reads the
    // result.
    BOOL userInitiated = FALSE, handled = FALSE;
};
struct navigationCompletedArgs : object {
    BOOL success = FALSE;
    UINT64 navigationId = 0;
    // Stays at unknown unless the maker sets a status; `makeNavigationCompletedArgs` always does.
    int webErrorStatus = webError::unknown;
};
struct processFailedArgs : object {
    int failedKind = 0;
};
// `json` and `text` are two forms of one message, both supplied by the maker. `isString` decides
// whether the plain `text` may be read.
struct webMessageArgs : object {
    std::string source, json, text;
    bool isString = false;
};

// Uses the `self` of the function it is expanded in. `method` has to be a string literal, since it
// is joined to the "." at compile time. `hr` is an argument of the call, so an expression such as
// `outString(...)` has run before the journal entry is made.
#define ARGS_CALL(type, method, args, hr) \
    called(std::string(interfaceName(self->what, 3)) + "." method, args, hr)

HRESULT STDMETHODCALLTYPE startingGetUri(navigationStartingArgs* self, LPWSTR* out) {
    return ARGS_CALL(self, "get_Uri", json::array(), outString(out, self->uri));
}
// The pattern of the scalar getters below: the value is written only if `out` is given, and a null
// pointer is still journaled, with E_POINTER as its result.
HRESULT STDMETHODCALLTYPE startingGetUserInitiated(navigationStartingArgs* self, BOOL* out) {
    if (out) *out = self->userInitiated;
    return ARGS_CALL(self, "get_IsUserInitiated", json::array(), out ? S_OK : E_POINTER);
}
HRESULT STDMETHODCALLTYPE startingGetRedirected(navigationStartingArgs* self, BOOL* out) {
    if (out) *out = self->redirected;
    return ARGS_CALL(self, "get_IsRedirected", json::array(), out ? S_OK : E_POINTER);
}
HRESULT STDMETHODCALLTYPE startingGetCancel(navigationStartingArgs* self, BOOL* out) {
    if (out) *out = self->cancel;
    return ARGS_CALL(self, "get_Cancel", json::array(), out ? S_OK : E_POINTER);
}
// Only records the wish. The value is kept as passed, so a put of 5 reads back as 5, and
// `argsCancel` treats whatever is not FALSE as a cancel.
HRESULT STDMETHODCALLTYPE startingPutCancel(navigationStartingArgs* self, BOOL value) {
    self->cancel = value;
    return ARGS_CALL(self, "put_Cancel", json::array({value}), S_OK);
}

HRESULT STDMETHODCALLTYPE startingGetNavigationId(navigationStartingArgs* self, UINT64* out) {
    if (out) *out = self->navigationId;
    return ARGS_CALL(self, "get_NavigationId", json::array(), out ? S_OK : E_POINTER);
}

HRESULT STDMETHODCALLTYPE newWindowGetUri(newWindowArgs* self, LPWSTR* out) {
    return ARGS_CALL(self, "get_Uri", json::array(), outString(out, self->uri));
}
// As with put_Cancel, the last value stored wins when several handlers receive the same arguments
// object.
HRESULT STDMETHODCALLTYPE newWindowPutHandled(newWindowArgs* self, BOOL value) {
    self->handled = value;
    return ARGS_CALL(self, "put_Handled", json::array({value}), S_OK);
}
HRESULT STDMETHODCALLTYPE newWindowGetHandled(newWindowArgs* self, BOOL* out) {
    if (out) *out = self->handled;
    return ARGS_CALL(self, "get_Handled", json::array(), out ? S_OK : E_POINTER);
}
HRESULT STDMETHODCALLTYPE newWindowGetUserInitiated(newWindowArgs* self, BOOL* out) {
    if (out) *out = self->userInitiated;
    return ARGS_CALL(self, "get_IsUserInitiated", json::array(), out ? S_OK : E_POINTER);
}

HRESULT STDMETHODCALLTYPE completedGetSuccess(navigationCompletedArgs* self, BOOL* out) {
    if (out) *out = self->success;
    return ARGS_CALL(self, "get_IsSuccess", json::array(), out ? S_OK : E_POINTER);
}

HRESULT STDMETHODCALLTYPE completedGetStatus(navigationCompletedArgs* self, int* out) {
    if (out) *out = self->webErrorStatus;
    return ARGS_CALL(self, "get_WebErrorStatus", json::array(), out ? S_OK : E_POINTER);
}

HRESULT STDMETHODCALLTYPE completedGetNavigationId(navigationCompletedArgs* self, UINT64* out) {
    if (out) *out = self->navigationId;
    return ARGS_CALL(self, "get_NavigationId", json::array(), out ? S_OK : E_POINTER);
}

HRESULT STDMETHODCALLTYPE failedGetKind(processFailedArgs* self, int* out) {
    if (out) *out = self->failedKind;
    return ARGS_CALL(self, "get_ProcessFailedKind", json::array(), out ? S_OK : E_POINTER);
}

HRESULT STDMETHODCALLTYPE messageGetSource(webMessageArgs* self, LPWSTR* out) {
    return ARGS_CALL(self, "get_Source", json::array(), outString(out, self->source));
}
HRESULT STDMETHODCALLTYPE messageGetJson(webMessageArgs* self, LPWSTR* out) {
    return ARGS_CALL(self, "get_WebMessageAsJson", json::array(), outString(out, self->json));
}
// Differs from the other string getters in that the message may not be a string at all. In that
// case the caller gets a null pointer and E_INVALIDARG, and has to read the message as JSON
// instead.
HRESULT STDMETHODCALLTYPE messageTryGetString(webMessageArgs* self, LPWSTR* out) {
    if (!out) return ARGS_CALL(self, "TryGetWebMessageAsString", json::array(), E_POINTER);
    *out = nullptr;
    if (!self->isString) return ARGS_CALL(self, "TryGetWebMessageAsString", json::array(), E_INVALIDARG);
    return ARGS_CALL(self, "TryGetWebMessageAsString", json::array(), outString(out, self->text));
}

// ---- settings ----

// The BOOL properties, by the slot of their getter (the setter follows).
const std::map<size_t, std::pair<const char*, BOOL>> settingFlags = {
    {3, {"IsScriptEnabled", TRUE}},
    {5, {"IsWebMessageEnabled", TRUE}},
    {7, {"AreDefaultScriptDialogsEnabled", TRUE}},
    {9, {"IsStatusBarEnabled", TRUE}},
    {11, {"AreDevToolsEnabled", TRUE}},
    {13, {"AreDefaultContextMenusEnabled", TRUE}},
    {15, {"AreHostObjectsAllowed", TRUE}},
    {17, {"IsZoomControlEnabled", TRUE}},
    {19, {"IsBuiltInErrorPageEnabled", TRUE}},
    {23, {"AreBrowserAcceleratorKeysEnabled", TRUE}},
    {25, {"IsPasswordAutosaveEnabled", FALSE}},
    {27, {"IsGeneralAutofillEnabled", TRUE}},
};

// `flags` holds only what the host has put; until then the default from `settingFlags` is
// returned. Slot 25 reads FALSE at first, and TRUE after a put of TRUE. `at` throws for a slot
// that the map lacks, so the slots in `settingsTable` must all appear there.
template <size_t Slot>
HRESULT STDMETHODCALLTYPE settingGet(settingsObject* self, BOOL* out) {
    auto& [name, initial] = settingFlags.at(Slot);
    auto it = self->flags.find(Slot);
    if (out) *out = it == self->flags.end() ? initial : it->second;
    return called(std::string(interfaceName(kind::settings, Slot)) + ".get_" + name, json::array(), out ? S_OK : E_POINTER);
}

// `Slot` is the getter's slot, although this function sits one higher in the vtable. The setter in
// slot 12 is `settingPut<11>` and stores under 11, which is where `settingGet<11>` looks.
template <size_t Slot>
HRESULT STDMETHODCALLTYPE settingPut(settingsObject* self, BOOL value) {
    self->flags[Slot] = value;
    // The browser's accelerator keys act on the page (slot 23: AreBrowserAcceleratorKeysEnabled,
    // https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2settings3).
    if constexpr (Slot == 23) {
        // The settings object can outlive its page, so the page is reached through a weak
        // reference. If it is gone or closed, the flag is still stored and the call still
        // succeeds.
        if (auto p = self->owner.lock(); p && !p->closed) p->setAcceleratorKeys(value != FALSE);
    }
    // The setter's own slot picks the interface name. A getter and its setter fall within the same
    // version: 23 and 24 are both "Settings3".
    return called(std::string(interfaceName(kind::settings, Slot + 1)) + ".put_" + settingFlags.at(Slot).first,
                  json::array({value}), S_OK);
}

HRESULT STDMETHODCALLTYPE settingsGetUserAgent(settingsObject* self, LPWSTR* out) {
    return called("Settings2.get_UserAgent", json::array(), outString(out, self->userAgent));
}
HRESULT STDMETHODCALLTYPE settingsPutUserAgent(settingsObject* self, LPCWSTR value) {
    self->userAgent = textOf(value);
    return called("Settings2.put_UserAgent", json::array({self->userAgent}), S_OK);
}

// For each getter slot this writes a pair: 3 sets t[3] to the getter and t[4] to the setter. A
// property whose setter does not directly follow its getter can't go through here.
template <size_t... Slot>
void fillSettings(std::array<void*, 29>& t, std::index_sequence<Slot...>) {
    ((t[Slot] = entry(&settingGet<Slot>), t[Slot + 1] = entry(&settingPut<Slot>)), ...);
}

// Slots 21 and 22 are missing from the list because the user agent is a string and has functions
// of its own. The size of 29 comes from the last setter, slot 28, and `fillSettings` names the
// same size.
const auto settingsTable = table<kind::settings, 29>([](auto& t) {
    fillSettings(t, std::index_sequence<3, 5, 7, 9, 11, 13, 15, 17, 19, 23, 25, 27>());
    t[21] = entry(&settingsGetUserAgent);
    t[22] = entry(&settingsPutUserAgent);
});

// ---- the web view ----

page& pageOf(webviewObject* self) { return *self->p; }

// Builds the journal name of a web view call. The HRESULT passed in is decided by the caller, so
// each return path of a method journals exactly the result it reports.
HRESULT webviewCall(const char* method, json args, HRESULT hr) {
    return called(std::string("WebView.") + method, std::move(args), hr);
}

// The closed check comes before the pointer check, so a closed page answers `closedError` even for
// a null `out`. The pointer handed out carries a new reference, which the caller has to release,
// as COM requires.
HRESULT STDMETHODCALLTYPE webviewGetSettings(webviewObject* self, void** out) {
    if (pageOf(self).closed) return webviewCall("get_Settings", json::array(), closedError);
    if (!out) return webviewCall("get_Settings", json::array(), E_POINTER);
    *out = pageOf(self).settings;
    if (*out) addRef(*out);
    return webviewCall("get_Settings", json::array(), *out ? S_OK : E_FAIL);
}

HRESULT STDMETHODCALLTYPE webviewGetSource(webviewObject* self, LPWSTR* out) {
    if (pageOf(self).closed) return webviewCall("get_Source", json::array(), closedError);
    return webviewCall("get_Source", json::array(), outString(out, pageOf(self).source));
}

// S_OK means only that the address was handed to the page; whether it loads does not show in this
// result. An empty address is refused before the page is touched.
HRESULT STDMETHODCALLTYPE webviewNavigate(webviewObject* self, LPCWSTR uri) {
    std::string address = textOf(uri);
    if (pageOf(self).closed) return webviewCall("Navigate", {address}, closedError);
    if (address.empty()) return webviewCall("Navigate", {address}, E_INVALIDARG);
    pageOf(self).navigate(address);
    return webviewCall("Navigate", {address}, S_OK);
}

// The markup travels as a data URL. Base64 keeps its characters from being read as URL syntax: a
// "#" in the HTML would otherwise start a fragment and cut the document short. The journal gets
// the plain text, not the URL.
HRESULT STDMETHODCALLTYPE webviewNavigateToString(webviewObject* self, LPCWSTR html) {
    std::string text = textOf(html);
    if (pageOf(self).closed) return webviewCall("NavigateToString", {text}, closedError);
    pageOf(self).navigate("data:text/html;charset=utf-8;base64," + base64(text));
    return webviewCall("NavigateToString", {text}, S_OK);
}

// `List` is a pointer to a member of `page`, fixed at compile time. One body thus serves every
// event, while each event still gets its own function address for the vtable.
template <handlerList page::*List>
HRESULT STDMETHODCALLTYPE addHandler(webviewObject* self, void* handler, long long* token);
template <handlerList page::*List>
HRESULT STDMETHODCALLTYPE removeHandler(webviewObject* self, long long token);

// The journal names of the events, by their handler list.
template <handlerList page::*List>
const char* eventName();
// The general template has no body, so a handler list used in the vtable without a name here fails
// at link time. The names carry no prefix; `addHandler` and `removeHandler` put "add_" or
// "remove_" in front.
template <> const char* eventName<&page::navigationStarting>() { return "NavigationStarting"; }
template <> const char* eventName<&page::navigationCompleted>() { return "NavigationCompleted"; }
template <> const char* eventName<&page::newWindow>() { return "NewWindowRequested"; }
template <> const char* eventName<&page::titleChanged>() { return "DocumentTitleChanged"; }
template <> const char* eventName<&page::processFailed>() { return "ProcessFailed"; }
template <> const char* eventName<&page::webMessage>() { return "WebMessageReceived"; }

template <handlerList page::*List>
HRESULT STDMETHODCALLTYPE addHandler(webviewObject* self, void* handler, long long* token) {
    std::string method = std::string("add_") + eventName<List>();
    if (pageOf(self).closed) return webviewCall(method.c_str(), json::array(), closedError);
    // Both pointers are needed: without a token the host could not remove the handler again.
    if (!handler || !token) return webviewCall(method.c_str(), json::array(), E_POINTER);
    // The test control refuses the registration before the list is touched, so no reference is
    // taken and `*token` is left as it was.
    if (failing("events")) return webviewCall(method.c_str(), json::array(), E_FAIL);
    *token = (pageOf(self).*List).add(handler);
    return webviewCall(method.c_str(), json::array(), S_OK);
}

// A token that is not in this event's list gives E_INVALIDARG. That includes a token already
// removed and one that belongs to another event, since tokens are unique across the lists.
template <handlerList page::*List>
HRESULT STDMETHODCALLTYPE removeHandler(webviewObject* self, long long token) {
    std::string method = std::string("remove_") + eventName<List>();
    if (pageOf(self).closed) return webviewCall(method.c_str(), {token}, closedError);
    return webviewCall(method.c_str(), {token}, (pageOf(self).*List).remove(token) ? S_OK : E_INVALIDARG);
}

HRESULT STDMETHODCALLTYPE webviewAddScript(webviewObject* self, LPCWSTR script, void* handler) {
    std::string source = textOf(script);
    if (pageOf(self).closed) return webviewCall("AddScriptToExecuteOnDocumentCreated", {source}, closedError);
    // The simulated failure is reported by the return value alone; the completion handler is not
    // passed on to the page.
    if (failing("script")) return webviewCall("AddScriptToExecuteOnDocumentCreated", {source}, E_FAIL);
    pageOf(self).addScript(source, handler);
    return webviewCall("AddScriptToExecuteOnDocumentCreated", {source}, S_OK);
}

// Forwards the id to the browser over the DevTools session of this page. The answer is not looked
// at, so S_OK says that the request was sent, not that such a script existed.
HRESULT STDMETHODCALLTYPE webviewRemoveScript(webviewObject* self, LPCWSTR id) {
    if (pageOf(self).closed) return webviewCall("RemoveScriptToExecuteOnDocumentCreated", json::array(), closedError);
    page& p = pageOf(self);
    p.browser->cdp->send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", textOf(id)}}, p.session);
    return webviewCall("RemoveScriptToExecuteOnDocumentCreated", {textOf(id)}, S_OK);
}

// The text is checked first, so malformed JSON is refused with E_INVALIDARG and never reaches the
// page.
HRESULT STDMETHODCALLTYPE webviewPostJson(webviewObject* self, LPCWSTR message) {
    std::string text = textOf(message);
    if (pageOf(self).closed) return webviewCall("PostWebMessageAsJson", {text}, closedError);
    if (!json::accept(text)) return webviewCall("PostWebMessageAsJson", {text}, E_INVALIDARG);
    // `postMessage` is given a JavaScript expression. Dumping the text as a JSON string quotes and
    // escapes it, so the message {"a":1} becomes JSON.parse("{\"a\":1}") and the page receives an
    // object.
    pageOf(self).postMessage("JSON.parse(" + json(text).dump() + ")");
    return webviewCall("PostWebMessageAsJson", {text}, S_OK);
}

// Here the quoted text is itself the expression: the message hi becomes "hi", and {"a":1} arrives
// as a string, not as an object. No text is refused, as any string is a valid message.
HRESULT STDMETHODCALLTYPE webviewPostString(webviewObject* self, LPCWSTR message) {
    std::string text = textOf(message);
    if (pageOf(self).closed) return webviewCall("PostWebMessageAsString", {text}, closedError);
    pageOf(self).postMessage(json(text).dump());
    return webviewCall("PostWebMessageAsString", {text}, S_OK);
}

HRESULT STDMETHODCALLTYPE webviewGetTitle(webviewObject* self, LPWSTR* out) {
    if (pageOf(self).closed) return webviewCall("get_DocumentTitle", json::array(), closedError);
    return webviewCall("get_DocumentTitle", json::array(), outString(out, pageOf(self).title));
}

// Goes to the browser directly and not through `page::navigate`. The result does not depend on how
// the reload ends.
HRESULT STDMETHODCALLTYPE webviewReload(webviewObject* self) {
    if (pageOf(self).closed) return webviewCall("Reload", json::array(), closedError);
    page& p = pageOf(self);
    p.browser->cdp->send("Page.reload", json::object(), p.session);
    return webviewCall("Reload", json::array(), S_OK);
}

HRESULT STDMETHODCALLTYPE webviewStop(webviewObject* self) {
    if (pageOf(self).closed) return webviewCall("Stop", json::array(), closedError);
    page& p = pageOf(self);
    p.browser->cdp->send("Page.stopLoading", json::object(), p.session);
    return webviewCall("Stop", json::array(), S_OK);
}

// Slots not listed here keep their stub, so a host that calls slot 9 gets E_NOTIMPL and a journal
// entry naming that slot. A call beyond slot 60 would read past the array, so a longer interface
// needs a larger size.
const auto webviewTable = table<kind::webview, 61>([](auto& t) {
    t[3] = entry(&webviewGetSettings);
    t[4] = entry(&webviewGetSource);
    t[5] = entry(&webviewNavigate);
    t[6] = entry(&webviewNavigateToString);
    t[7] = entry(&addHandler<&page::navigationStarting>);
    t[8] = entry(&removeHandler<&page::navigationStarting>);
    t[15] = entry(&addHandler<&page::navigationCompleted>);
    t[16] = entry(&removeHandler<&page::navigationCompleted>);
    t[25] = entry(&addHandler<&page::processFailed>);
    t[26] = entry(&removeHandler<&page::processFailed>);
    t[27] = entry(&webviewAddScript);
    t[28] = entry(&webviewRemoveScript);
    t[31] = entry(&webviewReload);
    t[32] = entry(&webviewPostJson);
    t[33] = entry(&webviewPostString);
    t[34] = entry(&addHandler<&page::webMessage>);
    t[35] = entry(&removeHandler<&page::webMessage>);
    t[43] = entry(&webviewStop);
    t[44] = entry(&addHandler<&page::newWindow>);
    t[45] = entry(&removeHandler<&page::newWindow>);
    t[46] = entry(&addHandler<&page::titleChanged>);
    t[47] = entry(&removeHandler<&page::titleChanged>);
    t[48] = entry(&webviewGetTitle);
});

// ---- the controller ----

HRESULT controllerCall(const char* iface, const char* method, json args, HRESULT hr) {
    return called(std::string(iface) + "." + method, std::move(args), hr);
}

// Most controller state lives in the surface, not in this object: the getters ask `view` and the
// setters pass on to it. Each method apart from Close first checks the page, so the surface is
// left alone once the page is closed.
HRESULT STDMETHODCALLTYPE controllerGetVisible(controllerObject* self, BOOL* out) {
    if (self->p->closed) return controllerCall("Controller", "get_IsVisible", json::array(), closedError);
    if (out) *out = self->view->visible();
    return controllerCall("Controller", "get_IsVisible", json::array(), out ? S_OK : E_POINTER);
}
// The surface gets a plain bool, while the journal keeps the number that the host passed.
HRESULT STDMETHODCALLTYPE controllerPutVisible(controllerObject* self, BOOL value) {
    if (self->p->closed) return controllerCall("Controller", "put_IsVisible", json::array(), closedError);
    self->view->setVisible(value != FALSE);
    return controllerCall("Controller", "put_IsVisible", {value}, S_OK);
}
HRESULT STDMETHODCALLTYPE controllerGetBounds(controllerObject* self, RECT* out) {
    if (self->p->closed) return controllerCall("Controller", "get_Bounds", json::array(), closedError);
    if (out) *out = self->view->bounds();
    return controllerCall("Controller", "get_Bounds", json::array(), out ? S_OK : E_POINTER);
}
// The bounds are journaled even when the page is closed, so a late resize can still be told apart
// in the journal.
HRESULT STDMETHODCALLTYPE controllerPutBounds(controllerObject* self, RECT bounds) {
    if (self->p->closed) return controllerCall("Controller", "put_Bounds", {rectJson(bounds)}, closedError);
    self->view->setBounds(bounds);
    return controllerCall("Controller", "put_Bounds", {rectJson(bounds)}, S_OK);
}
HRESULT STDMETHODCALLTYPE controllerGetZoom(controllerObject* self, double* out) {
    if (self->p->closed) return controllerCall("Controller", "get_ZoomFactor", json::array(), closedError);
    if (out) *out = self->zoom;
    return controllerCall("Controller", "get_ZoomFactor", json::array(), out ? S_OK : E_POINTER);
}
// The zoom factor is kept in this object, not in the surface, and get_ZoomFactor returns the last
// value stored.
HRESULT STDMETHODCALLTYPE controllerPutZoom(controllerObject* self, double zoom) {
    if (self->p->closed) return controllerCall("Controller", "put_ZoomFactor", json::array(), closedError);
    self->zoom = zoom;
    return controllerCall("Controller", "put_ZoomFactor", {zoom}, S_OK);
}
HRESULT STDMETHODCALLTYPE controllerSetBoundsAndZoom(controllerObject* self, RECT bounds, double zoom) {
    if (self->p->closed) return controllerCall("Controller", "SetBoundsAndZoomFactor", json::array(), closedError);
    self->zoom = zoom;
    self->view->setBounds(bounds);
    return controllerCall("Controller", "SetBoundsAndZoomFactor", {rectJson(bounds), zoom}, S_OK);
}
// `reason` only reaches the journal; the surface takes the focus in the same way for each reason.
HRESULT STDMETHODCALLTYPE controllerMoveFocus(controllerObject* self, int reason) {
    if (self->p->closed) return controllerCall("Controller", "MoveFocus", json::array(), closedError);
    self->view->focus();
    return controllerCall("Controller", "MoveFocus", {reason}, S_OK);
}
HRESULT STDMETHODCALLTYPE controllerGetParent(controllerObject* self, HWND* out) {
    if (self->p->closed) return controllerCall("Controller", "get_ParentWindow", json::array(), closedError);
    if (out) *out = self->view->parent();
    return controllerCall("Controller", "get_ParentWindow", json::array(), out ? S_OK : E_POINTER);
}
HRESULT STDMETHODCALLTYPE controllerPutParent(controllerObject* self, HWND parent) {
    if (self->p->closed) return controllerCall("Controller", "put_ParentWindow", json::array(), closedError);
    self->view->setParent(parent);
    return controllerCall("Controller", "put_ParentWindow", {hwndJson(parent)}, S_OK);
}
HRESULT STDMETHODCALLTYPE controllerNotifyMoved(controllerObject* self) {
    if (self->p->closed) return controllerCall("Controller", "NotifyParentWindowPositionChanged", json::array(), closedError);
    return controllerCall("Controller", "NotifyParentWindowPositionChanged", json::array(), S_OK);
}
// The one controller method without a closed check: a second Close runs both steps again and also
// answers S_OK. The surface is closed before the page it shows.
HRESULT STDMETHODCALLTYPE controllerClose(controllerObject* self) {
    self->view->close();
    self->p->close();
    return controllerCall("Controller", "Close", json::array(), S_OK);
}
// Follows the rules of get_Settings: the web view returned carries a reference for the caller, and
// a page without one gives E_FAIL and a null pointer.
HRESULT STDMETHODCALLTYPE controllerGetWebView(controllerObject* self, void** out) {
    if (self->p->closed) return controllerCall("Controller", "get_CoreWebView2", json::array(), closedError);
    if (!out) return controllerCall("Controller", "get_CoreWebView2", json::array(), E_POINTER);
    *out = self->p->webview;
    if (*out) addRef(*out);
    return controllerCall("Controller", "get_CoreWebView2", json::array(), *out ? S_OK : E_FAIL);
}
HRESULT STDMETHODCALLTYPE controllerGetColor(controllerObject* self, unsigned char* out) {
    if (self->p->closed) return controllerCall("Controller2", "get_DefaultBackgroundColor", json::array(), closedError);
    if (out) std::copy(self->view->background().begin(), self->view->background().end(), out);
    return controllerCall("Controller2", "get_DefaultBackgroundColor", json::array(), out ? S_OK : E_POINTER);
}
HRESULT STDMETHODCALLTYPE controllerPutColor(controllerObject* self, UINT32 packed) {
    if (self->p->closed) return controllerCall("Controller2", "put_DefaultBackgroundColor", json::array(), closedError);
    // COREWEBVIEW2_COLOR {A, R, G, B}, four bytes passed by value.
    unsigned char c[4];
    // Copying the bytes keeps their order in memory, whereas shifting would have to allow for byte
    // order. On little-endian Windows the color A=255, R=16, G=32, B=48 arrives as 0x302010FF and
    // gives c = {255, 16, 32, 48}.
    std::memcpy(c, &packed, 4);
    json args = {json::array({c[0], c[1], c[2], c[3]})};
    // Checked after the color is unpacked, so that the failed attempt is journaled with its color.
    // The surface keeps its earlier background.
    if (failing("background")) return controllerCall("Controller2", "put_DefaultBackgroundColor", args, E_FAIL);
    self->view->setBackground(c);
    return controllerCall("Controller2", "put_DefaultBackgroundColor", args, S_OK);
}
HRESULT STDMETHODCALLTYPE controllerGetScale(controllerObject* self, double* out) {
    if (self->p->closed) return controllerCall("Controller3", "get_RasterizationScale", json::array(), closedError);
    if (out) *out = self->view->scale();
    return controllerCall("Controller3", "get_RasterizationScale", json::array(), out ? S_OK : E_POINTER);
}
HRESULT STDMETHODCALLTYPE controllerPutScale(controllerObject* self, double scale) {
    if (self->p->closed) return controllerCall("Controller3", "put_RasterizationScale", json::array(), closedError);
    self->view->setScale(scale);
    return controllerCall("Controller3", "put_RasterizationScale", {scale}, S_OK);
}
HRESULT STDMETHODCALLTYPE controllerGetDetect(controllerObject* self, BOOL* out) {
    if (self->p->closed) return controllerCall("Controller3", "get_ShouldDetectMonitorScaleChanges", json::array(), closedError);
    if (out) *out = self->view->detectsScaleChanges();
    return controllerCall("Controller3", "get_ShouldDetectMonitorScaleChanges", json::array(), out ? S_OK : E_POINTER);
}
HRESULT STDMETHODCALLTYPE controllerPutDetect(controllerObject* self, BOOL value) {
    if (self->p->closed) return controllerCall("Controller3", "put_ShouldDetectMonitorScaleChanges", json::array(), closedError);
    self->view->setDetectsScaleChanges(value != FALSE);
    return controllerCall("Controller3", "put_ShouldDetectMonitorScaleChanges", {value}, S_OK);
}
HRESULT STDMETHODCALLTYPE controllerGetBoundsMode(controllerObject* self, int* out) {
    if (self->p->closed) return controllerCall("Controller3", "get_BoundsMode", json::array(), closedError);
    if (out) *out = self->view->boundsMode();
    return controllerCall("Controller3", "get_BoundsMode", json::array(), out ? S_OK : E_POINTER);
}
HRESULT STDMETHODCALLTYPE controllerPutBoundsMode(controllerObject* self, int mode) {
    if (self->p->closed) return controllerCall("Controller3", "put_BoundsMode", json::array(), closedError);
    self->view->setBoundsMode(mode);
    return controllerCall("Controller3", "put_BoundsMode", {mode}, S_OK);
}

// Slots 26 and up belong to the later controller interfaces. They are filled for each controller;
// whether a host can obtain those interfaces is decided by the ids that `makeController` offers.
const auto controllerTable = table<kind::controller, 36>([](auto& t) {
    t[3] = entry(&controllerGetVisible);
    t[4] = entry(&controllerPutVisible);
    t[5] = entry(&controllerGetBounds);
    t[6] = entry(&controllerPutBounds);
    t[7] = entry(&controllerGetZoom);
    t[8] = entry(&controllerPutZoom);
    t[11] = entry(&controllerSetBoundsAndZoom);
    t[12] = entry(&controllerMoveFocus);
    t[21] = entry(&controllerGetParent);
    t[22] = entry(&controllerPutParent);
    t[23] = entry(&controllerNotifyMoved);
    t[24] = entry(&controllerClose);
    t[25] = entry(&controllerGetWebView);
    t[26] = entry(&controllerGetColor);
    t[27] = entry(&controllerPutColor);
    t[28] = entry(&controllerGetScale);
    t[29] = entry(&controllerPutScale);
    t[30] = entry(&controllerGetDetect);
    t[31] = entry(&controllerPutDetect);
    t[34] = entry(&controllerGetBoundsMode);
    t[35] = entry(&controllerPutBoundsMode);
});

// ---- the environment ----

// Creates the page target of a new web view and prepares it: domains, the
// runtime's binding and script, navigation interception. The target waits
// (auto-attach) until all of that is in place.
result<controllerSetup> setUpPage(browserHost* browser) {
    // The local name hides the namespace for plain use only. In `cdp::reply` the lookup before
    // "::" considers just namespaces and types, so both can be used side by side.
    auto& cdp = *browser->cdp;
    // A window of its own, as each web view is: a tab of a shared window would
    // be drawn only while it is the window's active tab.
    cdp::reply created = cdp.call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}});
    if (created.err) return {{}, created.err};
    controllerSetup setup;
    setup.target = created.result.value("targetId", "");
    // This blocks for up to a minute, and the calls below wait for their replies as well, so the
    // function has to run off the UI thread. An empty session means that the wait ended without
    // one.
    setup.session = browser->waitForSession(setup.target, std::chrono::seconds(60));
    if (setup.session.empty()) return {{}, error("the new page was never attached")};
    // The first pattern pauses document requests, which is how navigations are caught. The second
    // names no resource type, so it pauses a request to `busyPath` whatever issued it. In these
    // patterns "?" matches any one character, the question mark of a query included.
    json fetchPatterns = json::array({json{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}},
                                      json{{"urlPattern", std::string("*") + busyPath + "?*"}, {"requestStage", "Request"}}});
    const std::pair<const char*, json> steps[] = {
        {"Page.enable", json::object()},
        {"Runtime.enable", json::object()},
        {"Network.enable", json::object()},
        {"Inspector.enable", json::object()},
        {"Runtime.addBinding", json{{"name", std::string(bindingName)}}},
        {"Page.addScriptToEvaluateOnNewDocument", json{{"source", shimScript()}}},
        {"Fetch.enable", json{{"patterns", fetchPatterns}}},
    };
    // Runs the steps in order, each against the new page's session. The first failure ends the
    // setup, and its message starts with the step, as in "Fetch.enable: ...", so the journal shows
    // which one it was.
    for (auto& [method, params] : steps) {
        cdp::reply r = cdp.call(method, params, setup.session);
        if (r.err) return {{}, error::wrap(r.err, std::string(method) + ": " + r.err.message())};
    }
    return {setup, {}};
}

// Returns S_OK at once; success or failure of the creation reaches the host only through its
// handler. The slow part runs on a thread of its own, and the objects are built back on the
// calling thread.
HRESULT STDMETHODCALLTYPE environmentCreateController(environmentObject* self, HWND window, void* handler) {
    json args = {hwndJson(window)};
    if (!handler) return called("Environment.CreateCoreWebView2Controller", args, E_POINTER);
    // The thread and the posted step hold bare pointers. These two references keep the handler and
    // the environment alive if the host drops its own before the completion.
    addRef(handler);
    addRef(self);
    // Has to be read here, on the caller's thread; inside the new thread it would not name the
    // queue that the completion must return to.
    uiQueue* ui = uiQueue::current();
    // Drawn before the thread starts, so that outcomes go to the controllers in the order of the
    // calls, not in the order in which threads happen to run.
    outcome next = nextOutcome("KALNORA_TEST_WEBVIEW2_CONTROLLERS");
    std::thread([self, window, handler, ui, next] {
        if (next.how == outcome::never) return; // the handler waits for ever
        Sleep(next.delayMs);
        result<controllerSetup> setup;
        if (failing("controller") || next.how == outcome::fail) {
            setup.err = error("controller creation fails (test control)");
        } else {
            setup = setUpPage(self->browser);
        }
        // COM objects are made and the handler is called on the host's thread. `makeController`
        // relies on this, as it reads the current queue again for the page.
        ui->post([self, window, handler, setup] {
            if (setup.err) {
                journal({{"error", "CreateCoreWebView2Controller: " + setup.err.message()}});
                // Slot 3 is the handler's Invoke, the first method after IUnknown. The null is
                // cast because a bare `nullptr` would not be passed as a `void*`.
                slotCall(handler, 3, E_FAIL, static_cast<void*>(nullptr));
            } else {
                // This also routes the session's events to the page, so it has to come before the
                // page is allowed to run; otherwise its first events could find no receiver.
                controllerObject* controller = makeController(self, window, setup.value);
                journal({{"target", {{"id", setup.value.target}, {"window", hwndJson(window)}}}});
                // Everything is in place: the page may start.
                self->browser->cdp->send("Runtime.runIfWaitingForDebugger", json::object(), setup.value.session);
                slotCall(handler, 3, S_OK, static_cast<void*>(controller));
                // Drops the creator's reference. A host that wants to keep the controller must
                // have taken its own during Invoke; if not, the object is destroyed here.
                release(controller);
            }
            // Balances the references taken before the thread started, on the success and the
            // failure path alike.
            release(handler);
            release(self);
        });
    }).detach();
    return called("Environment.CreateCoreWebView2Controller", args, S_OK);
}

HRESULT STDMETHODCALLTYPE environmentGetVersion(environmentObject* self, LPWSTR* out) {
    return called("Environment.get_BrowserVersionString", json::array(), outString(out, self->version));
}

// Creating a controller and reading the version are implemented; slots 4, 6 and 7 keep their
// stubs.
const auto environmentTable = table<kind::environment, 8>([](auto& t) {
    t[3] = entry(&environmentCreateController);
    t[5] = entry(&environmentGetVersion);
});

const auto argsTable3 = table<kind::navigationCompletedArgs, 6>([](auto& t) {
    t[3] = entry(&completedGetSuccess);
    t[4] = entry(&completedGetStatus);
    t[5] = entry(&completedGetNavigationId);
});
// Slot 6 lies between implemented slots and keeps its stub, so a call to it shows up in the
// journal.
const auto startingTable = table<kind::navigationStartingArgs, 10>([](auto& t) {
    t[3] = entry(&startingGetUri);
    t[4] = entry(&startingGetUserInitiated);
    t[5] = entry(&startingGetRedirected);
    t[7] = entry(&startingGetCancel);
    t[8] = entry(&startingPutCancel);
    t[9] = entry(&startingGetNavigationId);
});
const auto newWindowTable = table<kind::newWindowArgs, 11>([](auto& t) {
    t[3] = entry(&newWindowGetUri);
    t[6] = entry(&newWindowPutHandled);
    t[7] = entry(&newWindowGetHandled);
    t[8] = entry(&newWindowGetUserInitiated);
});
const auto failedTable = table<kind::processFailedArgs, 4>([](auto& t) { t[3] = entry(&failedGetKind); });
const auto messageTable = table<kind::webMessageArgs, 6>([](auto& t) {
    t[3] = entry(&messageGetSource);
    t[4] = entry(&messageGetJson);
    t[5] = entry(&messageTryGetString);
});
// The title event has no data of its own, so its arguments are a plain `object` with the three
// IUnknown slots. The host reads the new title from the web view.
const auto titleTable = table<kind::titleArgs, 3>([](auto&) {});

} // namespace

// ---- handler lists ----

long long handlerList::add(void* handler) {
    // One counter serves all lists in the process and starts at 1, so 0 is never a valid token. If
    // the first handler is added for NavigationStarting it gets 1, and the next gets 2 even for
    // another event; token 1 then matches nothing in that other list.
    static long long nextToken = 1;
    // The list owns one reference per entry, which `remove` or `clear` gives back. Adding the same
    // handler twice makes two entries with separate tokens and references.
    addRef(handler);
    items.emplace_back(nextToken, handler);
    return nextToken++;
}

bool handlerList::remove(long long token) {
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (it->first == token) {
            release(it->second);
            items.erase(it);
            // Returns straight after the erase, which has made the iterator invalid. Tokens are
            // unique, so there is no second match to look for.
            return true;
        }
    }
    return false;
}

// Gives back the references that `add` took. Tokens handed out earlier then match nothing, and
// their numbers are not used again.
void handlerList::clear() {
    for (auto& [token, handler] : items) release(handler);
    items.clear();
}

// ---- makers ----

environmentObject* makeEnvironment(browserHost* browser) {
    // The version is fixed here, so the string that the host reads and the interfaces that
    // `makeController` offers come from the same value.
    auto* e = make<environmentObject>(kind::environment, environmentTable.data(), {iid::environment});
    e->browser = browser;
    e->version = runtimeVersion();
    return e;
}

controllerObject* makeController(environmentObject* environment, HWND window, const controllerSetup& setup) {
    std::string version = environment->version;
    std::vector<std::string> controllerIids = {iid::controller, iid::controller2};
    // An interface is offered from the version that introduced it, that version included. Below
    // `controller3Version`, QueryInterface answers E_NOINTERFACE for it, and a host can be tested
    // against an older runtime.
    if (compareVersions(version, controller3Version) >= 0) controllerIids.push_back(iid::controller3);
    std::vector<std::string> settingsIids = {iid::settings, iid::settings2, iid::settings3};
    if (compareVersions(version, settings4Version) >= 0) settingsIids.push_back(iid::settings4);

    // The page is shared: the web view and the controller each hold it, so it stays valid for
    // whichever of them the host releases last.
    auto p = std::make_shared<page>();
    p->browser = environment->browser;
    p->ui = uiQueue::current();
    p->window = window;
    p->target = setup.target;
    p->session = setup.session;
    p->settings = make<settingsObject>(kind::settings, settingsTable.data(), settingsIids);
    // A weak link back, needed by the accelerator key setting. The page refers to its settings, so
    // a strong link would make the two keep each other alive.
    p->settings->owner = p;
    p->webview = make<webviewObject>(kind::webview, webviewTable.data(), {iid::webview});
    p->webview->p = p;
    environment->browser->route(setup.session, p);

    auto* c = make<controllerObject>(kind::controller, controllerTable.data(), controllerIids);
    c->p = p;
    // The surface is made for the same session and parent window as the page. Controller and page
    // then share it: the controller for the host's calls, the page for its own use.
    c->view = surface::make(environment->browser, setup.session, window);
    p->view = c->view;
    return c;
}

// The makers of event arguments copy or move in all data, so the object does not depend on its
// source. The caller owns the returned reference and has to release it once the handlers have run.
object* makeNavigationStartingArgs(std::string uri, bool userInitiated, bool redirected, UINT64 navigationId) {
    auto* a = make<navigationStartingArgs>(kind::navigationStartingArgs, startingTable.data(), {iid::navigationStartingArgs});
    a->uri = std::move(uri);
    a->userInitiated = userInitiated;
    a->redirected = redirected;
    a->navigationId = navigationId;
    return a;
}

object* makeNewWindowArgs(std::string uri, bool userInitiated) {
    auto* a = make<newWindowArgs>(kind::newWindowArgs, newWindowTable.data(), {iid::newWindowArgs});
    a->uri = std::move(uri);
    a->userInitiated = userInitiated;
    return a;
}

object* makeNavigationCompletedArgs(bool success, UINT64 navigationId, int webErrorStatus) {
    auto* a = make<navigationCompletedArgs>(kind::navigationCompletedArgs, argsTable3.data(), {iid::navigationCompletedArgs});
    a->success = success;
    a->navigationId = navigationId;
    a->webErrorStatus = webErrorStatus;
    return a;
}

object* makeProcessFailedArgs(int failedKind) {
    auto* a = make<processFailedArgs>(kind::processFailedArgs, failedTable.data(), {iid::processFailedArgs});
    a->failedKind = failedKind;
    return a;
}

// The parameter `json` hides the type of that name in this function, so the JSON library can't be
// used here under its short name.
object* makeWebMessageArgs(std::string source, std::string json, bool isString, std::string text) {
    auto* a = make<webMessageArgs>(kind::webMessageArgs, messageTable.data(), {iid::webMessageArgs});
    a->source = std::move(source);
    a->json = std::move(json);
    a->isString = isString;
    a->text = std::move(text);
    return a;
}

// No ids are passed, so QueryInterface grants IUnknown only, which `make` adds.
object* makeTitleArgs() { return make<object>(kind::titleArgs, titleTable.data(), {}); }

// The cast is unchecked: `args` must come from `makeNavigationStartingArgs`. It is meant to be
// read after the handlers were called and before the arguments are released.
bool argsCancel(object* args) { return static_cast<navigationStartingArgs*>(args)->cancel != FALSE; }
// Likewise valid only for an object from `makeNewWindowArgs`.
bool argsHandled(object* args) { return static_cast<newWindowArgs*>(args)->handled != FALSE; }

// ---- exports ----

namespace {

// Reads AdditionalBrowserArguments from the caller's options object.
std::string additionalArguments(void* options) {
    // Options are optional: with none, or with an object that lacks the expected interface, the
    // browser gets no extra arguments.
    if (!options) return "";
    IID optionsIid;
    std::wstring text = utf16(iid::environmentOptions);
    IIDFromString(text.c_str(), &optionsIid);
    void* typed = nullptr;
    // Slot 0 is QueryInterface. The pointer given may be another interface of the object, so slot
    // 3 may be called only on the one obtained here.
    if (FAILED(slotCall(options, 0, &optionsIid, &typed)) || !typed) return "";
    LPWSTR args = nullptr;
    std::string out;
    if (SUCCEEDED(slotCall(typed, 3, &args)) && args) out = utf8(args);
    // The callee allocated the string, and the caller has to free it. CoTaskMemFree accepts null,
    // so the case without arguments needs no check.
    CoTaskMemFree(args);
    release(typed);
    return out;
}

// Names a folder beside the running program: C:\app\demo.exe gives C:\app\demo.exe.WebView2. Two
// programs in one directory therefore get separate folders.
std::wstring defaultUserDataFolder() {
    wchar_t exe[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH * 2);
    return std::wstring(exe, n) + L".WebView2";
}

// Starts the browser in the background and completes on the calling thread.
HRESULT createEnvironment(const char* call, json args, PCWSTR userDataFolder, void* options, void* handler) {
    // Keep this DLL loaded: its threads and windows outlive a FreeLibrary of the caller.
    HMODULE self;
    // The second argument is an address inside this module, not a name, so the DLL finds itself
    // whatever its file is called. PIN keeps it loaded until the process ends, so the handle needs
    // no matching FreeLibrary.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&createEnvironment), &self);
    // A null and an empty folder both select the default. The journal receives the folder in use,
    // not the one passed.
    std::wstring folder = userDataFolder && *userDataFolder ? userDataFolder : defaultUserDataFolder();
    // The options are read here, on the caller's thread and before the return, so the host may
    // release them straight after the call. The thread works on copies of both strings.
    std::string extra = additionalArguments(options);
    args.push_back(utf8(folder));
    args.push_back(extra);
    if (!handler) return called(call, args, E_POINTER);
    addRef(handler);
    uiQueue* ui = uiQueue::current();
    // Environments draw their outcomes from a control of their own, separate from that of the
    // controllers, and again on the calling thread to keep the order of the calls.
    outcome next = nextOutcome("KALNORA_TEST_WEBVIEW2_ENVIRONMENTS");
    std::thread([folder, extra, handler, ui, next] {
        if (next.how == outcome::never) return; // the handler waits for ever
        Sleep(next.delayMs);
        result<browserHost*> browser;
        if (failing("environment") || next.how == outcome::fail) {
            browser.err = error("environment creation fails (test control)");
        } else {
            // May take long, which is why it runs on this thread while the host's thread goes on
            // handling messages.
            browser = browserFor(folder, extra);
        }
        // Returns to the caller's thread for the handler, which must see either an environment
        // with S_OK or a null pointer with E_FAIL.
        ui->post([browser, handler] {
            if (browser.err) {
                journal({{"error", "CreateCoreWebView2Environment: " + browser.err.message()}});
                slotCall(handler, 3, E_FAIL, static_cast<void*>(nullptr));
            } else {
                environmentObject* environment = makeEnvironment(browser.value);
                slotCall(handler, 3, S_OK, static_cast<void*>(environment));
                // The handler has to take its own reference to keep the environment, as with a
                // controller.
                release(environment);
            }
            release(handler);
        });
    }).detach();
    return called(call, args, S_OK);
}

} // namespace

} // namespace kalnora::runtime

using namespace kalnora::runtime;

// The installed runtime's client DLL entry point.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    void* environmentCreatedHandler) {
    // The first two parameters are only journaled; they do not affect which browser is started.
    // The folder and the extra arguments are appended to this list by `createEnvironment`.
    return createEnvironment("Loader.CreateWebViewEnvironmentWithOptionsInternal",
                             {checkRunningInstance ? 1 : 0, runtimeType}, userDataFolder, environmentOptions,
                             environmentCreatedHandler);
}

// The loader's exports, for this file copied as WebView2Loader.dll.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, void* environmentOptions, void* environmentCreatedHandler) {
    // Leads to the same environment as the entry point above; only the journal name and the
    // leading arguments differ, so a test can tell which way the host came in.
    return createEnvironment("Loader.CreateCoreWebView2EnvironmentWithOptions", {textOf(browserExecutableFolder)},
                             userDataFolder, environmentOptions, environmentCreatedHandler);
}

// Answers directly, without starting a browser. The version is that of this runtime whatever
// folder is named, and it is the same value that a new environment reports.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE GetAvailableCoreWebView2BrowserVersionString(
    PCWSTR browserExecutableFolder, LPWSTR* versionInfo) {
    json args = {textOf(browserExecutableFolder)};
    if (!versionInfo) return called("Loader.GetAvailableCoreWebView2BrowserVersionString", args, E_POINTER);
    *versionInfo = coString(runtimeVersion());
    return called("Loader.GetAvailableCoreWebView2BrowserVersionString", args, S_OK);
}
