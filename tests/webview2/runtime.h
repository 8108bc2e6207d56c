// Internals of the stand-in WebView2 runtime: the journal, the UI-thread
// queue, the browser behind the runtime and the state of one web view.
#pragma once

#include "cdp_client.h"
#include "paths.h"
#include "webview_loader.h"
#include "win32.h"

#include <objbase.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kalnora::runtime {

using json = nlohmann::json;

// ---- journal (KALNORA_TEST_WEBVIEW2_JOURNAL) and test controls ----

// Appends one compact JSON line to the journal, when there is one.
void journal(const json& line);
// Journals a call into the runtime and gives back its result.
HRESULT called(const std::string& call, json args, HRESULT hr);
// Whether KALNORA_TEST_WEBVIEW2_FAIL names `what` (a comma-separated list).
bool failing(std::string_view what);
// How one creation (of an environment or a controller) completes.
struct outcome {
    enum { ok, fail, never } how = ok;
    int delayMs = 0; // that much later than it would
};
// The outcome of the next creation counted under `variable`
// (KALNORA_TEST_WEBVIEW2_ENVIRONMENTS or ..._CONTROLLERS): the creations of
// the process take the comma-separated items in turn ("ok", "fail" or
// "never", each with an optional "@MS"), the last item every later one.
// Without the variable: ok. A malformed item journals an error and fails.
outcome nextOutcome(const char* variable);

// ---- text helpers ----
// A CoTaskMemAlloc copy for an out-string.
LPWSTR coString(const std::string& text);
std::string textOf(LPCWSTR text);
std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);
// The Unix path of a Windows path (Wine's wine_get_unix_file_name); the path itself elsewhere.
std::string unixPath(const std::wstring& windowsPath);
// A window handle as the journal writes it.
json hwndJson(HWND window);
// This DLL, for its window classes.
HMODULE thisModule();

// ---- versions ----
// The version this copy of the runtime reports: the folder's version for the
// installed client DLL, else KALNORA_TEST_WEBVIEW2_VERSION, else a default.
std::string runtimeVersion();

// ---- the UI thread's queue ----
// Work handed to the thread that created the queue, through a hidden
// message-only window on that thread.
class uiQueue {
public:
    // The queue of the calling thread, made on first use.
    static uiQueue* current();
    void post(std::function<void()> task);
    DWORD thread() const { return thread_; }

private:
    static LRESULT CALLBACK procedure(HWND, UINT, WPARAM, LPARAM);
    void run();
    HWND window_ = nullptr;
    DWORD thread_ = 0;
    std::mutex mu_;
    std::deque<std::function<void()>> tasks_;
};

// ---- the browser ----
struct page;

// One Chromium per user data folder, shared by every environment in the process.
struct browserHost {
    std::shared_ptr<cdp::client> cdp;
    int port = 0;
    std::string userDataFolder;
    std::vector<std::string> args;

    // Page targets auto-attached and waiting, by target id, for the controller
    // that created them.
    std::string waitForSession(const std::string& targetId, std::chrono::milliseconds limit);
    void route(const std::string& session, std::weak_ptr<page> p);
    void unroute(const std::string& session);

    std::mutex mu;
    std::condition_variable attached;
    std::map<std::string, std::string> waiting;            // target id → session
    std::map<std::string, std::weak_ptr<page>> pages;        // session → page
    std::map<std::string, std::string> popups;               // session → target id of a new window
};

// Starts (or finds) the browser for the user data folder; blocking.
result<browserHost*> browserFor(const std::wstring& userDataFolder, const std::string& additionalArguments);

} // namespace kalnora::runtime
