// A launcher run with the stand-in WebView2 runtime's journal, and a
// connection to the browser behind it, for the tests of the web view.
#pragma once

#include "harness.h"

#include "browser_driver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>

namespace kalnora::testing {

// Waits until `condition` holds, at most `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end; Sleep(50))
        if (condition()) return true;
    return condition();
}

// The launcher's page windows: windows of its class other than the main window.
inline std::vector<HWND> pageWindowsOf(launcherRun& run, HWND main) {
    struct search {
        std::wstring className;
        HWND main;
        std::vector<HWND> found;
    } s{utf16(windowClassName(instanceKey(run.home()))), main, {}};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<search*>(p);
            wchar_t name[256] = {};
            GetClassNameW(w, name, 256);
            if (s->className == name && w != s->main) s->found.push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// One launcher run with the runtime's journal, and a connection to its browser.
class webRun {
public:
    using json = nlohmann::json;

    explicit webRun(std::vector<std::string> args = {}, environment env = {})
        : run_(std::move(args), withJournal(std::move(env))) {}
    launcherRun& run() { return run_; }
    const webviewJournal& journal() const { return journal_; }

    // Starts it and waits until the first application page has loaded.
    void startToApp() {
        run_.start();
        ASSERT_TRUE(completed("/app")) << run_.log() << "runtime journal:\n" << journalText();
    }
    // The runtime's journal as written, for a failure's message.
    std::string journalText() const {
        std::string text;
        for (const json& e : journal_.entries()) text += e.dump().substr(0, 300) + "\n";
        return text;
    }
    // The main window. Found once, before any page window: a page window has its class too.
    HWND main() {
        if (!main_) main_ = run_.window();
        return main_;
    }
    // Waits for a successful navigation to an address ending in `path`, after entry `from`.
    std::optional<json> completed(const std::string& path, size_t from = 0, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        return journal_.waitFor(
            [&](const json& e) {
                std::string uri = e.value("uri", "");
                return e.value("event", "") == "NavigationCompleted" && e.value("success", false) &&
                       uri.size() >= path.size() && uri.compare(uri.size() - path.size(), path.size(), path) == 0;
            },
            limit, from);
    }
    // Waits for a successful navigation to `path` in `window`, after entry `from`.
    std::optional<json> completedIn(HWND window, const std::string& path, size_t from = 0) {
        return journal_.waitFor(
            [&](const json& e) {
                return e.value("event", "") == "NavigationCompleted" && e.value("success", false) &&
                       e["window"] == reinterpret_cast<uintptr_t>(window) && e.value("uri", "").ends_with(path);
            },
            std::chrono::seconds(90), from);
    }
    // Waits for a window other than the main one to show `path`, after entry `from`, and gives it.
    HWND pageWindowShowing(const std::string& path, size_t from) {
        auto shown = journal_.waitFor(
            [&](const json& e) {
                return e.value("event", "") == "NavigationCompleted" && e.value("success", false) &&
                       e["window"] != reinterpret_cast<uintptr_t>(main()) && e.value("uri", "").ends_with(path);
            },
            std::chrono::seconds(90), from);
        EXPECT_TRUE(shown) << run_.log();
        return shown ? reinterpret_cast<HWND>((*shown)["window"].get<uintptr_t>()) : nullptr;
    }
    // Clicks the new-window link of the links page that `from` shows (the main
    // window when null) and gives the page window that opens.
    HWND openPageWindow(HWND from = nullptr) {
        size_t at = journal_.entries().size();
        EXPECT_FALSE(page(from).click("#blank"));
        return pageWindowShowing("/app/test/other", at);
    }
    // Opens a page window from the links page the main window shows, closes
    // it, and waits until it is gone.
    void openAndClosePageWindow() {
        HWND page = openPageWindow();
        ASSERT_NE(page, nullptr) << run_.log();
        PostMessageW(page, WM_CLOSE, 0, 0);
        ASSERT_TRUE(eventually([&] { return !IsWindow(page); }));
    }
    // Shows the links page in the main window and opens a page window from it.
    HWND openPageWindowOverLinks() {
        open("/app/test/links");
        return openPageWindow();
    }
    // The user closes the main window, and the run ends with 0.
    void closeMainToTheEnd() {
        PostMessageW(main(), WM_CLOSE, 0, 0);
        EXPECT_EQ(run_.wait(std::chrono::seconds(60)), 0) << run_.log();
    }
    // The page of the main window, or of a page window.
    browserPage& page(HWND window = nullptr) {
        if (!window) window = main();
        if (!driver_) {
            auto [driver, err] = browserDriver::connect(journal_);
            EXPECT_FALSE(err) << err.message();
            driver_ = driver;
        }
        auto known = pages_.find(window);
        if (known == pages_.end()) {
            auto [p, pageErr] = driver_->pageOf(journal_, window);
            EXPECT_FALSE(pageErr) << pageErr.message();
            known = pages_.emplace(window, p).first;
        }
        return known->second;
    }
    // Kills the browser behind the run's web views; pages asked for later are
    // those of the browser that replaces it.
    void killBrowser() {
        if (!driver_) page();
        if (driver_) driver_->crashBrowser();
        driver_.reset();
        pages_.clear();
    }
    json eval(const std::string& expression, HWND window = nullptr) {
        auto [value, err] = page(window).evaluate(expression);
        EXPECT_FALSE(err) << expression << ": " << err.message();
        return value;
    }
    // Waits until the page draws an element matching `selector`: the application's
    // pages draw their content after their data arrives, after the load.
    bool drawn(const std::string& selector, HWND window = nullptr) {
        return eventually([&] { return eval("!!document.querySelector(" + json(selector).dump() + ")", window) == true; });
    }
    // Loads an application page in the main window or a page window, as the page's own script would.
    void open(const std::string& path, HWND window = nullptr) {
        size_t from = journal_.entries().size();
        eval("location.href = " + json(path).dump(), window);
        ASSERT_TRUE(completedIn(window ? window : main(), path, from)) << path;
    }
    // The journal's calls of one method, in order.
    std::vector<json> calls(const std::string& name) const {
        std::vector<json> found;
        for (const json& e : journal_.entries())
            if (e.value("call", "") == name) found.push_back(e);
        return found;
    }
    std::vector<json> events(const std::string& name) const {
        std::vector<json> found;
        for (const json& e : journal_.entries())
            if (e.value("event", "") == name) found.push_back(e);
        return found;
    }
    // The calls that created an environment, through either export.
    std::vector<json> environments() const {
        std::vector<json> found;
        for (const json& e : journal_.entries())
            if (e.value("call", "").starts_with("Loader.Create")) found.push_back(e);
        return found;
    }
    // What the runtime journaled of its browser once it was up.
    std::optional<json> browser() const {
        return journal_.waitFor([](const json& e) { return e.contains("browser"); }, std::chrono::seconds(10));
    }
    std::string caption() {
        wchar_t text[256] = {};
        GetWindowTextW(main(), text, 256);
        return utf8(text);
    }

private:
    environment withJournal(environment env) {
        env["KALNORA_TEST_WEBVIEW2_JOURNAL"] = journal_.path();
        return env;
    }
    tempFolder scratch_;
    webviewJournal journal_{scratch_ / "journal.jsonl"};
    launcherRun run_;
    std::shared_ptr<browserDriver> driver_;
    std::map<HWND, browserPage> pages_;
    HWND main_ = nullptr;
};

// The pages of the launcher's web views that the browser still holds (the
// browser has a page of its own besides, which no web view shows).
inline std::vector<nlohmann::json> webViewPages(const webRun& web) {
    std::set<std::string> made;
    for (const nlohmann::json& e : web.journal().entries())
        if (e.contains("target")) made.insert(e["target"].value("id", ""));
    std::vector<nlohmann::json> pages;
    auto [driver, err] = browserDriver::connect(web.journal());
    EXPECT_FALSE(err) << err.message();
    if (err) return pages;
    auto [targets, listErr] = driver->targets();
    EXPECT_FALSE(listErr) << listErr.message();
    for (const nlohmann::json& t : targets)
        if (t.value("type", "") == "page" && made.contains(t.value("targetId", ""))) pages.push_back(t);
    return pages;
}

// How many objects of a kind the launcher has let go of entirely.
inline size_t released(const webRun& web, const char* kind) {
    size_t n = 0;
    for (const nlohmann::json& e : web.journal().entries()) n += e.value("released", "") == kind;
    return n;
}

} // namespace kalnora::testing
