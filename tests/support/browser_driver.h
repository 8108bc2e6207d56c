// Drives the browser behind the stand-in WebView2 runtime (tests/webview2)
// from a test: reads the runtime's journal, connects to its Chromium over the
// DevTools protocol, finds the page of a window, runs script in it, clicks
// with real user gestures, crashes its renderer or the browser.
#pragma once

#include "cdp_client.h"
#include "error.h"
#include "win32.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalnora::testing {

// The journal the runtime appends to (KALNORA_TEST_WEBVIEW2_JOURNAL): one JSON
// object per line.
class webviewJournal {
public:
    explicit webviewJournal(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // Every complete line, parsed (a line that does not parse is left out).
    std::vector<nlohmann::json> entries() const;
    // The first entry at index `from` or later that matches, waiting at most
    // `limit` for it to be written (by any process).
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& matches,
                                          std::chrono::milliseconds limit, size_t from = 0) const;
    // The DevTools port of the newest "browser" entry (the browser that runs
    // now, when an earlier one ended), waiting for one; 0 when none.
    int browserPort(std::chrono::milliseconds limit) const;
    // The target id of the newest "target" entry of the window, waiting for it; empty when none.
    std::string targetOf(HWND window, std::chrono::milliseconds limit) const;
    // The newest window in which the runtime draws a page of `parent`, waiting for it; null when none.
    HWND surfaceOf(HWND parent, std::chrono::milliseconds limit) const;

private:
    std::string path_;
};

// One page target, attached through the driver's own connection.
class browserPage {
public:
    browserPage() = default;
    browserPage(std::shared_ptr<cdp::client> cdp, std::string target, std::string session)
        : cdp_(std::move(cdp)), target_(std::move(target)), session_(std::move(session)) {}

    // Evaluates the expression in the page (promises are awaited) and gives its value as JSON.
    result<nlohmann::json> evaluate(const std::string& expression) const;
    // Clicks the centre of the first element that matches the CSS selector, as a
    // user would: scrolled into view, mouse pressed and released (a trusted event).
    error click(const std::string& selector) const;
    // Crashes the page's renderer process.
    error crash() const;
    // The page as the browser renders it, as PNG bytes.
    result<std::string> screenshot() const;
    // Has the runtime report a failed process of that kind (not 0) for this
    // page's web view, as for a GPU or subframe process: the page itself is not touched.
    error failProcess(int kind) const;
    // The runtime's control for Windows: the monitor of the page's window now has `dpi`.
    error changeMonitorDpi(unsigned dpi) const;
    // A DevTools command on this page's session.
    cdp::reply call(const std::string& method, nlohmann::json params = nlohmann::json::object()) const;

private:
    std::shared_ptr<cdp::client> cdp_;
    std::string target_, session_;
};

class browserDriver {
public:
    // Connects to the DevTools port.
    static result<std::shared_ptr<browserDriver>> connect(int port);
    ~browserDriver();
    // Connects to the browser that the journal names.
    static result<std::shared_ptr<browserDriver>> connect(const webviewJournal& journal,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(60));

    // Attaches to a page target.
    result<browserPage> page(const std::string& targetId);
    // Attaches to the page of the web view in `window`, as the journal names it.
    result<browserPage> pageOf(const webviewJournal& journal, HWND window,
                               std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The browser's targets (Target.getTargets).
    result<std::vector<nlohmann::json>> targets();
    // Kills the browser (it crashes at once): every web view of the runtime on it reports kind 0.
    void crashBrowser();

private:
    std::shared_ptr<cdp::client> cdp_;
};

} // namespace kalnora::testing
