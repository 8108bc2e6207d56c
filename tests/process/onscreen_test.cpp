// The launcher's windows as a user sees and uses them, on a screen (Xvfb under
// Wine's X11 driver), where the test runtime draws each web view's page into
// its window and takes the mouse and the keys there. Run only in the
// WebViewOnScreen entry; every other prefix is headless.
#include "web_run.h"

#include "screen.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr wchar_t surfaceClass[] = L"KalnoraTestWebView2Surface";
constexpr uint32_t darkBackground = 0x0f1923;

json rectJson(const RECT& r) { return json::array({r.left, r.top, r.right, r.bottom}); }

json clientOf(HWND window) {
    RECT r{};
    GetClientRect(window, &r);
    return rectJson(r);
}

// Where a child window lies in its parent's client area.
json placeOf(HWND child) {
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return rectJson(r);
}

// Keeps a picture that a failed test compared, and says where.
std::string kept(const image& picture, const std::string& name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::string path = utf8(temp) + "kalnora-onscreen-" + name + ".png";
    error err = savePng(picture, path);
    return err ? "(not saved: " + err.message() + ")" : path;
}

// Waits until the screen over the window that draws the page of `window`
// shows what the browser renders of that page (a blinking caret aside), and
// the page has painted more than its background (text, in many colours).
void expectShowsPage(webRun& web, HWND window, const std::string& name) {
    HWND surface = web.journal().surfaceOf(window, 60s);
    ASSERT_NE(surface, nullptr);
    image screen, page;
    double share = 0;
    bool shown = eventually([&] {
        auto [shot, err] = captureClient(surface);
        auto [png, pngErr] = web.page(window).screenshot();
        if (pngErr) return false;
        auto [rendered, renderErr] = decodePng(png);
        if (err || renderErr) return false;
        screen = shot;
        page = rendered;
        share = sameShare(screen, page, 8);
        return share >= 0.995 && colourCount(page) > 16 && colourCount(screen) > 16;
    }, 60s);
    // What the drawing window's frames did tells a page that never drew from a screen that never showed it.
    json drawing = json::array();
    if (!shown) {
        long long handle = static_cast<long long>(reinterpret_cast<intptr_t>(surface));
        for (const json& e : web.journal().entries())
            for (const char* key : {"surface", "screencast"})
                if (e.contains(key) && e[key].value("window", 0LL) == handle) drawing.push_back(e);
    }
    EXPECT_TRUE(shown) << name << ": the screen (" << screen.width << "x" << screen.height << ", "
                       << kept(screen, name + "-screen") << ") is not the page (" << page.width << "x" << page.height
                       << ", " << kept(page, name + "-page") << "); alike: " << share
                       << "; the window's drawing: " << drawing.dump();
}

// A point of an element of the page in `window` (the main window when null), on the screen.
POINT pointOf(webRun& web, const std::string& selector, HWND window = nullptr) {
    if (!window) window = web.main();
    json at = web.eval("(() => { const r = document.querySelector(" + json(selector).dump() +
                           ").getBoundingClientRect(); return [(r.x + r.width / 2) * devicePixelRatio,"
                           " (r.y + r.height / 2) * devicePixelRatio]; })()",
                       window);
    EXPECT_TRUE(at.is_array()) << selector;
    HWND surface = web.journal().surfaceOf(window, 60s);
    return at.is_array() ? onScreen(surface, at[0].get<double>(), at[1].get<double>()) : POINT{};
}

void closeNormally(webRun& web) {
    PostMessageW(web.main(), WM_CLOSE, 0, 0);
    EXPECT_EQ(web.run().wait(60s), 0) << web.run().log();
}

TEST(WebViewOnScreen, TheWindowShowsThePageLaidOutForItsSize) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    HWND main = web.main();
    HWND surface = web.journal().surfaceOf(main, 60s);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(GetParent(surface), main);
    EXPECT_EQ(placeOf(surface), clientOf(main)) << "the page covers the client area";
    expectShowsPage(web, main, "start");

    // Smaller and larger: the page is laid out for the new client area and drawn over all of it.
    for (SIZE size : {SIZE{700, 500}, SIZE{1100, 820}}) {
        SCOPED_TRACE(std::to_string(size.cx) + "x" + std::to_string(size.cy));
        SetWindowPos(main, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT client{};
        GetClientRect(main, &client);
        EXPECT_TRUE(eventually([&] { return placeOf(surface) == rectJson(client); }));
        json viewport;
        EXPECT_TRUE(eventually([&] {
            viewport = web.eval("[innerWidth, innerHeight]");
            return viewport == json::array({client.right, client.bottom});
        })) << viewport << " for a client area of " << rectJson(client);
        expectShowsPage(web, main, "resized-" + std::to_string(size.cx));
    }

    // The window's drawing ends with the window.
    closeNormally(web);
    std::vector<std::string> ends;
    for (const json& e : web.journal().entries()) {
        if (!e.contains("surface") || e["surface"].value("window", 0LL) != reinterpret_cast<intptr_t>(surface)) continue;
        if (e["surface"].contains("frames")) ends.push_back("frames " + e["surface"]["frames"].get<std::string>());
        if (e["surface"].contains("destroyed")) ends.push_back("destroyed");
    }
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.front(), "frames started");
    EXPECT_EQ(std::vector<std::string>(ends.end() - 2, ends.end()), (std::vector<std::string>{"frames ended", "destroyed"}));
}

// A click of the mouse at a link's place on the screen is a user's click: the
// navigation policy sees a user gesture.
TEST(WebViewOnScreen, AClickAtALinkIsTheUsersClick) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    struct clickCase {
        const char* link;
        std::string starts; // the address whose NavigationStarting follows the click
    };
    const clickCase cases[] = {
        {"#inside", "/app/test/other"},               // stays in the window
        {"#https", "https://example.com/report"},    // opened in the browser, only for a user's click
    };
    for (const clickCase& c : cases) {
        SCOPED_TRACE(c.link);
        web.open("/app/test/links");
        expectShowsPage(web, web.main(), std::string("links") + (c.link + 1));
        size_t from = web.journal().entries().size();
        click(pointOf(web, c.link));
        auto started = web.journal().waitFor([&](const json& e) {
            return e.value("event", "") == "NavigationStarting" && e.value("uri", "").ends_with(c.starts);
        }, 60s, from);
        ASSERT_TRUE(started) << run.log();
        EXPECT_EQ((*started)["userInitiated"], true);
    }
    EXPECT_EQ(waitForOpened(run), "https://example.com/report");

    // A new window's link: the page window draws its own page, and the main window still its own.
    web.open("/app/test/links");
    expectShowsPage(web, web.main(), "links-again");
    size_t from = web.journal().entries().size();
    click(pointOf(web, "#blank"));
    HWND pageWindow = web.pageWindowShowing("/app/test/other", from);
    ASSERT_NE(pageWindow, nullptr);
    expectShowsPage(web, pageWindow, "page-window");
    // Both windows are drawn, each as its page changes.
    web.open("/app/test/title");
    expectShowsPage(web, web.main(), "main-beside-page-window");
    PostMessageW(pageWindow, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return !IsWindow(pageWindow); }));
    closeNormally(web);
}

TEST(WebViewOnScreen, TypedTextReachesTheFocusedField) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    web.open("/app/test/dirty");
    expectShowsPage(web, web.main(), "dirty");
    click(pointOf(web, "#field"));
    EXPECT_TRUE(eventually([&] { return web.eval("document.activeElement.id") == "field"; }));
    typeText(L"Budget 42");
    EXPECT_TRUE(eventually([&] { return web.eval("document.querySelector('#field').value") == "Budget 42"; }))
        << web.eval("document.querySelector('#field').value");
    pressKey(VK_BACK);
    EXPECT_TRUE(eventually([&] { return web.eval("document.querySelector('#field').value") == "Budget 4"; }));
    expectShowsPage(web, web.main(), "typed");
    // Tab moves to the button, Enter presses it.
    pressKey(VK_TAB);
    EXPECT_TRUE(eventually([&] { return web.eval("document.activeElement.id") == "mark"; }));
    pressKey(VK_RETURN);
    EXPECT_TRUE(eventually([&] { return web.eval("window.dirty") == true; }));
    web.eval("window.dirty = false");
    closeNormally(web);
}

// Types into the form of the page that the main window shows, with the user's hand.
void typeIntoForm(webRun& web, const std::wstring& text) {
    click(pointOf(web, "#field"));
    EXPECT_TRUE(eventually([&] { return web.eval("document.activeElement.id") == "field"; }));
    typeText(text);
    EXPECT_TRUE(eventually([&] { return web.eval("document.querySelector('#field').value") == utf8(text); }))
        << web.eval("document.querySelector('#field').value");
}

// The values the launcher gave the browser's accelerator keys.
std::vector<json> acceleratorKeySettings(webRun& web) {
    std::vector<json> values;
    for (const json& c : web.calls("Settings3.put_AreBrowserAcceleratorKeysEnabled")) values.push_back(c["args"][0]);
    return values;
}

// The browser's own keys do nothing to the application's page: F5 and Ctrl+R
// do not load it again and Alt+Left does not go back, so what the user typed
// stays. The page still gets each of them as an ordinary key event, for
// shortcuts of its own.
TEST(WebViewOnScreen, BrowserKeysKeepTheTypedText) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    web.open("/app/test/dirty"); // after "/app": there is a page to go back to
    expectShowsPage(web, web.main(), "browser-keys");
    EXPECT_EQ(acceleratorKeySettings(web), std::vector<json>{0});
    typeIntoForm(web, L"Budget 42");
    web.eval("window.keys = []; addEventListener('keydown', (e) => keys.push((e.ctrlKey ? 'Ctrl+' : '') +"
             " (e.altKey ? 'Alt+' : '') + e.key)); 0");
    struct keyCase {
        const char* name;
        std::initializer_list<WORD> chord;
        const char* seen; // as the page's keydown listener writes it
    };
    const keyCase cases[] = {
        {"F5", {VK_F5}, "F5"},
        {"Ctrl+R", {VK_CONTROL, 'R'}, "Ctrl+r"},
        {"Alt+Left", {VK_MENU, VK_LEFT}, "Alt+ArrowLeft"},
    };
    for (const keyCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t from = web.journal().entries().size();
        pressKeys(c.chord);
        json keys; // gone with the page when the browser loads it again
        EXPECT_TRUE(eventually([&] {
            keys = web.page().evaluate("window.keys || null").value;
            return keys.is_array() && std::find(keys.begin(), keys.end(), json(c.seen)) != keys.end();
        })) << keys;
        // What the browser would do follows the key at once: a navigation would start within these seconds.
        auto left = web.journal().waitFor([](const json& e) { return e.value("event", "") == "NavigationStarting"; },
                                          3s, from);
        EXPECT_FALSE(left) << "the page was left: " << left->dump();
        EXPECT_EQ(web.eval("location.pathname"), json("/app/test/dirty"));
        EXPECT_EQ(web.eval("document.querySelector('#field').value"), json("Budget 42"));
    }
    closeNormally(web);
}

// With --debug the browser's keys are the browser's: F5 loads the page again.
TEST(WebViewOnScreen, WithDebugF5LoadsThePageAgain) {
    webRun web({"--debug"});
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    web.open("/app/test/dirty");
    expectShowsPage(web, web.main(), "debug-keys");
    EXPECT_EQ(acceleratorKeySettings(web), std::vector<json>{}) << "left as the runtime has it";
    typeIntoForm(web, L"Budget 42");
    size_t from = web.journal().entries().size();
    pressKey(VK_F5);
    ASSERT_TRUE(web.completedIn(web.main(), "/app/test/dirty", from)) << web.run().log();
    EXPECT_TRUE(eventually([&] { return web.eval("document.querySelector('#field').value") == ""; }));
    closeNormally(web);
}

// In the dark theme the window is never white while the application starts:
// the view's window shows the dark background from its first paint, then the
// dark splash.
TEST(WebViewOnScreen, DarkThemeStartsDarkNeverWhite) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                              0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD dark = 0;
    RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dark), sizeof dark);
    struct restore {
        HKEY key;
        ~restore() {
            RegDeleteValueW(key, L"AppsUseLightTheme");
            RegCloseKey(key);
        }
    } restoreTheme{key};

    // The server takes its time, so that the splash stays: far longer than the
    // samples, which end two seconds after the splash however slow the start.
    webRun web({}, {{"STANDIN_READY_DELAY_MS", "30000"}});
    web.run().start();
    struct sample {
        bool drawing; // the view's window stood
        double light;
        uint32_t common;
        size_t colours;
        image picture;
    };
    std::vector<sample> samples;
    HWND main = nullptr;
    std::optional<std::chrono::steady_clock::time_point> splashShown;
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
        if (!main) main = web.run().window();
        if (main && IsWindowVisible(main)) {
            bool drawing = FindWindowExW(main, nullptr, surfaceClass, nullptr) != nullptr;
            if (auto [shot, err] = captureClient(main); !err)
                samples.push_back({drawing, lightShare(shot), commonColour(shot), colourCount(shot), shot});
        }
        if (!splashShown && !web.events("NavigationCompleted").empty()) splashShown = std::chrono::steady_clock::now();
        if (splashShown && std::chrono::steady_clock::now() > *splashShown + 2s) break;
        Sleep(10);
    }
    ASSERT_TRUE(splashShown) << web.run().log();
    ASSERT_EQ(web.events("NavigationCompleted").size(), 1u) << "the application came before the samples ended";
    EXPECT_TRUE(web.events("NavigationCompleted")[0].value("uri", "").starts_with("data:"));

    size_t drawn = 0;
    bool darkSeen = false;
    for (size_t i = 0; i < samples.size(); ++i) {
        const sample& s = samples[i];
        EXPECT_LT(s.light, 0.05) << "sample " << i << " is light: " << kept(s.picture, "light-" + std::to_string(i));
        if (!s.drawing) continue;
        ++drawn;
        // Until the view's window first paints, the parent's own (unpainted, black) area shows.
        darkSeen |= s.common == darkBackground;
        if (darkSeen) {
            EXPECT_EQ(s.common, darkBackground) << "sample " << i << ": " << kept(s.picture, "sample-" + std::to_string(i));
        } else {
            EXPECT_EQ(s.common, 0u) << "sample " << i << ": " << kept(s.picture, "sample-" + std::to_string(i));
        }
    }
    EXPECT_GE(drawn, 3u);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back().common, darkBackground);
    EXPECT_GT(samples.back().colours, 2u) << "the splash's mark and text are drawn: "
                                          << kept(samples.back().picture, "splash");
    closeNormally(web);
}

} // namespace
} // namespace kalnora::testing
