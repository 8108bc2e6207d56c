// The navigation policy's classification: which addresses are the
// application's own, which go to the user's browser or mail program, and
// which are refused; and what a web view's navigations leave to match later.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalnora {

namespace wv2 {
// How a failed navigation ended, as NavigationCompleted reports it
// (COREWEBVIEW2_WEB_ERROR_STATUS): the values the launcher tells apart.
enum webErrorStatus : int {
    webErrorUnknown = 0,
    connectionAborted = 9,  // also a navigation that turned into a download
    operationCanceled = 14, // cancelled: window.stop(), replaced by another navigation, or refused
};
} // namespace wv2

// Whether a failed navigation left the document that was shown in place: it
// was cancelled or turned into a download before another document came
// (`webErrorStatus`), and the web view still shows the address it showed
// (`address`, its source after the completion, against `shown`).
bool documentKept(bool success, int webErrorStatus, std::string_view address, std::string_view shown);

enum navKind : int {
    navInside = 0,   // the application's own addresses, "about:" and "data:"
    navExternal = 1, // web and mail addresses that are not the application's
    navRefused = 2,  // anything else
};

// Where an address belongs, given the server's origin (empty until it is ready).
navKind navigationFor(std::string_view address, std::string_view origin);
// Whether the address is the origin itself or lies under it ("origin/…").
bool underOrigin(std::string_view address, std::string_view origin);
// Whether the address is an application page: strictly under "origin/".
bool isAppAddress(std::string_view address, std::string_view origin);
// The scheme for a log line, in its own letter case; "?" when there is no
// valid one.
std::string schemeOf(std::string_view address);

// What one web view's navigations leave to match later: the splashes it was
// asked to show whose navigation has not started, and the navigations the
// policy refused whose completion has not come.
class pendingNavigations {
public:
    // A splash this web view was asked to show (NavigateToString), by the
    // address its navigation will have.
    void expectSplash(std::string address);
    // Whether a navigation to the address is a splash asked for whose
    // navigation had not started; it then counts as started, with any asked
    // for before it.
    bool takeSplash(std::string_view address);
    // A navigation the policy cancelled: its completion (a failed one) leaves the page as it was.
    void refused(std::uint64_t navigationId);
    // The application page a completed navigation left shown ("" for none),
    // or nothing when it left the page as it was: a refused navigation, or
    // one whose failure kept the document shown before (`shown`, see
    // documentKept). An application page ends the splash exception.
    std::optional<std::string> shownAfter(std::uint64_t navigationId, bool success, const std::string& address,
                                          std::string_view origin, int webErrorStatus = wv2::webErrorUnknown,
                                          std::string_view shown = {});
    // The web view these were kept for is gone: a new one numbers its
    // navigations afresh and has shown no splash, so nothing is matched.
    void forgetAll();

private:
    std::vector<std::string> splashes_; // asked for, oldest first
    std::deque<std::uint64_t> refused_; // navigations refused whose completion has not come
};

} // namespace kalnora
