// The COM objects of the runtime and the state of one web view (its page
// target in the browser). The vtables are laid out from this file's own slot
// numbers, never from a typed interface declaration.
#pragma once

#include "runtime.h"

#include <atomic>
#include <chrono>
#include <set>

namespace kalnora::runtime {

// Calls entry `slot` of a COM object's vtable.
template <class... A>
HRESULT slotCall(void* object, int slot, A... args) {
    using fn = HRESULT(STDMETHODCALLTYPE*)(void*, A...);
    return reinterpret_cast<fn>((*static_cast<void***>(object))[slot])(object, args...);
}
inline ULONG addRef(void* object) {
    using fn = ULONG(STDMETHODCALLTYPE*)(void*);
    return reinterpret_cast<fn>((*static_cast<void***>(object))[1])(object);
}
inline ULONG release(void* object) {
    using fn = ULONG(STDMETHODCALLTYPE*)(void*);
    return reinterpret_cast<fn>((*static_cast<void***>(object))[2])(object);
}

// Interface identifiers, as text.
namespace iid {
inline constexpr char unknown[] = "{00000000-0000-0000-C000-000000000046}";
inline constexpr char environment[] = "{B96D755E-0319-4E92-A296-23436F46A1FC}";
inline constexpr char environmentOptions[] = "{2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5}";
inline constexpr char controller[] = "{4D00C0D1-9434-4EB6-8078-8697A560334F}";
inline constexpr char controller2[] = "{C979903E-D4CA-4228-92EB-47EE3FA96EAB}";
inline constexpr char controller3[] = "{F9614724-5D2B-41DC-AEF7-73D62B51543B}";
inline constexpr char webview[] = "{76ECEACB-0462-4D94-AC83-423A6793775E}";
inline constexpr char settings[] = "{E562E4F0-D7FA-43AC-8D71-C05150499F00}";
inline constexpr char settings2[] = "{EE9A0F68-F46C-4E32-AC23-EF8CAC224D2A}";
inline constexpr char settings3[] = "{FDB5AB74-AF33-4854-84F0-0A631DEB5EBA}";
inline constexpr char settings4[] = "{CB56846C-4168-4D53-B04F-03B6D6796FF2}";
inline constexpr char webMessageArgs[] = "{0F99A40C-E962-4207-9E92-E3D542EFF849}";
inline constexpr char navigationStartingArgs[] = "{5B495469-E119-438A-9B18-7604F25F2E49}";
inline constexpr char newWindowArgs[] = "{34ACB11C-FC37-4418-9132-F9C21D1EAFB9}";
inline constexpr char navigationCompletedArgs[] = "{30D68B7D-20D9-4752-A9CA-EC8448FBB5C1}";
inline constexpr char processFailedArgs[] = "{8155A9A4-1474-4A86-8CAE-151B0FA6B8CA}";
} // namespace iid

// The first versions that offer ICoreWebView2Controller3 and ICoreWebView2Settings4.
inline constexpr char controller3Version[] = "89.0.774.44";
inline constexpr char settings4Version[] = "100.0.1185.39";

// The kinds of object, which name their interfaces in the journal.
enum class kind { environment, controller, webview, settings, webMessageArgs, navigationStartingArgs, newWindowArgs,
                  navigationCompletedArgs, processFailedArgs, titleArgs };
// The journal's name of the interface that holds `slot` of an object of that kind.
const char* interfaceName(kind k, size_t slot);

// Every object of the runtime starts like this; the vtable pointer comes first.
struct object {
    void* const* vtbl;
    std::atomic<ULONG> refs{1};
    kind what;
    std::vector<std::string> iids; // what QueryInterface answers
    void (*destroy)(object*);
};

// Event handlers registered with add_*: AddRef'd, called through slot 3.
struct handlerList {
    std::vector<std::pair<long long, void*>> items;
    long long add(void* handler);
    bool remove(long long token);
    void clear();
};

struct page;

struct environmentObject : object {
    browserHost* browser = nullptr;
    std::string version;
};

struct webviewObject : object {
    std::shared_ptr<page> p;
};

struct settingsObject : object {
    std::map<size_t, BOOL> flags; // by the slot of the property's getter
    std::string userAgent;
    std::weak_ptr<page> owner; // the web view whose page follows the settings that act on it
};

class surface;

struct controllerObject : object {
    std::shared_ptr<page> p;
    std::shared_ptr<surface> view; // the window that shows the page: bounds, visibility, scale, colour
    double zoom = 1.0;
};

// The state of one web view: its page target, the handlers and what the page reported.
struct page : std::enable_shared_from_this<page> {
    browserHost* browser = nullptr;
    uiQueue* ui = nullptr;
    HWND window = nullptr;
    std::string target, session;
    webviewObject* webview = nullptr;   // one reference, released at Close
    settingsObject* settings = nullptr; // one reference, released at Close
    std::weak_ptr<surface> view;        // the controller's window, for the monitor test control
    // Closed by the host, or with its browser: every call but Close fails with closedError.
    bool closed = false;
    bool handlersDropped = false;

    std::string source = "about:blank";
    std::string title;
    bool started = false;   // a navigation has started: load events count from now on
    UINT64 lastNavigationId = 0; // the newest navigation's id; ids count from 1
    UINT64 loading = 0;          // the navigation that goes ahead, whose load completes it
    bool failedLoad = false; // the committed document is an error
    int httpStatus = 0;
    std::map<std::string, bool> gestures; // navigation request → started by a user gesture
    std::string loadingRequest;           // the network request of the navigation that goes ahead
    UINT64 committed = 0;                 // the navigation whose document is shown
    // The top document requests that went ahead, by network request, with the
    // navigation each belongs to; and those whose response has come.
    std::map<std::string, UINT64> requestNavigations;
    std::set<std::string> responded;
    // COREWEBVIEW2_WEB_ERROR_STATUS of the committed document's load (0 when none is known).
    int loadStatus = 0;

    // Scripts for new documents asked for (AddScriptToExecuteOnDocumentCreated),
    // numbered in call order; each is registered with the browser once its
    // delay has passed and every earlier one is registered.
    struct documentScript {
        std::string source;
        void* handler = nullptr; // the completion handler, AddRef'd
    };
    std::map<UINT64, documentScript> scriptsDue; // delay passed, waiting for an earlier one
    UINT64 scriptsAsked = 0, scriptsRegistered = 0;
    // The script that tells new documents that the browser's accelerator keys are off.
    std::string acceleratorScript;

    // A renderer that does not answer: the runtime asks the page (a ping it
    // answers once its main thread is free) while it is busy, and reports
    // kind 2 while a ping stays unanswered.
    struct responsiveness {
        bool watching = false;
        std::chrono::steady_clock::time_point busyUntil; // the page's control said so
        bool pingOut = false;
        std::chrono::steady_clock::time_point pingSent, lastReport;
        bool reported = false; // kind 2 was raised for the ping that is out
        std::shared_ptr<std::atomic<bool>> ticking; // the watch's timer runs
    } answering;

    handlerList navigationStarting, navigationCompleted, newWindow, titleChanged, processFailed, webMessage;

    // From any thread: handles the event later on the UI thread.
    void deliver(const cdp::event& e);
    void handle(const cdp::event& e);

    // Host operations, on the UI thread.
    void navigate(const std::string& uri);
    void postMessage(const std::string& expression);
    void close();
    // The browser ended (or was killed): the web view moves to the closed
    // state and reports it, a ProcessFailed of kind 0.
    void browserEnded();
    // AddScriptToExecuteOnDocumentCreated: registered after the delay that
    // KALNORA_TEST_WEBVIEW2_SCRIPT_DELAY_MS sets, then completed.
    void addScript(const std::string& source, void* handler);
    // AreBrowserAcceleratorKeysEnabled changed.
    void setAcceleratorKeys(bool enabled);

private:
    void pageNavigation(const std::string& url, bool userInitiated);
    void requestPaused(const json& params);
    bool holdBusyRequest(const std::string& id, const std::string& url);
    void bindingCalled(const json& params);
    void navigationStartingEvent(const std::string& uri, bool userInitiated, bool redirected,
                                 const std::function<void(bool cancel)>& then);
    void navigationCompletedEvent(bool success, UINT64 navigationId, int status);
    void requestFailed(const json& params);
    void scriptDue(UINT64 number, std::string source, void* handler);
    void registerScripts();
    // The page's control said that its main thread is busy for `ms`.
    void busy(int ms);
    void watchTick();
    void stopWatching();
    // The page answered the watch's question, or it failed (`failure` says why): an answer too.
    void pingAnswered(const std::string& failure);
    void newWindowEvent(const std::string& uri, bool userInitiated);
    void titleEvent(const std::string& newTitle);
    void processFailedEvent(int kind);
    void webMessageEvent(const json& message);
    void raise(handlerList& handlers, void* args);
    // Lets go of the handlers and of the objects the page holds; may end this page.
    void drop();
};

// COREWEBVIEW2_WEB_ERROR_STATUS values that the runtime reports
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#corewebview2_web_error_status).
namespace webError {
inline constexpr int unknown = 0;
inline constexpr int timeout = 7;
inline constexpr int connectionAborted = 9;
inline constexpr int connectionReset = 10;
inline constexpr int disconnected = 11;
inline constexpr int cannotConnect = 12;
inline constexpr int hostNameNotResolved = 13;
inline constexpr int operationCanceled = 14;
inline constexpr int unexpectedError = 16;
} // namespace webError

// What the runtime's calls on a closed web view or controller fail with,
// HRESULT_FROM_WIN32(ERROR_INVALID_STATE).
inline constexpr HRESULT closedError = static_cast<HRESULT>(0x8007139F);

// The name of the page's binding and the script that defines window.chrome.webview.
extern const char bindingName[];
// The address that the page's busy control asks for, under the page's own origin.
extern const char busyPath[];
std::string shimScript();

// Objects.
environmentObject* makeEnvironment(browserHost* browser);
struct controllerSetup {
    std::string target, session;
};
controllerObject* makeController(environmentObject* environment, HWND window, const controllerSetup& setup);
// Event arguments (one reference each).
object* makeNavigationStartingArgs(std::string uri, bool userInitiated, bool redirected, UINT64 navigationId);
object* makeNewWindowArgs(std::string uri, bool userInitiated);
object* makeNavigationCompletedArgs(bool success, UINT64 navigationId, int webErrorStatus);
object* makeProcessFailedArgs(int kind);
object* makeWebMessageArgs(std::string source, std::string json, bool isString, std::string text);
object* makeTitleArgs();
// What the handlers left behind in the arguments.
bool argsCancel(object* args);
bool argsHandled(object* args);

} // namespace kalnora::runtime
