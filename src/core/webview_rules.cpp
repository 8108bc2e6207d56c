/*
 * Holds decisions about the web view as plain functions and two small state holders. responseTo
 * maps a failed process to an action, and processFailedLine words its log text from that same
 * answer, so the two agree. The classes are handed the current time by their caller and read no
 * clock themselves.
 */
#include "webview_rules.h"

#include "format.h"

#include <charconv>
#include <utility>
#include <system_error>

namespace kalnora {

bool usableVersion(std::string_view version) { return !version.empty() && version != "0.0.0.0"; }

int compareVersions(std::string_view a, std::string_view b) {
    // A part's number, 0 for one that does not begin with a number; whatever
    // follows the number up to the next dot is passed over with it.
    auto next = [](std::string_view& v) {
        unsigned long long part = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), part);
        size_t dot = v.find('.');
        v.remove_prefix(dot == std::string_view::npos ? v.size() : dot + 1);
        // A number too large for the type also sets ec, so it counts as 0 too.
        return ec == std::errc() ? part : 0;
    };
    // Runs until both are used up; the shorter one then yields 0 for each further part. So 1.8
    // equals 1.8.0, and 1.10 is above 1.9 because 10 and 9 are compared as numbers.
    while (!a.empty() || !b.empty()) {
        unsigned long long x = next(a), y = next(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::vector<std::string> browserArgs(long long devtoolsPort) {
    if (devtoolsPort <= 0) return {};
    return {sprintf("--remote-debugging-port=%d", devtoolsPort)};
}

failureResponse responseTo(int processFailedKind) {
    switch (processFailedKind) {
    case wv2::browserProcessExited: return failureResponse::newWebView;
    case wv2::renderProcessExited: return failureResponse::reloadApp;
    case wv2::renderProcessUnresponsive: return failureResponse::waitForPage;
    default: return failureResponse::keepPage;
    }
}

std::string processFailedLine(int processFailedKind, bool pageWindow) {
    const char* then = "";
    switch (responseTo(processFailedKind)) {
    case failureResponse::newWebView: then = pageWindow ? "it gets a new web view" : "a new web view is made"; break;
    case failureResponse::reloadApp: then = pageWindow ? "its page loads again" : "the page loads again"; break;
    case failureResponse::waitForPage:
        then = pageWindow ? "its page is not responding and is waited for"
                          : "the page is not responding and is waited for";
        break;
    case failureResponse::keepPage: then = pageWindow ? "its page stays" : "the page stays"; break;
    }
    return sprintf(pageWindow ? "WebView2 process of a window failed (kind %d); %s" : "WebView2 process failed (kind %d); %s",
                   processFailedKind, then);
}

bool unresponsivePage::reported(clock::time_point now) {
    // A repeated report leaves since_ alone, so the waiting time is measured from the first report
    // of the episode.
    if (ongoing_) return false;
    ongoing_ = true;
    ++episode_;
    since_ = now;
    return true;
}

bool unresponsivePage::ended() { return std::exchange(ongoing_, false); }

bool browserExits::third(std::chrono::steady_clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= std::chrono::minutes(1)) recent_.pop_front();
    recent_.push_back(now);
    // Keeping the newest three is enough: exits at 0, 30 and 59 seconds give true, and one at 61
    // drops the first and gives true again.
    if (recent_.size() > 3) recent_.pop_front();
    return recent_.size() == 3;
}

} // namespace kalnora
