/*
 * Turns the runtime's journal into live DevTools sessions. The journal is read afresh for each
 * query, and its entries give the port for browserDriver::connect and the target id that pageOf
 * attaches to. Each browserPage the driver gives out shares the driver's client and sends its
 * commands under its own session id. Journal lookups wait up to a limit and report a miss as 0, an
 * empty string or null. A driver has to come from connect, because page, targets and crashBrowser
 * count on cdp_ being set.
 */
#include "browser_driver.h"

#include "files.h"

#include <wincrypt.h>

#include <sstream>
#include <thread>

namespace kalnora::testing {

using json = nlohmann::json;

std::vector<json> webviewJournal::entries() const {
    std::vector<json> out;
    std::stringstream in(readFile(path_));
    for (std::string line; std::getline(in, line);) {
        // With exceptions off, a bad line comes back as a discarded value. This covers a last line
        // still being written: it is skipped now and picked up by a later read. Indexes therefore
        // count parsed entries, not lines of the file.
        json entry = json::parse(line, nullptr, false);
        if (!entry.is_discarded()) out.push_back(std::move(entry));
    }
    return out;
}

std::optional<json> webviewJournal::waitFor(const std::function<bool(const json&)>& matches,
                                            std::chrono::milliseconds limit, size_t from) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Woken by changes in the journal's folder; the short wait also covers
    // writers whose changes the notification does not report.
    std::wstring wide = utf16(path_);
    std::wstring folder = wide.substr(0, wide.find_last_of(L'\\'));
    // The notification is set up before the first read, so an entry written between a read and the
    // wait still wakes the wait.
    HANDLE change = FindFirstChangeNotificationW(folder.c_str(), FALSE,
                                                 FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                                     FILE_NOTIFY_CHANGE_FILE_NAME);
    std::optional<json> found;
    for (;;) {
        // The whole journal is read and tested again from `from` each round, so matches may see
        // the same entry many times. Reading comes before the deadline check, so even a limit of
        // zero gets one look.
        auto all = entries();
        for (size_t i = from; i < all.size(); ++i) {
            if (matches(all[i])) {
                found = all[i];
                break;
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (found || now >= deadline) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (change != INVALID_HANDLE_VALUE) {
            WaitForSingleObject(change, static_cast<DWORD>(std::min<long long>(left, 250)));
            // Rearms the notification, so that the next wait reports the next change.
            FindNextChangeNotification(change);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 100)));
        }
    }
    if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
    return found;
}

// waitFor stops at the first match, which may belong to a browser that has ended, so the journal
// is read again and the last match wins: ports 9001 and then 9002 give 9002.
int webviewJournal::browserPort(std::chrono::milliseconds limit) const {
    auto isBrowser = [](const json& e) { return e.contains("browser"); };
    if (!waitFor(isBrowser, limit)) return 0;
    int port = 0;
    for (auto& e : entries()) {
        if (isBrowser(e)) port = e["browser"].value("port", 0);
    }
    return port;
}

std::string webviewJournal::targetOf(HWND window, std::chrono::milliseconds limit) const {
    long long handle = static_cast<long long>(reinterpret_cast<intptr_t>(window));
    auto isTarget = [handle](const json& e) { return e.contains("target") && e["target"].value("window", 0LL) == handle; };
    if (!waitFor(isTarget, limit)) return "";
    std::string target;
    for (auto& e : entries()) {
        if (isTarget(e)) target = e["target"].value("id", "");
    }
    return target;
}

HWND webviewJournal::surfaceOf(HWND parent, std::chrono::milliseconds limit) const {
    long long handle = static_cast<long long>(reinterpret_cast<intptr_t>(parent));
    auto ofParent = [handle](const json& e) {
        return e.contains("surface") && e["surface"].value("parent", 0LL) == handle;
    };
    if (!waitFor(ofParent, limit)) return nullptr;
    long long surface = 0;
    for (auto& e : entries()) {
        if (ofParent(e)) surface = e["surface"].value("window", 0LL);
    }
    return reinterpret_cast<HWND>(static_cast<intptr_t>(surface));
}

// ---- the page ----

result<std::string> browserPage::screenshot() const {
    cdp::reply shot = call("Page.captureScreenshot", {{"format", "png"}});
    if (shot.err) return {{}, shot.err};
    std::string base64 = shot.result.value("data", "");
    DWORD size = 0;
    // Called without a buffer, this only gives the decoded size; the second call fills the string.
    if (!CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr))
        return {{}, winError()};
    std::string png(size, '\0');
    CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                         reinterpret_cast<BYTE*>(png.data()), &size, nullptr, nullptr);
    png.resize(size);
    return {png, {}};
}

cdp::reply browserPage::call(const std::string& method, json params) const {
    if (!cdp_) return {{}, error("no page")};
    return cdp_->call(method, std::move(params), session_);
}

result<json> browserPage::evaluate(const std::string& expression) const {
    // returnByValue brings the value itself back instead of a reference to an object in the page.
    cdp::reply r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (r.err) return {{}, r.err};
    if (r.result.contains("exceptionDetails")) {
        const json& details = r.result["exceptionDetails"];
        std::string text = details.contains("exception") ? details["exception"].value("description", "") : "";
        return {{}, error("script failed: " + (text.empty() ? details.value("text", "") : text))};
    }
    // An expression that gives undefined has no value field and comes back as JSON null.
    return {r.result["result"].value("value", json()), {}};
}

error browserPage::click(const std::string& selector) const {
    // dump() writes the selector as a script string, so quotes inside it do not end the literal.
    // The point is measured after scrolling because mouse events take viewport coordinates: left
    // 100 and width 40 give x 120.
    auto [point, err] = evaluate("(() => { const e = document.querySelector(" + json(selector).dump() +
                                 "); if (!e) return null; e.scrollIntoView({block: 'center', inline: 'center'});"
                                 " const r = e.getBoundingClientRect();"
                                 " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()");
    if (err) return err;
    if (!point.is_object()) return error("no element matches " + selector);
    double x = point["x"].get<double>(), y = point["y"].get<double>();
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
        json params = {{"type", type}, {"x", x}, {"y", y}};
        if (std::string(type) != "mouseMoved") {
            params["button"] = "left";
            params["clickCount"] = 1;
        }
        if (cdp::reply r = call("Input.dispatchMouseEvent", params); r.err) return r.err;
    }
    return {};
}

error browserPage::crash() const {
    if (!cdp_) return error("no page");
    // The renderer dies before it can answer.
    cdp_->send("Page.crash", json::object(), session_);
    return {};
}

error browserPage::failProcess(int kind) const {
    // The comma makes the expression's value true once the call returns; if the call throws,
    // evaluate gives the error instead.
    auto [raised, err] = evaluate("window.__kalnoraWebView2.failProcess(" + std::to_string(kind) + "), true");
    if (err) return err;
    return raised == true ? error() : error("the runtime's control did not run");
}

error browserPage::changeMonitorDpi(unsigned dpi) const {
    auto [asked, err] = evaluate("window.__kalnoraWebView2.changeMonitorDpi(" + std::to_string(dpi) + "), true");
    if (err) return err;
    return asked == true ? error() : error("the runtime's control did not run");
}

// ---- the browser ----

browserDriver::~browserDriver() {
    // Pages may still hold the client, so dropping this pointer need not end the connection; close
    // is called outright. Pages should not be used after the driver has gone.
    if (cdp_) cdp_->close();
}

result<std::shared_ptr<browserDriver>> browserDriver::connect(int port) {
    auto [cdp, err] = cdp::client::connect(port);
    if (err) return {{}, err};
    auto driver = std::make_shared<browserDriver>();
    driver->cdp_ = cdp;
    return {driver, {}};
}

result<std::shared_ptr<browserDriver>> browserDriver::connect(const webviewJournal& journal,
                                                              std::chrono::milliseconds limit) {
    // The limit covers the wait for the journal entry, not the connection that follows.
    int port = journal.browserPort(limit);
    if (port == 0) return {{}, error("the journal names no browser")};
    return connect(port);
}

result<browserPage> browserDriver::page(const std::string& targetId) {
    // flatten lets the session's commands travel over this same connection, told apart by session
    // id.
    cdp::reply r = cdp_->call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
    if (r.err) return {{}, r.err};
    return {browserPage(cdp_, targetId, r.result.value("sessionId", "")), {}};
}

result<browserPage> browserDriver::pageOf(const webviewJournal& journal, HWND window, std::chrono::milliseconds limit) {
    std::string target = journal.targetOf(window, limit);
    if (target.empty()) return {{}, error("the journal names no page for the window")};
    return page(target);
}

void browserDriver::crashBrowser() {
    // The browser dies before it can answer.
    cdp_->send("Browser.crash");
}

result<std::vector<json>> browserDriver::targets() {
    cdp::reply r = cdp_->call("Target.getTargets");
    if (r.err) return {{}, r.err};
    std::vector<json> out;
    for (auto& t : r.result.value("targetInfos", json::array())) out.push_back(t);
    return {out, {}};
}

} // namespace kalnora::testing
