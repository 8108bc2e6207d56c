// The navigation policy's handler, called as the runtime calls it, with event
// arguments of the test's own: what it lets through, what it cancels and logs,
// and how the pages a web view shows follow its completed navigations.
#include "test_app.h"

#include <gtest/gtest.h>

#include <functional>

namespace kalnora {
namespace {

using namespace kalnora::testing;

// NavigationStarting's arguments: an address, a navigation id, whether the
// user's gesture started it (without one nothing is opened with the shell); records Cancel.
class startingArgs final : public wv2::ICoreWebView2NavigationStartingEventArgs {
public:
    startingArgs(std::string uri, UINT64 id, bool byUser = false) : uri_(std::move(uri)), id_(id), byUser_(byUser) {}
    bool cancelled = false;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        std::wstring text = utf16(uri_);
        *uri = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
        std::copy(text.c_str(), text.c_str() + text.size() + 1, *uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = byUser_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(wv2::ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        *cancel = cancelled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancelled = cancel != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        *id = id_;
        return S_OK;
    }

private:
    std::string uri_;
    UINT64 id_;
    bool byUser_;
};

// NewWindowRequested's arguments: an address and whether the user's gesture asked; records Handled.
class newWindowArgs final : public wv2::ICoreWebView2NewWindowRequestedEventArgs {
public:
    newWindowArgs(std::string uri, bool byUser) : uri_(std::move(uri)), byUser_(byUser) {}
    bool handled = false;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return runtimeText(uri_, uri); }
    HRESULT STDMETHODCALLTYPE put_NewWindow(wv2::ICoreWebView2*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NewWindow(wv2::ICoreWebView2**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        *value = handled ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = byUser_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(wv2::ICoreWebView2Deferral**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(wv2::ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }

private:
    std::string uri_;
    bool byUser_;
};

class NavigationHandler : public ::testing::Test {
protected:
    // Whether the handler let the navigation of `shown` to the address go ahead.
    bool allowed(const std::shared_ptr<webWindow>& asking, const std::string& address, UINT64 id = 1) {
        startingArgs args(address, id);
        EXPECT_EQ(a.onNavigationStarting(asking, &args), S_OK);
        return !args.cancelled;
    }
    size_t refusals(const std::string& scheme) const {
        std::string log = readFile(dir / "launcher.log"), line = " navigation refused: " + scheme + "\n";
        size_t found = 0;
        for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++found;
        return found;
    }

    tempFolder dir;
    app a{options{}, english, "test", logger(rotatingLog(dir / "launcher.log")), dir.path()};
    std::shared_ptr<webWindow> mainWindow{std::shared_ptr<void>(), &a.mainWindow}; // the application's own
    std::shared_ptr<webWindow> pageWindow = std::make_shared<webWindow>(); // it never asked for a splash
    embedding& main = a.mainWindow.web;
    embedding& other = pageWindow->web;
    const std::string splash = splashAddress(splashPage(english, false, "starting"));
    const std::string updating = splashAddress(splashPage(english, false, "updatingData"));
};

TEST_F(NavigationHandler, BeforeTheServerIsReadyAboutAndDataAddressesShow) {
    EXPECT_TRUE(allowed(mainWindow, "about:blank"));
    EXPECT_TRUE(allowed(pageWindow, "data:text/html,<p>anything"));
    EXPECT_FALSE(allowed(mainWindow, std::string(serverOrigin) + "/app")) << "the server's address is not the application's yet";
}

TEST_F(NavigationHandler, OnceTheServerIsReadyOnlyTheSplashAskedForShows) {
    a.server.origin = serverOrigin;
    EXPECT_TRUE(allowed(mainWindow, std::string(serverOrigin) + "/app"));
    EXPECT_FALSE(allowed(mainWindow, "about:blank"));
    EXPECT_FALSE(allowed(mainWindow, splash)) << "no splash was asked for";
    EXPECT_EQ(refusals("about"), 1u);
    EXPECT_EQ(refusals("data"), 1u);

    // Asked for before the server was ready, started after: it shows, once.
    main.expectSplash(splash);
    EXPECT_FALSE(allowed(mainWindow, "data:text/html,<p>another page")) << "only the address asked for";
    EXPECT_FALSE(allowed(pageWindow, splash)) << "only in the web view that asked";
    EXPECT_FALSE(allowed(nullptr, splash)) << "nor in one whose window is gone";
    EXPECT_TRUE(allowed(mainWindow, splash));
    EXPECT_FALSE(allowed(mainWindow, splash)) << "the exception ends once its navigation started";
    EXPECT_EQ(refusals("data"), 5u);

    // Two asked for: the later one starting ends both.
    main.expectSplash(splash);
    main.expectSplash(updating);
    EXPECT_TRUE(allowed(mainWindow, updating));
    EXPECT_FALSE(allowed(mainWindow, splash));

    // An engine that names a page shown from text "about:blank".
    main.expectSplash(splash);
    EXPECT_TRUE(allowed(mainWindow, "about:blank"));
    EXPECT_FALSE(allowed(mainWindow, "about:blank"));
}

TEST_F(NavigationHandler, AnApplicationPageEndsTheSplashException) {
    a.server.origin = serverOrigin;
    main.expectSplash(splash);
    // The application's page shows before the splash's navigation ever started.
    EXPECT_EQ(main.shownAfter(2, true, std::string(serverOrigin) + "/app", serverOrigin), std::string(serverOrigin) + "/app");
    EXPECT_FALSE(allowed(mainWindow, splash));
    EXPECT_FALSE(allowed(mainWindow, "about:blank"));
}

// A refused navigation completes unsuccessfully and leaves the page it would
// have replaced on screen; any other failed navigation leaves none.
TEST_F(NavigationHandler, RefusalsAreMatchedToTheirCompletionsByNavigationId) {
    a.server.origin = serverOrigin;
    const std::string shown = std::string(serverOrigin) + "/app/test/dirty";
    EXPECT_EQ(main.shownAfter(1, true, shown, serverOrigin), shown);
    EXPECT_FALSE(allowed(mainWindow, "https://example.com/report", 7));
    // Another navigation fails first (say one the refusal cut short): it is no refusal's.
    EXPECT_EQ(main.shownAfter(6, false, shown, serverOrigin), "");
    EXPECT_EQ(main.shownAfter(7, false, shown, serverOrigin), std::nullopt) << "the refusal's own completion";
    EXPECT_EQ(main.shownAfter(7, false, shown, serverOrigin), "") << "matched once";

    // In another web view, the same id is another navigation.
    EXPECT_FALSE(allowed(pageWindow, "file:///C:/Windows/notepad.exe", 8));
    EXPECT_EQ(main.shownAfter(8, false, shown, serverOrigin), "");
    EXPECT_EQ(other.shownAfter(8, false, "", serverOrigin), std::nullopt);
    EXPECT_EQ(refusals("file"), 1u);
}

// From an application page the engine starts no navigation for a "file:" link,
// so the handler is given one: refused whatever its letters, logged by its
// scheme alone.
TEST_F(NavigationHandler, AFileAddressIsRefusedAndOnlyItsSchemeLogged) {
    a.server.origin = serverOrigin;
    EXPECT_FALSE(allowed(mainWindow, "file:///C:/Windows/win.ini"));
    EXPECT_FALSE(allowed(pageWindow, "FILE://server/share/budget.sqlite"));
    EXPECT_EQ(refusals("file"), 1u);
    EXPECT_EQ(refusals("FILE"), 1u);
    std::string log = readFile(dir / "launcher.log");
    EXPECT_EQ(log.find("win.ini"), std::string::npos) << log;
    EXPECT_EQ(log.find("//server"), std::string::npos) << log;
}

// ---- handlers whose window goes while they run ----

// What the shell call of the test below does, and what it saw.
struct shellCall {
    std::function<void()> meanwhile; // runs inside the shell call
    std::vector<std::string> opened;
};
shellCall* theShellCall = nullptr;

// Stands in for the shell for one test: the addresses it is given are
// recorded, and `meanwhile` runs as the shell would run queued work while it
// pumps messages.
class shellStandIn {
public:
    explicit shellStandIn(shellCall& call) {
        theShellCall = &call;
        shellOpen = [](std::string_view address) {
            theShellCall->opened.emplace_back(address);
            if (theShellCall->meanwhile) theShellCall->meanwhile();
        };
    }
    ~shellStandIn() {
        shellOpen = original_;
        theShellCall = nullptr;
    }

private:
    void (*original_)(std::string_view) = shellOpen;
};

// A link the user clicked to another site is opened with the shell from
// inside the NavigationStarting handler; the shell may pump messages, and a
// task run there may close the page window (its close check's time limit, a
// quit). The window, which only `extras` held, lives until the handler has
// returned, and goes then.
TEST(HandlerLifetimes, APageWindowClosedDuringTheShellCallOutlivesItsNavigationHandler) {
    tempFolder dir;
    app& a = appWithWindows(dir);
    a.server.origin = serverOrigin;
    fakeWebView view;
    HWND page = addPageWindow(a, &view);
    std::weak_ptr<webWindow> watched = a.extras.back();

    shellCall call;
    bool heldThroughTheCall = false;
    call.meanwhile = [&] {
        a.closeWindow(*watched.lock()); // its WM_DESTROY takes it out of extras
        heldThroughTheCall = !watched.expired();
    };
    shellStandIn shell(call);
    startingArgs args("https://example.com/help", 7, true);
    EXPECT_EQ(a.onNavigationStarting(a.windowOf(page), &args), S_OK);

    EXPECT_EQ(call.opened, std::vector<std::string>{"https://example.com/help"});
    EXPECT_FALSE(IsWindow(page));
    EXPECT_TRUE(a.extras.empty());
    EXPECT_TRUE(heldThroughTheCall) << "the window was freed while its handler ran";
    EXPECT_TRUE(watched.expired()) << "nothing holds it once the handler has returned";
    EXPECT_TRUE(args.cancelled);
    EXPECT_NE(readFile(dir / "launcher.log").find(" navigation refused: https\n"), std::string::npos);
}

// A script's window.open (no user gesture) loads the page in the window that
// asked, once the queue runs; a window that is gone by then asks for nothing.
TEST(HandlerLifetimes, AScriptsWindowOpenFromAWindowThatIsGoneDoesNothing) {
    const std::string address = std::string(serverOrigin) + "/app/test/other";
    struct testCase {
        const char* name;
        bool fromPage;   // else the main window asks
        bool pageClosed; // the page window closed before the queue ran
    };
    const testCase cases[] = {
        {"the main window asks", false, false},
        {"a page window asks", true, false},
        {"a page window asks and closes", true, true},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        tempFolder dir;
        app& a = appWithWindows(dir);
        a.server.origin = serverOrigin;
        fakeWebView mainView, pageView;
        a.mainWindow.webview = comPtr<wv2::ICoreWebView2>::shared(&mainView);
        HWND page = addPageWindow(a, &pageView);

        newWindowArgs args(address, false);
        EXPECT_EQ(a.onNewWindow(c.fromPage ? page : a.mainWindow.hwnd, &args), S_OK);
        EXPECT_TRUE(args.handled);
        if (c.pageClosed) a.closeWindow(*a.extra(page));
        a.runQueue();

        std::vector<std::string> shown{address}, none;
        EXPECT_EQ(mainView.navigated, c.fromPage ? none : shown);
        EXPECT_EQ(pageView.navigated, c.fromPage && !c.pageClosed ? shown : none);
    }
}

// A web view shows nothing before its page script is registered: the splash
// and the application's first page wait for it, in the order they were asked
// for. A splash still waiting once the server's address is known and its
// page asked for (the server was ready first) is dropped, also when the page comes after the registration
// completed but before what waited for it has run; a splash that showed
// gives way to the page.
TEST(PageScriptWait, TheSplashShowsOnlyUntilTheFirstPageIsAskedFor) {
    const std::string appAddress = std::string(serverOrigin) + "/app";
    enum class pageAsked { whileTheScriptRegisters, beforeTheWaitingWorkRan, afterTheSplashShowed };
    struct testCase {
        const char* name;
        pageAsked when;
        std::vector<std::string> shown;
    };
    const testCase cases[] = {
        {"the page is asked for while the script registers", pageAsked::whileTheScriptRegisters, {appAddress}},
        {"the page is asked for once it registered, before the waiting splash ran", pageAsked::beforeTheWaitingWorkRan,
         {appAddress}},
        {"the page is asked for after the splash showed", pageAsked::afterTheSplashShowed,
         {"NavigateToString", appAddress}},
    };
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        tempFolder dir;
        app& a = appWithWindows(dir);
        fakeWebView view;
        a.mainWindow.webview = comPtr<wv2::ICoreWebView2>::shared(&view);
        a.mainWindow.web.core = comPtr<wv2::ICoreWebView2>::shared(&view);
        a.mainWindow.web.post = [&a](task t) { a.post(std::move(t)); };
        a.mainWindow.web.addScript("0", "page script");
        ASSERT_EQ(view.scriptsAdded.size(), 1u);

        // As serverReady asks for it: once the server's address is known.
        auto askForThePage = [&] {
            a.server.origin = serverOrigin;
            a.navigate(a.mainWindow, appAddress);
        };
        a.showSplash("starting");
        if (c.when == pageAsked::whileTheScriptRegisters) askForThePage();
        EXPECT_EQ(view.navigated, std::vector<std::string>{}) << "nothing before the script is in place";
        EXPECT_EQ(view.scriptsAdded[0]->Invoke(S_OK, L"1"), S_OK);
        EXPECT_EQ(view.navigated, std::vector<std::string>{}) << "not inside the runtime's completion";
        if (c.when == pageAsked::beforeTheWaitingWorkRan) askForThePage(); // queued behind the splash
        a.runQueue();
        if (c.when == pageAsked::afterTheSplashShowed) askForThePage();
        EXPECT_EQ(view.navigated, c.shown);

        a.navigate(a.mainWindow, appAddress);
        EXPECT_EQ(view.navigated.size(), c.shown.size() + 1) << "once nothing waits, at once";
    }
}

} // namespace
} // namespace kalnora
