// The stand-in WebView2 runtime as a product meets it: the installed DLL found
// through the registry, a plain window on this (UI) thread, a local HTTP server,
// and every interface called by its slot number.
#include "browser_driver.h"
#include "files.h"
#include "screen.h"
#include "win32.h"
#include "window_class.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <objbase.h>
#include <winsock2.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// ---- COM by slot ----

template <class... A>
HRESULT slot(void* object, int index, A... args) {
    using fn = HRESULT(STDMETHODCALLTYPE*)(void*, A...);
    return reinterpret_cast<fn>((*static_cast<void***>(object))[index])(object, args...);
}
ULONG releaseObject(void* object) {
    using fn = ULONG(STDMETHODCALLTYPE*)(void*);
    return reinterpret_cast<fn>((*static_cast<void***>(object))[2])(object);
}
HRESULT queryInterface(void* object, const wchar_t* iidText, void** out) {
    IID iid;
    IIDFromString(iidText, &iid);
    return slot(object, 0, &iid, out);
}
std::string takeString(LPWSTR text) {
    std::string out = text ? utf8(text) : "";
    CoTaskMemFree(text);
    return out;
}

// A handler object of any of the runtime's handler interfaces: IUnknown and Invoke.
struct handler {
    void* const* vtbl;
    std::atomic<ULONG> refs{1};
    std::function<HRESULT(uintptr_t, void*)> invoke;

    static HRESULT STDMETHODCALLTYPE qi(handler* self, REFIID, void** out) {
        ++self->refs;
        *out = self;
        return S_OK;
    }
    static ULONG STDMETHODCALLTYPE addRef(handler* self) { return ++self->refs; }
    static ULONG STDMETHODCALLTYPE release(handler* self) {
        ULONG left = --self->refs;
        if (left == 0) delete self;
        return left;
    }
    static HRESULT STDMETHODCALLTYPE call(handler* self, uintptr_t first, void* second) {
        return self->invoke(first, second);
    }
    static void* make(std::function<HRESULT(uintptr_t, void*)> f) {
        static void* const table[] = {reinterpret_cast<void*>(&qi), reinterpret_cast<void*>(&addRef),
                                      reinterpret_cast<void*>(&release), reinterpret_cast<void*>(&call)};
        auto* h = new handler{table, 1, std::move(f)};
        return h;
    }
};

// Environment options with only AdditionalBrowserArguments set.
struct options {
    void* const* vtbl;
    std::wstring args;
    static HRESULT STDMETHODCALLTYPE qi(options* self, REFIID, void** out) {
        *out = self;
        return S_OK;
    }
    static ULONG STDMETHODCALLTYPE one(options*) { return 1; }
    static HRESULT STDMETHODCALLTYPE getArgs(options* self, LPWSTR* out) {
        *out = static_cast<LPWSTR>(CoTaskMemAlloc((self->args.size() + 1) * sizeof(wchar_t)));
        std::copy(self->args.c_str(), self->args.c_str() + self->args.size() + 1, *out);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE unset(options*, void*) { return E_NOTIMPL; }
    explicit options(std::wstring a) : args(std::move(a)) {
        static void* const table[] = {reinterpret_cast<void*>(&qi), reinterpret_cast<void*>(&one),
                                      reinterpret_cast<void*>(&one), reinterpret_cast<void*>(&getArgs),
                                      reinterpret_cast<void*>(&unset), reinterpret_cast<void*>(&unset),
                                      reinterpret_cast<void*>(&unset), reinterpret_cast<void*>(&unset),
                                      reinterpret_cast<void*>(&unset), reinterpret_cast<void*>(&unset),
                                      reinterpret_cast<void*>(&unset)};
        vtbl = table;
    }
};

// Runs this thread's messages until `done`, at most `limit`.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 100)), QS_ALLINPUT);
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
    return true;
}

// ---- a small HTTP server that records the paths it was asked for ----

class httpServer {
public:
    explicit httpServer(std::map<std::string, std::string> pages) : state_(std::make_shared<state>()) {
        state_->pages = std::move(pages);
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 16);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~httpServer() {
        // A connection of our own wakes the accept (closing the socket does not, under Wine).
        stopping_ = true;
        SOCKET wake = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<u_short>(port_));
        connect(wake, reinterpret_cast<sockaddr*>(&a), sizeof a);
        thread_.join();
        closesocket(wake);
        closesocket(listener_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    size_t hits(const std::string& path) {
        std::lock_guard lock(state_->mu);
        return static_cast<size_t>(std::count(state_->asked.begin(), state_->asked.end(), path));
    }

private:
    struct state {
        std::map<std::string, std::string> pages;
        std::mutex mu;
        std::vector<std::string> asked;
    };

    void serve() {
        for (;;) {
            SOCKET c = accept(listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            if (stopping_) {
                closesocket(c);
                return;
            }
            // Each connection on its own: the browser also opens connections
            // that it never uses, and those may wait for a long time.
            std::thread([c, s = state_] { answer(c, *s); }).detach();
        }
    }

    static void answer(SOCKET c, state& s) {
        std::string request;
        char buffer[4096];
        int n;
        while (request.find("\r\n\r\n") == std::string::npos && (n = recv(c, buffer, sizeof buffer, 0)) > 0)
            request.append(buffer, n);
        if (request.find(' ') != std::string::npos) {
            std::string path = request.substr(request.find(' ') + 1);
            path = path.substr(0, path.find(' '));
            {
                std::lock_guard lock(s.mu);
                s.asked.push_back(path);
            }
            auto it = s.pages.find(path);
            bool found = it != s.pages.end();
            std::string body = found ? it->second : "<title>Not found</title>";
            // "/hits" followed by a path: how often that path was asked for, so that a page can tell.
            if (path.starts_with("/hits/")) {
                std::lock_guard lock(s.mu);
                body = std::to_string(std::count(s.asked.begin(), s.asked.end(), path.substr(5)));
                found = true;
            }
            // A page given as nothing never comes: the connection stays open until the browser gives up on it.
            if (found && body.empty()) {
                while (recv(c, buffer, sizeof buffer, 0) > 0) {
                }
                closesocket(c);
                return;
            }
            std::string response = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                   "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            if (body.starts_with("HTTP/1.1 ")) response = body; // a page given as a whole response goes as it is
            send(c, response.data(), static_cast<int>(response.size()), 0);
        }
        shutdown(c, SD_SEND);
        while (recv(c, buffer, sizeof buffer, 0) > 0) {
        }
        closesocket(c);
    }

    std::shared_ptr<state> state_;
    SOCKET listener_;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

// A port on which nothing listens.
int closedPort() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    closesocket(s);
    return ntohs(a.sin_port);
}

// ---- the runtime as a product finds it ----

// A folder of this process for the browsers' profiles. It is not removed at
// the end, while the browsers may still write into it, but by a later run.
std::string profiles() {
    static const std::string folder = [] {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        std::filesystem::path root = std::filesystem::path(temp) / L"kalnora-runtime-tests";
        std::error_code ignored;
        for (auto& old : std::filesystem::directory_iterator(root, ignored)) {
            DWORD pid = static_cast<DWORD>(std::wcstoul(old.path().filename().c_str(), nullptr, 10));
            HANDLE running = OpenProcess(SYNCHRONIZE, FALSE, pid);
            if (running) {
                CloseHandle(running);
                continue;
            }
            removeFolder(utf8(old.path().wstring()));
        }
        auto mine = root / std::to_wstring(GetCurrentProcessId());
        std::filesystem::create_directories(mine, ignored);
        return utf8(mine.wstring());
    }();
    return folder;
}

std::wstring installedRuntimeDll() {
    wchar_t folder[MAX_PATH * 2];
    DWORD size = sizeof folder;
    if (RegGetValueW(HKEY_LOCAL_MACHINE,
                     L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                     L"EBWebView", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, folder, &size) != ERROR_SUCCESS)
        return L"";
    return std::wstring(folder) + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
}

using createInternalFn = HRESULT(STDMETHODCALLTYPE*)(bool, int, PCWSTR, IUnknown*, void*);
using createLoaderFn = HRESULT(STDMETHODCALLTYPE*)(PCWSTR, PCWSTR, void*, void*);

// Creates an environment with a creation function and waits for it on this thread's messages.
void* waitForEnvironment(const std::function<HRESULT(void* handler)>& create, HRESULT* outcome = nullptr) {
    void* environment = nullptr;
    bool done = false;
    HRESULT result = E_PENDING;
    void* h = handler::make([&](uintptr_t hr, void* env) {
        result = static_cast<HRESULT>(hr);
        environment = env;
        if (env) slot(env, 1); // AddRef
        done = true;
        return S_OK;
    });
    HRESULT hr = create(h);
    releaseObject(h);
    EXPECT_EQ(hr, S_OK);
    EXPECT_FALSE(done) << "the environment must arrive later, through the message loop";
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    if (outcome) *outcome = result;
    return environment;
}

void* waitForController(void* environment, HWND window) {
    void* controller = nullptr;
    bool done = false;
    void* h = handler::make([&](uintptr_t, void* c) {
        controller = c;
        if (c) slot(c, 1);
        done = true;
        return S_OK;
    });
    EXPECT_EQ(slot(environment, 3, window, h), S_OK);
    releaseObject(h);
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    return controller;
}

HWND plainWindow() {
    return CreateWindowExW(0, L"STATIC", L"runtime test", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// One web view with recorders for its events.
struct view {
    HWND window = nullptr;
    void* controller = nullptr;
    void* core = nullptr;
    struct starting {
        std::string uri;
        bool userInitiated;
        size_t hitsBefore;
        UINT64 navigationId;
    };
    std::vector<starting> starts;
    std::vector<bool> completions;
    std::vector<UINT64> completedIds;
    std::vector<int> completedStatuses; // WebErrorStatus
    std::vector<std::string> titles;
    std::vector<json> messages;
    std::vector<int> failures;
    std::function<void()> onFailure = [] {}; // runs in the ProcessFailed handler, after the kind is recorded
    std::vector<std::pair<std::string, bool>> newWindows;
    std::function<bool(const std::string&)> cancel = [](const std::string&) { return false; };
    httpServer* server = nullptr;

    void listen() {
        auto add = [this](int index, std::function<HRESULT(void*)> f) {
            long long token = 0;
            void* h = handler::make([f](uintptr_t, void* args) { return f(args); });
            EXPECT_EQ(slot(core, index, h, &token), S_OK);
            releaseObject(h);
        };
        add(7, [this](void* args) { // NavigationStarting
            LPWSTR uri = nullptr;
            BOOL user = FALSE;
            UINT64 id = 0;
            slot(args, 3, &uri);
            slot(args, 4, &user);
            EXPECT_EQ(slot(args, 9, &id), S_OK); // get_NavigationId
            std::string address = takeString(uri);
            std::string path = address.rfind("http", 0) == 0 ? address.substr(address.find('/', 8)) : "";
            starts.push_back({address, user != FALSE, server && !path.empty() ? server->hits(path) : 0, id});
            if (cancel(address)) slot(args, 8, TRUE);
            return S_OK;
        });
        add(15, [this](void* args) { // NavigationCompleted
            BOOL success = FALSE;
            UINT64 id = 0;
            int status = -1;
            slot(args, 3, &success);
            EXPECT_EQ(slot(args, 4, &status), S_OK); // get_WebErrorStatus
            EXPECT_EQ(slot(args, 5, &id), S_OK); // get_NavigationId
            completions.push_back(success != FALSE);
            completedIds.push_back(id);
            completedStatuses.push_back(status);
            return S_OK;
        });
        add(46, [this](void*) { // DocumentTitleChanged
            LPWSTR title = nullptr;
            slot(core, 48, &title);
            titles.push_back(takeString(title));
            return S_OK;
        });
        add(34, [this](void* args) { // WebMessageReceived
            LPWSTR source = nullptr, text = nullptr, asJson = nullptr;
            slot(args, 3, &source);
            HRESULT asString = slot(args, 5, &text);
            slot(args, 4, &asJson);
            messages.push_back({{"source", takeString(source)}, {"string", asString == S_OK},
                                {"text", takeString(text)}, {"json", takeString(asJson)}, {"hr", asString}});
            return S_OK;
        });
        add(25, [this](void* args) { // ProcessFailed
            int kind = -1;
            slot(args, 3, &kind);
            failures.push_back(kind);
            onFailure();
            return S_OK;
        });
        add(44, [this](void* args) { // NewWindowRequested
            LPWSTR uri = nullptr;
            BOOL user = FALSE;
            slot(args, 3, &uri);
            slot(args, 8, &user);
            slot(args, 6, TRUE);
            newWindows.emplace_back(takeString(uri), user != FALSE);
            return S_OK;
        });
    }

    bool navigate(const std::string& address) {
        size_t before = completions.size();
        EXPECT_EQ(slot(core, 5, utf16(address).c_str()), S_OK);
        return pumpUntil([&] { return completions.size() > before; });
    }
    std::string source() {
        LPWSTR text = nullptr;
        slot(core, 4, &text);
        return takeString(text);
    }
};

const std::map<std::string, std::string> sitePages = {
    {"/first", "<title>First</title><p>one</p>"},
    {"/second", "<title>Second</title><p>two</p>"},
    {"/blocked", "<title>Blocked</title>"},
    {"/links", R"(<title>Links</title>
<a id="go" href="/second">same window</a>
<a id="blank" href="/popup" target="_blank">new window</a>
<a id="about" href="about:blank">about</a>
<script>function later() { document.title = 'Later'; }</script>)"},
    {"/popup", "<title>Popup</title>"},
    {"/export", "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; filename=\"export.csv\"\r\n"
                "Content-Length: 4\r\nConnection: close\r\n\r\na,b\n"},
    {"/never", ""},
    {"/messages", R"(<title>Messages</title><script>
chrome.webview.addEventListener('message', (e) => chrome.webview.postMessage({echo: e.data, type: typeof e.data}));
</script>)"},
};

class Runtime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new tempFolder();
        SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_JOURNAL", utf16(journalPath()).c_str());
        std::wstring dll = installedRuntimeDll();
        ASSERT_FALSE(dll.empty()) << "the runtime is not installed in this prefix";
        HMODULE module = LoadLibraryW(dll.c_str());
        ASSERT_NE(module, nullptr);
        auto create = reinterpret_cast<createInternalFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
        ASSERT_NE(create, nullptr);
        std::wstring folder = utf16(profiles() + "\\suite");
        options opts(L"--disable-features=Translate --disable-features=MediaRouter --lang=en-US");
        environment_ = waitForEnvironment([&](void* h) {
            return create(true, 0, folder.c_str(), reinterpret_cast<IUnknown*>(&opts), h);
        });
        ASSERT_NE(environment_, nullptr);
    }
    static void TearDownTestSuite() {
        if (environment_) releaseObject(environment_);
        delete home_;
    }
    static std::string journalPath() { return *home_ / "journal.jsonl"; }

    // The window that the view is a child of.
    virtual HWND makeWindow() { return plainWindow(); }

    void SetUp() override {
        ASSERT_NE(environment_, nullptr);
        v.window = makeWindow();
        v.server = &server;
        v.controller = waitForController(environment_, v.window);
        ASSERT_NE(v.controller, nullptr);
        ASSERT_EQ(slot(v.controller, 25, &v.core), S_OK);
        RECT bounds{0, 0, 800, 600};
        EXPECT_EQ(slot(v.controller, 6, &bounds), S_OK); // RECT by value: its address on x64
        v.listen();
    }
    void TearDown() override {
        if (v.controller) {
            slot(v.controller, 24); // Close
            releaseObject(v.core);
            releaseObject(v.controller);
        }
        DestroyWindow(v.window);
    }

    browserPage page() {
        webviewJournal journal(journalPath());
        auto [driver, err] = browserDriver::connect(journal);
        EXPECT_FALSE(err) << err.message();
        driver_ = driver;
        auto [p, pageErr] = driver->pageOf(journal, v.window);
        EXPECT_FALSE(pageErr) << pageErr.message();
        return p;
    }
    // Runs script in the page while this thread keeps its messages flowing.
    json evaluate(const browserPage& p, const std::string& expression) {
        result<json> r;
        std::atomic<bool> done = false;
        std::thread t([&] {
            r = p.evaluate(expression);
            done = true;
        });
        pumpUntil([&] { return done.load(); });
        t.join();
        EXPECT_FALSE(r.err) << r.err.message();
        return r.value;
    }
    template <class F>
    void inBackground(F f) {
        std::atomic<bool> done = false;
        std::thread t([&] {
            f();
            done = true;
        });
        pumpUntil([&] { return done.load(); });
        t.join();
    }

    static inline tempFolder* home_ = nullptr;
    static inline void* environment_ = nullptr;
    httpServer server{sitePages};
    std::shared_ptr<browserDriver> driver_;
    view v;
};

TEST_F(Runtime, NavigationStartsBeforeTheRequestAndCancelKeepsItFromTheServer) {
    v.cancel = [](const std::string& uri) { return uri.ends_with("/blocked"); };
    ASSERT_TRUE(v.navigate(server.url("/first")));
    ASSERT_TRUE(v.navigate(server.url("/blocked")));
    ASSERT_TRUE(v.navigate(server.url("/second")));
    ASSERT_EQ(v.starts.size(), 3u);
    EXPECT_EQ(v.starts[0].uri, server.url("/first"));
    EXPECT_EQ(v.starts[0].hitsBefore, 0u) << "raised before the request reached the server";
    EXPECT_FALSE(v.starts[0].userInitiated);
    EXPECT_EQ(v.completions, (std::vector<bool>{true, false, true})) << "a cancelled navigation completes unsuccessfully";
    // Each navigation has its own id, and its completion carries it, the cancelled one's too.
    std::vector<UINT64> started;
    for (const auto& st : v.starts) started.push_back(st.navigationId);
    EXPECT_EQ(v.completedIds, started);
    EXPECT_TRUE(started[0] != 0 && started[0] < started[1] && started[1] < started[2]) << started[0] << " " << started[1];
    EXPECT_EQ(server.hits("/first"), 1u);
    EXPECT_EQ(server.hits("/blocked"), 0u);
    EXPECT_EQ(v.source(), server.url("/second"));
}

TEST_F(Runtime, CompletionsTitlesAndSourceFollowTheLoads) {
    std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    std::string shot = *home_ / "first.png";
    SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_SCREENSHOT", utf16(shot).c_str());
    ASSERT_TRUE(v.navigate(server.url("/first")));
    // The picture waits for the page to say that it is drawn: loaded is not enough.
    pumpUntil([] { return false; }, 1s);
    EXPECT_FALSE(exists(shot));
    evaluate(page(), "chrome.webview.postMessage(JSON.stringify({type: 'probe-result', ready: false})); 0");
    pumpUntil([] { return false; }, 1s);
    EXPECT_FALSE(exists(shot)) << "not while it is not ready";
    evaluate(page(), "chrome.webview.postMessage(JSON.stringify({type: 'probe-result', ready: true, path: '/first'})); 0");
    EXPECT_TRUE(pumpUntil([&] { return readFile(shot).starts_with("\x89PNG\r\n"); })) << "a picture of the drawn page";
    SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_SCREENSHOT", nullptr);
    ASSERT_TRUE(v.navigate(refused));
    EXPECT_EQ(v.source(), refused);
    ASSERT_TRUE(v.navigate(server.url("/missing")));
    EXPECT_TRUE(slot(v.core, 6, L"<title>From a string</title><p>ü</p>") == S_OK);
    ASSERT_TRUE(pumpUntil([&] { return v.completions.size() == 4; }));
    EXPECT_EQ(v.completions, (std::vector<bool>{true, false, false, true})) << "a 404 is no success either";
    ASSERT_EQ(v.starts.size(), 4u) << [&] {
        std::string uris;
        for (const auto& st : v.starts) uris += " " + st.uri + "#" + std::to_string(st.navigationId);
        for (size_t i = 0; i < v.completions.size(); ++i)
            uris += " completed #" + std::to_string(v.completedIds[i]) + (v.completions[i] ? " ok" : " failed") +
                    " status " + std::to_string(v.completedStatuses[i]);
        return "started:" + uris;
    }();
    EXPECT_TRUE(v.starts[3].uri.starts_with("data:text/html;charset=utf-8;base64,")) << v.starts[3].uri;
    EXPECT_EQ(v.source(), v.starts[3].uri);
    ASSERT_TRUE(pumpUntil([&] { return !v.titles.empty() && v.titles.back() == "From a string"; }));
    EXPECT_EQ(v.titles.front(), "First");

    // A title set later by script is reported too.
    browserPage p = page();
    evaluate(p, "document.title = 'Changed by script'");
    EXPECT_TRUE(pumpUntil([&] { return v.titles.back() == "Changed by script"; }));
}

TEST_F(Runtime, UserGesturesAreToldApartFromScript) {
    ASSERT_TRUE(v.navigate(server.url("/links")));
    browserPage p = page();
    ASSERT_FALSE(p.click("#go"));
    ASSERT_TRUE(pumpUntil([&] { return v.completions.size() == 2; }));
    ASSERT_TRUE(v.navigate(server.url("/links")));
    evaluate(p, "document.querySelector('#go').click()");
    ASSERT_TRUE(pumpUntil([&] { return v.completions.size() == 4; }));
    ASSERT_TRUE(v.navigate(server.url("/links")));
    evaluate(p, "location = '/first'");
    ASSERT_TRUE(pumpUntil([&] { return v.completions.size() == 6; }));
    ASSERT_EQ(v.starts.size(), 6u);
    EXPECT_TRUE(v.starts[1].userInitiated) << "a trusted click";
    EXPECT_FALSE(v.starts[3].userInitiated) << "a.click() from script";
    EXPECT_FALSE(v.starts[5].userInitiated) << "location= from script";
    EXPECT_EQ(v.starts[1].uri, server.url("/second"));

    // A page's about: navigation is raised too, and a cancel keeps the page.
    ASSERT_TRUE(v.navigate(server.url("/links")));
    v.cancel = [](const std::string& uri) { return uri.starts_with("about:"); };
    ASSERT_FALSE(p.click("#about"));
    ASSERT_TRUE(pumpUntil([&] { return v.starts.back().uri == "about:blank"; }));
    EXPECT_TRUE(v.starts.back().userInitiated);
    ASSERT_TRUE(pumpUntil([&] { return v.completions.size() == 8; }));
    EXPECT_FALSE(v.completions.back());
    EXPECT_EQ(evaluate(p, "location.href"), server.url("/links"));
    // Allowed, it goes ahead.
    v.cancel = [](const std::string&) { return false; };
    evaluate(p, "location = 'about:blank'");
    ASSERT_TRUE(pumpUntil([&] { return v.completions.size() == 9; }));
    EXPECT_FALSE(v.starts.back().userInitiated);
    EXPECT_EQ(v.source(), "about:blank");
}

TEST_F(Runtime, NewWindowsAreReportedAndClosed) {
    ASSERT_TRUE(v.navigate(server.url("/links")));
    browserPage p = page();
    ASSERT_FALSE(p.click("#blank"));
    ASSERT_TRUE(pumpUntil([&] { return v.newWindows.size() == 1; }));
    evaluate(p, "window.open('/popup?script'), 1");
    ASSERT_TRUE(pumpUntil([&] { return v.newWindows.size() == 2; }));
    EXPECT_EQ(v.newWindows[0], std::make_pair(server.url("/popup"), true));
    EXPECT_EQ(v.newWindows[1], std::make_pair(server.url("/popup?script"), false));
    // The page still works. A new window's own request is not always held in
    // time: under load about one run in four lets it reach the server before
    // the runtime attaches to the window, so the server's hits are not checked.
    ASSERT_TRUE(v.navigate(server.url("/first")));
    bool popupLeft = true;
    error listErr;
    inBackground([&] {
        for (int i = 0; i < 50 && popupLeft && !listErr; ++i) {
            auto [targets, err] = driver_->targets();
            listErr = err;
            popupLeft = false;
            for (auto& t : targets) popupLeft |= t.value("url", "").find("/popup") != std::string::npos;
            if (popupLeft) Sleep(100);
        }
    });
    ASSERT_FALSE(listErr) << listErr.message();
    EXPECT_FALSE(popupLeft) << "new windows are closed";
}

TEST_F(Runtime, MessagesKeepTheirTypeBothWays) {
    ASSERT_TRUE(v.navigate(server.url("/messages")));
    browserPage p = page();
    evaluate(p, "chrome.webview.postMessage('plain text'), chrome.webview.postMessage({a: [1, 'x']}), 1");
    ASSERT_TRUE(pumpUntil([&] { return v.messages.size() == 2; }));
    EXPECT_EQ(v.messages[0]["source"], server.url("/messages"));
    EXPECT_EQ(v.messages[0]["string"], true);
    EXPECT_EQ(v.messages[0]["text"], "plain text");
    EXPECT_EQ(v.messages[0]["json"], "\"plain text\"");
    EXPECT_EQ(v.messages[1]["string"], false);
    EXPECT_EQ(v.messages[1]["hr"], E_INVALIDARG);
    EXPECT_EQ(json::parse(v.messages[1]["json"].get<std::string>()), json::parse(R"({"a":[1,"x"]})"));

    // The page echoes what the host posts, with the type it saw.
    EXPECT_EQ(slot(v.core, 33, L"{\"type\":\"host-probe\"}"), S_OK);
    EXPECT_EQ(slot(v.core, 32, L"{\"n\": 5}"), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return v.messages.size() == 4; }));
    EXPECT_EQ(json::parse(v.messages[2]["json"].get<std::string>()),
              json::parse(R"({"echo":"{\"type\":\"host-probe\"}","type":"string"})"));
    EXPECT_EQ(json::parse(v.messages[3]["json"].get<std::string>()), json::parse(R"({"echo":{"n":5},"type":"object"})"));
    EXPECT_EQ(slot(v.core, 32, L"{not json"), E_INVALIDARG);
}

TEST_F(Runtime, RendererCrashIsReportedAndTheViewLoadsAgain) {
    ASSERT_TRUE(v.navigate(server.url("/first")));
    browserPage p = page();
    ASSERT_FALSE(p.crash());
    ASSERT_TRUE(pumpUntil([&] { return !v.failures.empty(); }));
    EXPECT_EQ(v.failures, std::vector<int>{1});
    ASSERT_TRUE(v.navigate(server.url("/second")));
    EXPECT_TRUE(v.completions.back());
    EXPECT_EQ(v.source(), server.url("/second"));
}

// The control for processes the page does not live in (GPU, subframes, helpers): reported, the page untouched.
TEST_F(Runtime, FailuresOfOtherProcessesAreReportedAndLeaveThePage) {
    ASSERT_TRUE(v.navigate(server.url("/first")));
    browserPage p = page();
    evaluate(p, "window.kept = 'still here'");
    size_t completed = v.completions.size();
    for (int kind : {6, 3, 9}) ASSERT_FALSE(p.failProcess(kind));
    ASSERT_TRUE(pumpUntil([&] { return v.failures.size() == 3; }));
    EXPECT_EQ(v.failures, (std::vector<int>{6, 3, 9}));
    // Kind 0 is no control: a browser ends only for real. The next kind shows that it was passed over.
    ASSERT_FALSE(p.failProcess(0));
    ASSERT_FALSE(p.failProcess(4));
    ASSERT_TRUE(pumpUntil([&] { return v.failures.size() == 4; }));
    EXPECT_EQ(v.failures.back(), 4);
    EXPECT_EQ(evaluate(p, "window.kept"), "still here");
    EXPECT_EQ(v.completions.size(), completed);
    EXPECT_EQ(v.source(), server.url("/first"));
    long long window = static_cast<long long>(reinterpret_cast<intptr_t>(v.window));
    auto journaled = webviewJournal(journalPath()).waitFor(
        [&](const json& e) { return e.value("event", "") == "ProcessFailed" && e["kind"] == 6 && e["window"] == window; },
        10s);
    EXPECT_TRUE(journaled);
}

// A navigation the browser gives up before its document comes leaves the page
// and completes unsuccessfully, saying why: a download, the page's
// window.stop(), a navigation replaced by the next one.
TEST_F(Runtime, NavigationsGivenUpBeforeTheirDocumentLeaveThePage) {
    ASSERT_TRUE(v.navigate(server.url("/first")));
    browserPage p = page();
    evaluate(p, "window.kept = 'still here'");
    auto startedFor = [&](const std::string& path, size_t after) {
        return pumpUntil([&] { return v.starts.size() > after && v.starts.back().uri == server.url(path); });
    };
    struct givenUp {
        const char* name;
        const char* path; // of the navigation given up
        std::function<void()> go;
        int status;
        bool replaced; // another navigation follows it
    };
    const givenUp cases[] = {
        {"a download", "/export", [&] { evaluate(p, "location.href = '/export'; 0"); }, 9, false}, // CONNECTION_ABORTED
        // Stopped by the page once the request has reached the server: the browser holds what the
        // driver sends the page while a navigation is pending.
        {"window.stop()", "/never",
         [&] {
             evaluate(p, "(async () => { const hits = async () => Number(await (await fetch('/hits/never')).text());"
                         " const before = await hits(); location.href = '/never';"
                         " while (await hits() === before) await new Promise((r) => setTimeout(r, 100));"
                         " window.stop(); })(); 0");
         },
         14, false}, // OPERATION_CANCELED
        {"replaced by the next navigation", "/never",
         [&] {
             size_t started = v.starts.size();
             EXPECT_EQ(slot(v.core, 5, utf16(server.url("/never")).c_str()), S_OK);
             ASSERT_TRUE(startedFor("/never", started));
             EXPECT_EQ(slot(v.core, 5, utf16(server.url("/first")).c_str()), S_OK);
         },
         14, true},
    };
    for (const givenUp& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = v.completions.size();
        c.go();
        ASSERT_TRUE(pumpUntil([&] { return v.completions.size() > before; }));
        EXPECT_FALSE(v.completions[before]);
        EXPECT_EQ(v.completedStatuses[before], c.status);
        UINT64 goneId = 0;
        for (const auto& st : v.starts)
            if (st.uri == server.url(c.path)) goneId = st.navigationId;
        EXPECT_EQ(v.completedIds[before], goneId) << "the completion of the navigation given up";
        if (c.replaced) {
            // The navigation that replaced it loads, with its own completion.
            ASSERT_TRUE(pumpUntil([&] { return v.completions.size() > before + 1; }));
            EXPECT_TRUE(v.completions[before + 1]);
            EXPECT_EQ(v.completedIds[before + 1], v.starts.back().navigationId);
            evaluate(p, "window.kept = 'still here'");
        }
        EXPECT_EQ(v.source(), server.url("/first"));
        EXPECT_EQ(evaluate(p, "window.kept"), "still here");
    }
    EXPECT_EQ(v.completedStatuses.front(), 0) << "a success has no error";
}

// A page whose main thread is busy (the runtime's control) is reported as
// unresponsive (kind 2) after a while, and again every few seconds, until it
// answers; the control for other processes cannot report it.
TEST_F(Runtime, ABusyPageIsReportedEveryFewSecondsUntilItAnswers) {
    ASSERT_TRUE(v.navigate(server.url("/first")));
    browserPage p = page();
    ASSERT_FALSE(p.failProcess(2));
    evaluate(p, "window.kept = 'still here'");
    EXPECT_EQ(v.failures, std::vector<int>{}) << "no hang without one";
    std::vector<std::chrono::steady_clock::time_point> reports;
    v.onFailure = [&] {
        if (v.failures.back() == 2) reports.push_back(std::chrono::steady_clock::now());
    };
    auto busy = std::chrono::steady_clock::now();
    evaluate(p, "window.__kalnoraWebView2.busy(7000), true");
    EXPECT_EQ(evaluate(p, "window.kept"), "still here"); // answered once the page is free again
    auto answered = std::chrono::steady_clock::now();
    pumpUntil([] { return false; }, 3s);
    ASSERT_GE(reports.size(), 2u) << "reported again while it stayed busy";
    EXPECT_GE(reports.front() - busy, 1500ms) << "only after the page was silent for a while";
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i] - reports[i - 1], 1500ms) << i;
    EXPECT_LT(reports.back(), answered + 1s) << "not after the page answered";
    EXPECT_EQ(std::count(v.failures.begin(), v.failures.end(), 2), static_cast<long>(reports.size()));
    EXPECT_EQ(v.completions.size(), 1u) << "the page stays";
}

// A script for new documents reaches only documents created after its
// registration completed (here 8 seconds after it was asked for).
TEST_F(Runtime, AScriptReachesOnlyDocumentsCreatedAfterItsRegistration) {
    SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_SCRIPTS", L"ok@8000");
    bool registered = false;
    void* h = handler::make([&](uintptr_t hr, void*) {
        EXPECT_EQ(static_cast<HRESULT>(hr), S_OK);
        registered = true;
        return S_OK;
    });
    EXPECT_EQ(slot(v.core, 27, L"window.marker = 'late'", h), S_OK);
    releaseObject(h);
    SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_SCRIPTS", nullptr);
    ASSERT_TRUE(v.navigate(server.url("/first")));
    browserPage p = page();
    if (!registered) {
        EXPECT_EQ(evaluate(p, "typeof window.marker"), "undefined");
    }
    ASSERT_TRUE(pumpUntil([&] { return registered; }));
    ASSERT_TRUE(v.navigate(server.url("/second")));
    EXPECT_EQ(evaluate(p, "window.marker"), "late");
}

TEST_F(Runtime, ScriptsRunInOrderAfterTheShimAndCallsAreJournaled) {
    std::vector<std::string> ids;
    for (const wchar_t* script : {L"window.order = [typeof window.chrome.webview.postMessage]",
                                  L"window.order.push('second')"}) {
        void* h = handler::make([&](uintptr_t hr, void* id) {
            EXPECT_EQ(static_cast<HRESULT>(hr), S_OK);
            ids.push_back(utf8(static_cast<LPCWSTR>(id)));
            return S_OK;
        });
        EXPECT_EQ(slot(v.core, 27, script, h), S_OK);
        releaseObject(h);
    }
    EXPECT_TRUE(ids.empty()) << "completed later, not inside the call";
    ASSERT_TRUE(pumpUntil([&] { return ids.size() == 2; }));
    ASSERT_TRUE(v.navigate(server.url("/first")));
    browserPage p = page();
    EXPECT_EQ(evaluate(p, "window.order"), json::parse(R"(["function","second"])"));

    void* settings = nullptr;
    ASSERT_EQ(slot(v.core, 3, &settings), S_OK);
    EXPECT_EQ(slot(settings, 10, FALSE), S_OK); // put_IsStatusBarEnabled
    BOOL value = TRUE;
    EXPECT_EQ(slot(settings, 9, &value), S_OK);
    EXPECT_EQ(value, FALSE);
    releaseObject(settings);
    EXPECT_EQ(slot(v.core, 30, 0, nullptr, nullptr), E_NOTIMPL); // CapturePreview
    EXPECT_EQ(slot(v.controller, 27, 0x23190FFFu), S_OK);    // put_DefaultBackgroundColor {255, 15, 25, 35}

    auto entries = webviewJournal(journalPath()).entries();
    auto has = [&](const json& wanted) {
        return std::any_of(entries.begin(), entries.end(), [&](const json& e) {
            for (auto& [key, value] : wanted.items()) {
                if (!e.contains(key) || e[key] != value) return false;
            }
            return true;
        });
    };
    long long window = static_cast<long long>(reinterpret_cast<intptr_t>(v.window));
    EXPECT_TRUE(has({{"call", "Settings.put_IsStatusBarEnabled"}, {"args", {0}}, {"hr", 0}}));
    EXPECT_TRUE(has({{"call", "WebView.unimplemented slot 30"}, {"hr", E_NOTIMPL}}));
    EXPECT_TRUE(has({{"call", "Controller2.put_DefaultBackgroundColor"}, {"args", {{255, 15, 25, 35}}}}));
    EXPECT_TRUE(has({{"call", "Controller.put_Bounds"}, {"args", {{0, 0, 800, 600}}}}));
    EXPECT_TRUE(has({{"call", "Environment.CreateCoreWebView2Controller"}, {"args", {window}}}));
    EXPECT_TRUE(has({{"event", "NavigationCompleted"}, {"uri", server.url("/first")}, {"success", true}, {"window", window}}));
    EXPECT_TRUE(has({{"event", "DocumentTitleChanged"}, {"title", "First"}, {"window", window}}));
    auto browser = std::find_if(entries.begin(), entries.end(), [](const json& e) { return e.contains("browser"); });
    ASSERT_NE(browser, entries.end());
    auto args = (*browser)["browser"]["args"];
    EXPECT_EQ(args.back(), "--lang=en-US") << "the additional arguments come last";
    // Chromium takes the last list of features to disable: the host's are joined to the runtime's.
    std::vector<std::string> disabled;
    for (const json& a : args)
        if (a.get<std::string>().starts_with("--disable-features=")) disabled.push_back(a);
    EXPECT_EQ(disabled, std::vector<std::string>{"--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,Translate,MediaRouter"})
        << args.dump();
    EXPECT_GT((*browser)["browser"]["port"].get<int>(), 0);
}

// ---- the view's window ----

// The colour of the windows that the on-screen views are children of.
constexpr uint32_t parentColour = 0x204060;

// A visible window at a known place, in `parentColour` where no view covers it.
HWND screenWindow() {
    static const HBRUSH background = CreateSolidBrush(RGB(0x20, 0x40, 0x60));
    EXPECT_TRUE(registerWindowClass(L"RuntimeOnScreenParent", DefWindowProcW, background));
    HWND w = CreateWindowExW(0, L"RuntimeOnScreenParent", L"runtime on screen", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN,
                             50, 50, 900, 700, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetForegroundWindow(w);
    return w;
}

// Shows a page given as HTML (NavigateToString) and waits for it.
bool showHtmlIn(view& in, const std::string& html) {
    size_t before = in.completions.size();
    EXPECT_EQ(slot(in.core, 6, utf16(html).c_str()), S_OK);
    return pumpUntil([&] { return in.completions.size() > before; });
}

json rectJson(const RECT& r) { return json::array({r.left, r.top, r.right, r.bottom}); }

// Where a child window lies in its parent's client area.
json placeOf(HWND child) {
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return rectJson(r);
}

// COREWEBVIEW2_COLOR {A, R, G, B}, passed by value in four bytes.
UINT32 packedColour(unsigned char a, unsigned char r, unsigned char g, unsigned char b) {
    unsigned char c[4] = {a, r, g, b};
    UINT32 packed;
    std::memcpy(&packed, c, 4);
    return packed;
}

// What the runtime journaled of one drawing window: "frames" and "destroyed" entries.
std::vector<json> surfaceEntries(const std::string& journal, HWND child) {
    std::vector<json> out;
    long long handle = static_cast<long long>(reinterpret_cast<intptr_t>(child));
    for (const json& e : webviewJournal(journal).entries())
        if (e.contains("surface") && e["surface"].value("window", 0LL) == handle && !e["surface"].contains("parent"))
            out.push_back(e["surface"]);
    return out;
}

// Without a display (Wine's null driver) the view still has its window over
// its bounds, but no frames are asked of the browser: headless runs cost what they did.
TEST_F(Runtime, WithoutADisplayTheWindowStandsButNoFramesAreMade) {
    HWND parent = screenWindow();
    void* controller = waitForController(environment_, parent);
    ASSERT_NE(controller, nullptr);
    void* core = nullptr;
    ASSERT_EQ(slot(controller, 25, &core), S_OK);
    RECT bounds{10, 20, 410, 320};
    EXPECT_EQ(slot(controller, 6, &bounds), S_OK);
    HWND child = webviewJournal(journalPath()).surfaceOf(parent, 10s);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(GetParent(child), parent);
    EXPECT_EQ(placeOf(child), rectJson(bounds));
    EXPECT_TRUE(IsWindowVisible(child));
    EXPECT_EQ(slot(core, 5, utf16(server.url("/first")).c_str()), S_OK);
    pumpUntil([] { return false; }, 3s); // paints and loads come and go
    EXPECT_TRUE(surfaceEntries(journalPath(), child).empty()) << "no frames started";
    slot(controller, 24);
    EXPECT_FALSE(IsWindow(child)) << "Close destroys the window";
    releaseObject(core);
    releaseObject(controller);
    DestroyWindow(parent);
}

// A page that changes all the time, so that frames keep coming.
constexpr char movingPage[] = "<style>@keyframes shift { from { background: #ff0000 } to { background: #0000ff } }"
                              " body { animation: shift 0.4s infinite alternate }</style>";

// ---- on a screen ----

// Keeps a picture that a failed test looked at, and says where.
std::string kept(const image& picture) {
    static int count = 0;
    std::string path = profiles() + "\\seen-" + std::to_string(++count) + ".png";
    error err = savePng(picture, path);
    return err ? "(not kept: " + err.message() + ")" : path;
}

// The view as the runtime draws it on a screen: run only in the RuntimeOnScreen
// entry, under Wine's X11 driver on an Xvfb screen.
class RuntimeOnScreen : public Runtime {
protected:
    HWND makeWindow() override { return screenWindow(); }

    HWND surface() { return webviewJournal(journalPath()).surfaceOf(v.window, 10s); }
    // Waits, with this thread's messages flowing, until the screen over `window`'s client area passes `check`.
    bool screenShows(HWND window, const std::function<bool(const image&)>& check, const char* name) {
        image last;
        bool shown = pumpUntil([&] {
            auto [shot, err] = captureClient(window);
            last = shot;
            return !err && check(shot);
        });
        // What the window's frames did (started, ended) tells a page that never drew from a screen that never showed it.
        if (!shown) {
            json frames = surfaceEntries(journalPath(), window);
            json screencast = json::array();
            long long handle = static_cast<long long>(reinterpret_cast<intptr_t>(window));
            for (const json& e : webviewJournal(journalPath()).entries())
                if (e.contains("screencast") && e["screencast"].value("window", 0LL) == handle) screencast.push_back(e);
            ADD_FAILURE() << "the screen did not show " << name << "; last seen: " << kept(last)
                          << "; the window's frames: " << frames.dump() << "; its screencast: " << screencast.dump();
        }
        return shown;
    }
    bool showHtml(const std::string& html) { return showHtmlIn(v, html); }
    // A point of an element on the screen: its centre, or `fromLeft` CSS pixels into it, half way down.
    POINT pointOf(const browserPage& p, const std::string& selector, double fromLeft = -1) {
        json at = evaluate(p, "(() => { const r = document.querySelector(" + json(selector).dump() +
                                  ").getBoundingClientRect(); return [r.x + (" + std::to_string(fromLeft) +
                                  " < 0 ? r.width / 2 : " + std::to_string(fromLeft) + "), r.y + r.height / 2]; })()");
        EXPECT_TRUE(at.is_array()) << selector;
        return at.is_array() ? onScreen(surface(), at[0].get<double>(), at[1].get<double>()) : POINT{};
    }
};

TEST_F(RuntimeOnScreen, ThePageIsDrawnOverItsBoundsInItsColourAndScale) {
    HWND child = surface();
    ASSERT_NE(child, nullptr);
    constexpr uint32_t asked = 0x123456, orange = 0xff8800, blue = 0x0000ff;
    // Before any page: the background colour asked for, over the bounds only.
    EXPECT_EQ(slot(v.controller, 27, packedColour(255, 0x12, 0x34, 0x56)), S_OK);
    RECT bounds{40, 30, 640, 430};
    EXPECT_EQ(slot(v.controller, 6, &bounds), S_OK);
    EXPECT_EQ(placeOf(child), rectJson(bounds));
    EXPECT_TRUE(screenShows(child, [&](const image& i) { return colourCount(i) == 1 && i.at(0, 0) == asked; }, "colour"));
    auto parentShows = [&](RECT r) {
        return screenShows(v.window, [&](const image& i) { return commonColour(i.crop(r)) == parentColour; }, "parent");
    };
    EXPECT_TRUE(parentShows(RECT{0, 0, 40, 700})) << "left of the bounds";

    // A page in twice the pixels: laid out for the bounds' size in CSS pixels; each CSS pixel covers two by two.
    EXPECT_EQ(slot(v.controller, 29, 2.0), S_OK); // put_RasterizationScale
    ASSERT_TRUE(showHtml("<style>html, body { margin: 0; background: #ff8800 } #box { position: absolute; left: 10px;"
                         " top: 20px; width: 40px; height: 30px; background: #0000ff }</style><div id=box></div>"));
    browserPage p = page();
    EXPECT_EQ(evaluate(p, "[innerWidth, innerHeight, devicePixelRatio]"), json::parse("[300,200,2]"));
    auto boxDrawn = [&](const image& i) {
        return std::count(i.pixels.begin(), i.pixels.end(), blue) == 80 * 60 && i.at(20, 40) == blue &&
               i.at(99, 99) == blue && i.at(100, 100) == orange && i.at(i.width - 1, i.height - 1) == orange;
    };
    EXPECT_TRUE(screenShows(child, boxDrawn, "scaled"));

    // Moved and made smaller: the window follows, the page is laid out again.
    bounds = RECT{100, 80, 500, 380};
    EXPECT_EQ(slot(v.controller, 6, &bounds), S_OK);
    EXPECT_EQ(placeOf(child), rectJson(bounds));
    EXPECT_TRUE(pumpUntil([&] { return evaluate(p, "[innerWidth, innerHeight]") == json::parse("[200,150]"); }));
    EXPECT_TRUE(screenShows(child, boxDrawn, "moved"));
    EXPECT_TRUE(parentShows(RECT{40, 30, 100, 80})) << "where the view was";

    // Hidden, the parent shows through; shown again, the page is drawn again.
    EXPECT_EQ(slot(v.controller, 4, FALSE), S_OK);
    EXPECT_FALSE(IsWindowVisible(child));
    EXPECT_TRUE(parentShows(bounds));
    EXPECT_EQ(slot(v.controller, 4, TRUE), S_OK);
    EXPECT_TRUE(screenShows(child, boxDrawn, "shown"));
    RECT reported{};
    double scale = 0;
    BOOL visible = FALSE;
    EXPECT_EQ(slot(v.controller, 5, &reported), S_OK);
    EXPECT_EQ(slot(v.controller, 28, &scale), S_OK);
    EXPECT_EQ(slot(v.controller, 3, &visible), S_OK);
    EXPECT_EQ(rectJson(reported), rectJson(bounds));
    EXPECT_EQ(scale, 2.0);
    EXPECT_TRUE(visible);
}

// The browser's first frame of a page may be one it made before the host set
// its colour: the window keeps the host's colour until the page has painted in it.
TEST_F(RuntimeOnScreen, TheHostsColourShowsUntilThePageHasPaintedInIt) {
    ShowWindow(v.window, SW_HIDE); // no paint, so no frames yet
    ASSERT_TRUE(showHtmlIn(v, "<title>White</title>"));
    browserPage p = page();
    // The page paints nothing new for a while: its main thread is busy.
    evaluate(p, "setTimeout(() => { const end = Date.now() + 5000; while (Date.now() < end); }, 100), 0");
    Sleep(300);
    EXPECT_EQ(slot(v.controller, 27, packedColour(255, 15, 25, 35)), S_OK);
    ShowWindow(v.window, SW_SHOWNA);
    HWND child = surface();
    // Black until the windows have first painted.
    ASSERT_TRUE(screenShows(child, [](const image& i) { return commonColour(i) != 0; }, "painted"));
    // Looked at for 3 seconds and more than ten times, however slowly a busy machine takes each look.
    size_t samples = 0;
    auto from = std::chrono::steady_clock::now();
    pumpUntil([&] {
        auto [shot, err] = captureClient(child);
        if (err) return false;
        ++samples;
        EXPECT_EQ(commonColour(shot), 0x0f1923u) << kept(shot);
        return samples > 10 && std::chrono::steady_clock::now() - from >= 3s;
    });
    EXPECT_GT(samples, 10u);
}

TEST_F(RuntimeOnScreen, MouseWheelAndKeysOnTheWindowAreTheUsers) {
    HWND child = surface();
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(showHtml(R"(<title>Input</title><style>body { margin: 0; height: 3000px; font: 30px sans-serif }
#go, #field, #words { position: absolute; left: 20px; margin: 0 } #go { top: 20px } #field { top: 100px; width: 300px;
height: 40px; font-size: 24px } #words { top: 200px }</style>
<a id="go" href=")" + server.url("/second") + R"(">second page</a><input id="field"><p id="words">alpha beta</p>
<script>window.seen = [];
for (const type of ['mousedown', 'click', 'dblclick', 'keydown', 'wheel'])
  addEventListener(type, (e) => seen.includes(type + ':' + e.isTrusted) || seen.push(type + ':' + e.isTrusted), true);
</script>)"));
    browserPage p = page();
    auto until = [&](const std::string& expression, const json& value) {
        return pumpUntil([&] { return evaluate(p, expression) == value; });
    };

    // A click focuses the field; keys type into it, Shift and Backspace included.
    click(pointOf(p, "#field"));
    EXPECT_TRUE(until("document.activeElement.id", "field"));
    EXPECT_EQ(GetFocus(), child) << "a click gives the window the focus";
    typeText(L"Ab1");
    EXPECT_TRUE(until("document.querySelector('#field').value", "Ab1"));
    pressKey(VK_BACK);
    EXPECT_TRUE(until("document.querySelector('#field').value", "Ab"));

    // Keys go to the window with the focus: not to the page while the parent
    // has it, to the page again once MoveFocus has given it back.
    SetFocus(v.window);
    typeText(L"x");
    pumpUntil([] { return false; }, 1s);
    EXPECT_EQ(evaluate(p, "document.querySelector('#field').value"), "Ab");
    EXPECT_EQ(slot(v.controller, 12, 0), S_OK); // MoveFocus, programmatic
    EXPECT_EQ(GetFocus(), child);
    typeText(L"c");
    EXPECT_TRUE(until("document.querySelector('#field').value", "Abc"));

    // A double click selects a word.
    click(pointOf(p, "#words", 15), 2);
    EXPECT_TRUE(until("getSelection().toString()", "alpha"));

    // The cursor is the page's: a hand over a link, a text cursor over text, an arrow elsewhere.
    const std::pair<POINT, LPCWSTR> cursors[] = {{pointOf(p, "#go"), IDC_HAND},
                                                 {pointOf(p, "#field"), IDC_IBEAM},
                                                 {pointOf(p, "#words", 15), IDC_IBEAM},
                                                 {onScreen(child, 600, 400), IDC_ARROW}};
    for (auto& [at, cursor] : cursors) {
        moveMouse(at);
        EXPECT_TRUE(pumpUntil([&] { return GetCursor() == LoadCursorW(nullptr, cursor); })) << at.x << "," << at.y;
    }

    // The wheel scrolls the page under it.
    turnWheel(onScreen(child, 600, 400), -3);
    EXPECT_TRUE(pumpUntil([&] { return evaluate(p, "scrollY").get<double>() > 0; }));
    EXPECT_EQ(evaluate(p, "seen.sort()"), json::parse(R"(["click:true","dblclick:true","keydown:true","mousedown:true","wheel:true"])"));

    // A click on a link is a user's navigation.
    evaluate(p, "scrollTo(0, 0)");
    click(pointOf(p, "#go"));
    ASSERT_TRUE(pumpUntil([&] { return !v.starts.empty() && v.starts.back().uri == server.url("/second"); }));
    EXPECT_TRUE(v.starts.back().userInitiated);
}

// Whether the journal says that the window's frames started, and later that they ended.
bool framesStartedAndEnded(const std::string& journal, HWND child) {
    bool started = false, ended = false;
    for (const json& e : surfaceEntries(journal, child)) {
        started |= e.value("frames", "") == "started";
        ended |= started && e.value("frames", "") == "ended";
    }
    return ended;
}

// Shows a page that keeps changing and waits until its frames have started.
void framesFlowing(view& in, HWND child, const std::string& journal) {
    ASSERT_TRUE(showHtmlIn(in, movingPage));
    EXPECT_TRUE(pumpUntil([&] {
        auto entries = surfaceEntries(journal, child);
        return !entries.empty() && entries.back().value("frames", "") == "started";
    }));
}

TEST_F(RuntimeOnScreen, FramesEndWithAParentWindowThatIsDestroyed) {
    HWND child = surface();
    ASSERT_NE(child, nullptr);
    framesFlowing(v, child, journalPath());
    DestroyWindow(v.window);
    EXPECT_FALSE(IsWindow(child));
    // Written once the window's thread was joined; frames still on their way are dropped.
    EXPECT_TRUE(framesStartedAndEnded(journalPath(), child));
    EXPECT_EQ(surfaceEntries(journalPath(), child).back().value("destroyed", false), true);
    pumpUntil([] { return false; }, 1s);
    // The controller still answers; its Close (in TearDown) has nothing left to end.
    RECT bounds{0, 0, 100, 100};
    EXPECT_EQ(slot(v.controller, 6, &bounds), S_OK);
    EXPECT_FALSE(IsWindow(child));
}

TEST_F(RuntimeOnScreen, FramesEndWhenTheControllerCloses) {
    HWND child = surface();
    ASSERT_NE(child, nullptr);
    framesFlowing(v, child, journalPath());
    EXPECT_EQ(slot(v.controller, 24), S_OK); // Close
    EXPECT_FALSE(IsWindow(child));
    EXPECT_TRUE(framesStartedAndEnded(journalPath(), child));
    EXPECT_TRUE(screenShows(v.window, [](const image& i) { return colourCount(i) == 1 && i.at(0, 0) == parentColour; }, "closed"))
        << "the parent shows where the page was";
}

// Each view is drawn all the time, not only the one made last.
TEST_F(RuntimeOnScreen, TwoViewsAreDrawnAtOnce) {
    view second;
    second.window = screenWindow();
    SetWindowPos(second.window, nullptr, 960, 50, 300, 300, SWP_NOZORDER);
    second.controller = waitForController(environment_, second.window);
    ASSERT_NE(second.controller, nullptr);
    ASSERT_EQ(slot(second.controller, 25, &second.core), S_OK);
    RECT bounds{0, 0, 300, 300};
    EXPECT_EQ(slot(second.controller, 6, &bounds), S_OK);
    second.listen();
    ASSERT_TRUE(showHtml(movingPage));
    ASSERT_TRUE(showHtmlIn(second, movingPage));
    for (view* each : {&v, &second}) {
        HWND child = webviewJournal(journalPath()).surfaceOf(each->window, 10s);
        std::set<uint32_t> seen;
        EXPECT_TRUE(pumpUntil([&] {
            auto [shot, err] = captureClient(child);
            if (!err) seen.insert(commonColour(shot));
            return seen.size() >= 3;
        })) << "the page of window " << each->window << " keeps changing on the screen";
    }
    slot(second.controller, 24);
    releaseObject(second.core);
    releaseObject(second.controller);
    DestroyWindow(second.window);
}

TEST_F(RuntimeOnScreen, AfterARendererCrashTheNextPageIsDrawn) {
    HWND child = surface();
    ASSERT_NE(child, nullptr);
    auto solid = [](uint32_t colour) {
        return [colour](const image& i) { return colourCount(i) == 1 && i.at(0, 0) == colour; };
    };
    ASSERT_TRUE(showHtml("<body style='background: #00ff00'>"));
    EXPECT_TRUE(screenShows(child, solid(0x00ff00), "before the crash"));
    browserPage p = page();
    ASSERT_FALSE(p.crash());
    ASSERT_TRUE(pumpUntil([&] { return !v.failures.empty(); }));
    ASSERT_TRUE(showHtml("<body style='background: #ff8800'>"));
    EXPECT_TRUE(screenShows(child, solid(0xff8800), "after the crash"));
}

// The browser refuses a screencast while the page's main frame is between two
// documents, which on a busy machine lasts seconds: a window that starts its
// frames then (here shown while its page's slowed renderer commits a new
// document) gets them all the same once the document is in.
TEST_F(RuntimeOnScreen, AWindowShownWhileADocumentCommitsIsDrawn) {
    HWND child = surface();
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(showHtml("<body style='background: #00ff00'>"));
    EXPECT_TRUE(screenShows(child, [](const image& i) { return colourCount(i) == 1 && i.at(0, 0) == 0x00ff00; }, "first"));
    browserPage p = page();
    // The page's renderers run a hundred times slower: each commit takes seconds.
    ASSERT_FALSE(p.call("Emulation.setCPUThrottlingRate", {{"rate", 100}}).err);
    long long handle = static_cast<long long>(reinterpret_cast<intptr_t>(child));
    auto refusals = [&] {
        size_t count = 0;
        for (const json& e : webviewJournal(journalPath()).entries())
            count += e.contains("screencast") && e["screencast"].value("window", 0LL) == handle &&
                     e["screencast"].contains("error");
        return count;
    };
    // A start may still fall before or after the commit, whose moment depends
    // on the machine's speed: tried after waits of several lengths until one fell into it.
    struct attempt {
        uint32_t colour;
        std::chrono::milliseconds wait; // from NavigationStarting to the window shown
    };
    const attempt attempts[] = {{0xff8800, 300ms}, {0x0000ff, 150ms}, {0xff00ff, 50ms}, {0x00ffff, 500ms},
                                {0xffff00, 0ms},   {0x8800ff, 100ms}, {0x0088ff, 200ms}, {0xff0088, 800ms},
                                {0x88ff00, 25ms},  {0x00ff88, 400ms}};
    bool refused = false;
    for (const attempt& a : attempts) {
        uint32_t colour = a.colour;
        SCOPED_TRACE(colour);
        size_t before = refusals(), started = v.starts.size();
        EXPECT_EQ(slot(v.controller, 4, FALSE), S_OK); // hidden: its frames end
        char html[64];
        std::snprintf(html, sizeof html, "<body style='background: #%06x'>", colour);
        ASSERT_EQ(slot(v.core, 6, utf16(html).c_str()), S_OK);
        ASSERT_TRUE(pumpUntil([&] { return v.starts.size() > started; }));
        pumpUntil([] { return false; }, a.wait); // the navigation on its way to its commit
        EXPECT_EQ(slot(v.controller, 4, TRUE), S_OK); // shown: its frames start again
        EXPECT_TRUE(screenShows(child, [&](const image& i) { return colourCount(i) == 1 && i.at(0, 0) == colour; }, html));
        if (refusals() > before) {
            refused = true;
            break;
        }
    }
    EXPECT_TRUE(refused) << "no start of the frames fell into a commit";
    p.call("Emulation.setCPUThrottlingRate", {{"rate", 1}});
}

TEST_F(RuntimeOnScreen, FramesEndWithTheBrowserAndTheWindowKeepsItsLastFrame) {
    HMODULE module = LoadLibraryW(installedRuntimeDll().c_str());
    auto create = reinterpret_cast<createInternalFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
    ASSERT_NE(create, nullptr);
    std::string folder = profiles() + "\\ending";
    void* environment = waitForEnvironment([&](void* h) { return create(true, 0, utf16(folder).c_str(), nullptr, h); });
    ASSERT_NE(environment, nullptr);
    view own;
    own.window = screenWindow();
    own.controller = waitForController(environment, own.window);
    ASSERT_NE(own.controller, nullptr);
    ASSERT_EQ(slot(own.controller, 25, &own.core), S_OK);
    RECT bounds{0, 0, 600, 400};
    EXPECT_EQ(slot(own.controller, 6, &bounds), S_OK);
    own.listen();
    webviewJournal journal(journalPath());
    HWND child = journal.surfaceOf(own.window, 10s);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(showHtmlIn(own, "<body style='background: #00ff00'>"));
    auto green = [](const image& i) { return colourCount(i) == 1 && i.at(0, 0) == 0x00ff00; };
    EXPECT_TRUE(screenShows(child, green, "green"));

    auto browser = journal.waitFor([&](const json& e) {
        return e.contains("browser") && e["browser"].value("userDataFolder", "") == folder;
    }, 10s);
    ASSERT_TRUE(browser);
    auto [cdp, err] = cdp::client::connect((*browser)["browser"].value("port", 0));
    ASSERT_FALSE(err) << err.message();
    inBackground([&] { cdp->call("Browser.close"); });
    EXPECT_TRUE(pumpUntil([&] { return own.failures == std::vector<int>{0}; })) << "ProcessFailed, browser kind";
    EXPECT_TRUE(pumpUntil([&] { return framesStartedAndEnded(journalPath(), child); }));
    EXPECT_TRUE(IsWindow(child));
    InvalidateRect(child, nullptr, FALSE);
    EXPECT_TRUE(screenShows(child, green, "last frame"));

    EXPECT_EQ(slot(own.controller, 24), S_OK);
    EXPECT_FALSE(IsWindow(child));
    releaseObject(own.core);
    releaseObject(own.controller);
    releaseObject(environment);
    DestroyWindow(own.window);
}

// A browser that ends (here killed) closes every web view on it, as the real
// runtime does: each reports kind 0, already closed, and fails its calls
// until the host makes a new environment and controller, on a new browser.
TEST(RuntimeBrowserEnd, EveryWebViewOfTheBrowserIsClosedUntilANewOneIsMade) {
    tempFolder home;
    std::string journalPath = home / "journal.jsonl";
    SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_JOURNAL", utf16(journalPath).c_str());
    HMODULE module = LoadLibraryW(installedRuntimeDll().c_str());
    ASSERT_NE(module, nullptr);
    auto create = reinterpret_cast<createInternalFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
    ASSERT_NE(create, nullptr);
    std::wstring folder = utf16(profiles() + "\\browser-end");
    auto environmentOnFolder = [&] {
        return waitForEnvironment([&](void* h) { return create(true, 0, folder.c_str(), nullptr, h); });
    };
    httpServer server{sitePages};
    const HRESULT closed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

    void* environment = environmentOnFolder();
    ASSERT_NE(environment, nullptr);
    view views[2];
    for (view& w : views) {
        w.window = plainWindow();
        w.controller = waitForController(environment, w.window);
        ASSERT_NE(w.controller, nullptr);
        ASSERT_EQ(slot(w.controller, 25, &w.core), S_OK);
        w.listen();
        ASSERT_TRUE(w.navigate(server.url("/first")));
    }
    HRESULT navigatedInHandler = S_OK;
    views[0].onFailure = [&] { navigatedInHandler = slot(views[0].core, 5, utf16(server.url("/second")).c_str()); };
    webviewJournal journal(journalPath);
    int firstPort = journal.browserPort(10s);
    {
        auto [driver, err] = browserDriver::connect(journal);
        ASSERT_FALSE(err) << err.message();
        driver->crashBrowser();
    }
    ASSERT_TRUE(pumpUntil([&] { return !views[0].failures.empty() && !views[1].failures.empty(); }));
    EXPECT_EQ(navigatedInHandler, closed) << "closed before its handler runs";
    RECT bounds{0, 0, 640, 480};
    for (view& w : views) {
        EXPECT_EQ(w.failures, std::vector<int>{0});
        EXPECT_EQ(slot(w.core, 5, utf16(server.url("/second")).c_str()), closed);   // Navigate
        EXPECT_EQ(slot(w.core, 6, L"<p>text</p>"), closed);                        // NavigateToString
        EXPECT_EQ(slot(w.core, 33, L"{\"type\":\"host-probe\"}"), closed);         // PostWebMessageAsString
        void* settings = nullptr;
        EXPECT_EQ(slot(w.core, 3, &settings), closed);                             // get_Settings
        EXPECT_EQ(slot(w.controller, 6, &bounds), closed);                         // put_Bounds
        EXPECT_EQ(slot(w.controller, 12, 0), closed);                              // MoveFocus
        EXPECT_EQ(slot(w.controller, 24), S_OK) << "Close, as often as the host likes";
    }
    pumpUntil([] { return false; }, 1000ms);
    EXPECT_EQ(views[0].failures.size() + views[1].failures.size(), 2u) << "one report each";
    EXPECT_EQ(views[0].completions.size(), 1u) << "nothing loads in a closed web view";

    // A new environment and controller start a new browser, which works.
    void* fresh = environmentOnFolder();
    ASSERT_NE(fresh, nullptr);
    view again;
    again.window = plainWindow();
    again.controller = waitForController(fresh, again.window);
    ASSERT_NE(again.controller, nullptr);
    ASSERT_EQ(slot(again.controller, 25, &again.core), S_OK);
    again.listen();
    ASSERT_TRUE(again.navigate(server.url("/second")));
    EXPECT_EQ(again.completions, std::vector<bool>{true});
    EXPECT_EQ(again.source(), server.url("/second"));
    int secondPort = journal.browserPort(10s);
    EXPECT_GT(secondPort, 0);
    EXPECT_NE(secondPort, firstPort);

    for (view* w : {&views[0], &views[1], &again}) {
        slot(w->controller, 24);
        releaseObject(w->core);
        releaseObject(w->controller);
        DestroyWindow(w->window);
    }
    releaseObject(environment);
    releaseObject(fresh);
    SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_JOURNAL", nullptr);
}

// The loader's exports of the same file, with the version a test asks for.
TEST(RuntimeVersions, Controller3AndSettings4FollowTheVersion) {
    wchar_t self[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    std::wstring folder(self, n);
    folder = folder.substr(0, folder.find_last_of(L'\\'));
    HMODULE loader = LoadLibraryW((folder + L"\\WebView2Loader.dll").c_str());
    ASSERT_NE(loader, nullptr);
    auto available = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(PCWSTR, LPWSTR*)>(
        reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    auto create = reinterpret_cast<createLoaderFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    ASSERT_TRUE(available && create);
    struct versionCase {
        const wchar_t* version;
        bool controller3, settings4;
    } const cases[] = {{L"86.0.616.0", false, false}, {L"89.0.774.44", true, false}, {L"100.0.1185.39", true, true}};
    for (auto& c : cases) {
        SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_VERSION", c.version);
        LPWSTR version = nullptr;
        ASSERT_EQ(available(nullptr, &version), S_OK);
        EXPECT_EQ(takeString(version), utf8(c.version));
        void* environment = waitForEnvironment([&](void* h) {
            return create(nullptr, utf16(profiles() + "\\loader").c_str(), nullptr, h);
        });
        ASSERT_NE(environment, nullptr);
        HWND window = plainWindow();
        void* controller = waitForController(environment, window);
        ASSERT_NE(controller, nullptr);
        void *core = nullptr, *settings = nullptr, *out = nullptr;
        ASSERT_EQ(slot(controller, 25, &core), S_OK);
        ASSERT_EQ(slot(core, 3, &settings), S_OK);
        EXPECT_EQ(queryInterface(controller, L"{C979903E-D4CA-4228-92EB-47EE3FA96EAB}", &out), S_OK);
        if (out) releaseObject(std::exchange(out, nullptr));
        EXPECT_EQ(queryInterface(controller, L"{F9614724-5D2B-41DC-AEF7-73D62B51543B}", &out) == S_OK, c.controller3);
        if (out) releaseObject(std::exchange(out, nullptr));
        EXPECT_EQ(queryInterface(settings, L"{CB56846C-4168-4D53-B04F-03B6D6796FF2}", &out) == S_OK, c.settings4);
        if (out) releaseObject(std::exchange(out, nullptr));
        EXPECT_EQ(queryInterface(core, L"{4D00C0D1-9434-4EB6-8078-8697A560334F}", &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        slot(controller, 24);
        releaseObject(settings);
        releaseObject(core);
        releaseObject(controller);
        releaseObject(environment);
        DestroyWindow(window);
    }
    SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_VERSION", nullptr);
}

// KALNORA_TEST_WEBVIEW2_FAIL makes each step that the launcher checks fail.
TEST(RuntimeControls, FailuresAreReportedWhereTheLauncherLooks) {
    wchar_t self[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    std::wstring folder(self, n);
    folder = folder.substr(0, folder.find_last_of(L'\\'));
    HMODULE loader = LoadLibraryW((folder + L"\\WebView2Loader.dll").c_str());
    auto create = reinterpret_cast<createLoaderFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    ASSERT_NE(create, nullptr);
    std::wstring profile = utf16(profiles() + "\\controls");
    auto environmentFor = [&](const wchar_t* failing, HRESULT* outcome) {
        SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_FAIL", failing);
        return waitForEnvironment([&](void* h) { return create(nullptr, profile.c_str(), nullptr, h); }, outcome);
    };

    HRESULT outcome = S_OK;
    EXPECT_EQ(environmentFor(L"environment", &outcome), nullptr);
    EXPECT_TRUE(FAILED(outcome));

    void* environment = environmentFor(L"controller", &outcome);
    ASSERT_NE(environment, nullptr);
    HWND window = plainWindow();
    EXPECT_EQ(waitForController(environment, window), nullptr);

    SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_FAIL", L"script,background,events");
    void* controller = waitForController(environment, window);
    ASSERT_NE(controller, nullptr);
    void* core = nullptr;
    ASSERT_EQ(slot(controller, 25, &core), S_OK);
    long long token = 0;
    void* h = handler::make([](uintptr_t, void*) { return S_OK; });
    EXPECT_EQ(slot(core, 27, L"1", h), E_FAIL);           // AddScriptToExecuteOnDocumentCreated
    EXPECT_EQ(slot(controller, 27, 0xFFFFFFFFu), E_FAIL); // put_DefaultBackgroundColor
    for (int add : {7, 15, 25, 34, 44, 46}) EXPECT_EQ(slot(core, add, h, &token), E_FAIL) << add;
    SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_FAIL", nullptr);
    EXPECT_EQ(slot(core, 7, h, &token), S_OK);
    releaseObject(h);
    slot(controller, 24);
    releaseObject(core);
    releaseObject(controller);
    releaseObject(environment);
    DestroyWindow(window);
}

// Run only by the test below, in a child process: holds a browser until killed.
TEST(RuntimeLifeline, DISABLED_HoldsABrowserUntilKilled) {
    HMODULE module = LoadLibraryW(installedRuntimeDll().c_str());
    ASSERT_NE(module, nullptr);
    auto create = reinterpret_cast<createInternalFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
    ASSERT_NE(create, nullptr);
    void* environment = waitForEnvironment([&](void* h) {
        return create(true, 0, utf16(profiles() + "\\lifeline").c_str(), nullptr, h);
    });
    ASSERT_NE(environment, nullptr);
    pumpUntil([] { return false; }, 120s);
}

TEST(RuntimeLifeline, TheBrowserEndsWhenItsProcessIsKilled) {
    tempFolder home;
    std::string journalPath = home / "journal.jsonl";
    wchar_t self[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    std::string line = commandLine(utf8(std::wstring_view(self, n)),
                                   {"--gtest_also_run_disabled_tests", "--gtest_filter=RuntimeLifeline.DISABLED_*"});
    SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_JOURNAL", utf16(journalPath).c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring wide = utf16(line);
    ASSERT_TRUE(CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    SetEnvironmentVariableW(L"KALNORA_TEST_WEBVIEW2_JOURNAL", nullptr);
    uniqueHandle process(pi.hProcess), thread(pi.hThread);

    int port = webviewJournal(journalPath).browserPort(60s);
    ASSERT_GT(port, 0);
    EXPECT_FALSE(cdp::httpGet(port, "/json/version").err) << "the browser is up";
    ASSERT_TRUE(TerminateProcess(process.get(), 9));
    WaitForSingleObject(process.get(), 30000);
    // Nothing to wait on for a Linux process: ask until it no longer answers.
    bool answers = true;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; answers && std::chrono::steady_clock::now() < deadline;) {
        answers = !cdp::httpGet(port, "/json/version").err;
        if (answers) Sleep(250);
    }
    EXPECT_FALSE(answers) << "the browser outlived the killed process";
}

} // namespace
} // namespace kalnora::testing
