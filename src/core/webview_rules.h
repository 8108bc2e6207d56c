// The WebView2 runtime's rules that need no Windows: which registered
// versions name a runtime, how versions compare, the browser arguments the
// launcher's options ask for, and what a failed WebView2 process calls for.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kalnora {

namespace wv2 {
// Which process failed, as ProcessFailed reports it (COREWEBVIEW2_PROCESS_FAILED_KIND).
enum processFailedKind : int {
    browserProcessExited = 0,
    renderProcessExited = 1, // the main frame's renderer
    renderProcessUnresponsive = 2,
    frameRenderProcessExited = 3, // a subframe's renderer only
    utilityProcessExited = 4,
    sandboxHelperProcessExited = 5,
    gpuProcessExited = 6,
    ppapiPluginProcessExited = 7,
    ppapiBrokerProcessExited = 8,
    unknownProcessExited = 9,
};
} // namespace wv2

// A registered version names a runtime unless it is empty or "0.0.0.0".
bool usableVersion(std::string_view version);
// Compares dotted version numbers part by part; missing parts, and parts that
// are not numbers, count as 0.
int compareVersions(std::string_view a, std::string_view b);

// The additional browser arguments for the --devtools-port option.
std::vector<std::string> browserArgs(long long devtoolsPort);

// ---- Process failures ----

// What a window does when a WebView2 process of its web view failed.
enum class failureResponse {
    newWebView,  // the browser exited: the web view is closed for good, a new one takes its place
    reloadApp,   // the page's own renderer is gone: the application's start page loads again
    waitForPage, // the page's renderer does not answer (a long script, a busy machine): the page is waited for
    keepPage,    // a process the page does not live in (a subframe's, the GPU's, a helper): the page stays
};
// The response to a failure of that kind (wv2::processFailedKind); a kind not
// known here leaves the page alone.
failureResponse responseTo(int processFailedKind);

// The log line of a process failure in the main window's web view, or in a
// page window's: it names the kind and what follows from it.
std::string processFailedLine(int processFailedKind, bool pageWindow);

// ---- A page that does not respond ----

// How long a page may stay unresponsive before the user is asked whether to
// wait or to load it again, and how long "Wait" waits before asking again.
// The runtime reports an unresponsive renderer every few seconds, also for a
// long script or a machine that is briefly overloaded; a quarter of a minute
// lets such a moment pass unasked, and is still short enough for a user who
// looks at a frozen window.
inline constexpr std::chrono::seconds unresponsiveQuestionAfter{15};

// A window's episodes of an unresponsive page. An episode begins with the
// runtime's first report and ends when the page answers again, loads a new
// document, or its renderer is gone.
class unresponsivePage {
public:
    using clock = std::chrono::steady_clock;
    // A report of the runtime at `now`; true when it begins an episode.
    bool reported(clock::time_point now);
    // The episode going on ends; true when there was one.
    bool ended();
    bool ongoing() const { return ongoing_; }
    // Numbers the episodes from 1, so that what was planned for one that
    // ended (a later question) does nothing in the next.
    unsigned episode() const { return episode_; }
    // When the episode going on began.
    clock::time_point since() const { return since_; }

private:
    bool ongoing_ = false;
    unsigned episode_ = 0;
    clock::time_point since_{};
};

// A browser that keeps exiting is not made again for ever: the exits of the
// last minute, counted one per browser that ended.
class browserExits {
public:
    // Counts an exit at `now`; true when it is the third within a minute.
    bool third(std::chrono::steady_clock::time_point now);

private:
    std::deque<std::chrono::steady_clock::time_point> recent_; // oldest first, at most three
};

} // namespace kalnora
