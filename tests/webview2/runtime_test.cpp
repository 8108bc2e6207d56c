// The stand-in WebView2 runtime as a product meets it: the installed DLL found
// through the registry, a plain window on this (UI) thread, a local HTTP server,
// and every interface called by its slot number.
#include "browser_driver.h"
#include "files.h"
#include "win32.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <objbase.h>
#include <winsock2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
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
        auto* h = new handler{table};
        h->invoke = std::move(f);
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
            std::string body = it == s.pages.end() ? "<title>Not found</title>" : it->second;
            std::string response = std::string(it == s.pages.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                                   "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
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
            slot(args, 3, &success);
            EXPECT_EQ(slot(args, 5, &id), S_OK); // get_NavigationId
            completions.push_back(success != FALSE);
            completedIds.push_back(id);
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
        options opts(L"--lang=en-US");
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

    void SetUp() override {
        ASSERT_NE(environment_, nullptr);
        v.window = plainWindow();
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
    ASSERT_EQ(v.starts.size(), 4u);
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
    EXPECT_GT((*browser)["browser"]["port"].get<int>(), 0);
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
