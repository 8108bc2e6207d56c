// The navigation policy's handler, called as the runtime calls it, with event
// arguments of the test's own: what it lets through, what it cancels and logs,
// and how the pages a web view shows follow its completed navigations.
#include "app.h"
#include "files.h"

#include <gtest/gtest.h>

namespace kalnora {
namespace {

using namespace kalnora::testing;

constexpr const char* origin = "http://127.0.0.1:4312";

// NavigationStarting's arguments: an address, no user gesture, a navigation id; records Cancel.
class startingArgs final : public wv2::ICoreWebView2NavigationStartingEventArgs {
public:
    startingArgs(std::string uri, UINT64 id) : uri_(std::move(uri)), id_(id) {}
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
        *value = FALSE; // a user's gesture would open the address with the shell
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
};

class NavigationHandler : public ::testing::Test {
protected:
    // Whether the handler let the navigation of `shown` to the address go ahead.
    bool allowed(embedding* shown, const std::string& address, UINT64 id = 1) {
        startingArgs args(address, id);
        EXPECT_EQ(a.onNavigationStarting(shown, &args), S_OK);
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
    embedding& main = a.mainWindow.web;
    embedding other; // a page window's: it never asked for a splash
    const std::string splash = splashAddress(splashPage(english, false, "starting"));
    const std::string updating = splashAddress(splashPage(english, false, "updatingData"));
};

TEST_F(NavigationHandler, BeforeTheServerIsReadyAboutAndDataAddressesShow) {
    EXPECT_TRUE(allowed(&main, "about:blank"));
    EXPECT_TRUE(allowed(&other, "data:text/html,<p>anything"));
    EXPECT_FALSE(allowed(&main, std::string(origin) + "/app")) << "the server's address is not the application's yet";
}

TEST_F(NavigationHandler, OnceTheServerIsReadyOnlyTheSplashAskedForShows) {
    a.server.origin = origin;
    EXPECT_TRUE(allowed(&main, std::string(origin) + "/app"));
    EXPECT_FALSE(allowed(&main, "about:blank"));
    EXPECT_FALSE(allowed(&main, splash)) << "no splash was asked for";
    EXPECT_EQ(refusals("about"), 1u);
    EXPECT_EQ(refusals("data"), 1u);

    // Asked for before the server was ready, started after: it shows, once.
    main.expectSplash(splash);
    EXPECT_FALSE(allowed(&main, "data:text/html,<p>another page")) << "only the address asked for";
    EXPECT_FALSE(allowed(&other, splash)) << "only in the web view that asked";
    EXPECT_FALSE(allowed(nullptr, splash)) << "nor in one whose window is gone";
    EXPECT_TRUE(allowed(&main, splash));
    EXPECT_FALSE(allowed(&main, splash)) << "the exception ends once its navigation started";
    EXPECT_EQ(refusals("data"), 5u);

    // Two asked for: the later one starting ends both.
    main.expectSplash(splash);
    main.expectSplash(updating);
    EXPECT_TRUE(allowed(&main, updating));
    EXPECT_FALSE(allowed(&main, splash));

    // An engine that names a page shown from text "about:blank".
    main.expectSplash(splash);
    EXPECT_TRUE(allowed(&main, "about:blank"));
    EXPECT_FALSE(allowed(&main, "about:blank"));
}

TEST_F(NavigationHandler, AnApplicationPageEndsTheSplashException) {
    a.server.origin = origin;
    main.expectSplash(splash);
    // The application's page shows before the splash's navigation ever started.
    EXPECT_EQ(main.shownAfter(2, true, std::string(origin) + "/app", origin), std::string(origin) + "/app");
    EXPECT_FALSE(allowed(&main, splash));
    EXPECT_FALSE(allowed(&main, "about:blank"));
}

// A refused navigation completes unsuccessfully and leaves the page it would
// have replaced on screen; any other failed navigation leaves none.
TEST_F(NavigationHandler, RefusalsAreMatchedToTheirCompletionsByNavigationId) {
    a.server.origin = origin;
    const std::string shown = std::string(origin) + "/app/test/dirty";
    EXPECT_EQ(main.shownAfter(1, true, shown, origin), shown);
    EXPECT_FALSE(allowed(&main, "https://example.com/report", 7));
    // Another navigation fails first (say one the refusal cut short): it is no refusal's.
    EXPECT_EQ(main.shownAfter(6, false, shown, origin), "");
    EXPECT_EQ(main.shownAfter(7, false, shown, origin), std::nullopt) << "the refusal's own completion";
    EXPECT_EQ(main.shownAfter(7, false, shown, origin), "") << "matched once";

    // In another web view, the same id is another navigation.
    EXPECT_FALSE(allowed(&other, "file:///C:/Windows/notepad.exe", 8));
    EXPECT_EQ(main.shownAfter(8, false, shown, origin), "");
    EXPECT_EQ(other.shownAfter(8, false, "", origin), std::nullopt);
    EXPECT_EQ(refusals("file"), 1u);
}

// From an application page the engine starts no navigation for a "file:" link,
// so the handler is given one: refused whatever its letters, logged by its
// scheme alone.
TEST_F(NavigationHandler, AFileAddressIsRefusedAndOnlyItsSchemeLogged) {
    a.server.origin = origin;
    EXPECT_FALSE(allowed(&main, "file:///C:/Windows/win.ini"));
    EXPECT_FALSE(allowed(&other, "FILE://server/share/budget.sqlite"));
    EXPECT_EQ(refusals("file"), 1u);
    EXPECT_EQ(refusals("FILE"), 1u);
    std::string log = readFile(dir / "launcher.log");
    EXPECT_EQ(log.find("win.ini"), std::string::npos) << log;
    EXPECT_EQ(log.find("//server"), std::string::npos) << log;
}

} // namespace
} // namespace kalnora
