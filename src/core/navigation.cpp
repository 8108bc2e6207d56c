/*
 * Decides where a navigation may go and what a finished one leaves on show. navigationFor sorts an
 * address into inside, external or refused, and pendingNavigations remembers the splashes asked
 * for and the ids of refused navigations. Both must be recorded before the matching event is
 * handled, because takeSplash and shownAfter judge an event by what is remembered at that moment.
 */
#include "navigation.h"

#include "format.h"
#include "splash.h"

#include <algorithm>

namespace kalnora {

namespace {

// Refused navigations remembered at most: a runtime completes each at once.
constexpr size_t refusalsKept = 16;

} // namespace

bool underOrigin(std::string_view address, std::string_view origin) {
    // The origin must be followed by a slash or by nothing: a bare prefix test would let an origin
    // with port 80 take in an address with port 8080. An empty origin, which would be a prefix of
    // everything, matches nothing.
    return !origin.empty() && address.starts_with(origin) &&
           (address.size() == origin.size() || address[origin.size()] == '/');
}

bool isAppAddress(std::string_view address, std::string_view origin) {
    // The bare origin is not enough; at least the slash after it must be there.
    return underOrigin(address, origin) && address.size() > origin.size();
}

navKind navigationFor(std::string_view address, std::string_view origin) {
    if (underOrigin(address, origin)) return navInside;
    // Schemes are compared without case, whereas the origin above must match exactly.
    std::string lower = asciiLower(address);
    if (lower.starts_with("about:") || lower.starts_with("data:")) return navInside;
    if (lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:")) return navExternal;
    return navRefused;
}

std::string schemeOf(std::string_view address) {
    // A scheme is a letter, then letters, digits, "+", "-" and "."; anything
    // else before the colon is not written to the log.
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0 || !letter(address[0])) return "?";
    // One unfit character gives "?" for the whole scheme, so no part of it is passed on.
    for (char c : address.substr(0, colon))
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "?";
    return std::string(address.substr(0, colon));
}

void pendingNavigations::expectSplash(std::string address) { splashes_.push_back(std::move(address)); }

bool pendingNavigations::takeSplash(std::string_view address) {
    // The engine may report a page shown from text as "about:blank" instead of its own address.
    auto asked = std::find_if(splashes_.begin(), splashes_.end(), [address](const std::string& splash) {
        // The blank address fits any splash, so the search then stops at the oldest one waiting.
        return address == splash || address == blankAddress;
    });
    if (asked == splashes_.end()) return false;
    // Splashes asked for before the one found are dropped with it: with A, B and C waiting, taking
    // B leaves only C.
    splashes_.erase(splashes_.begin(), asked + 1);
    return true;
}

void pendingNavigations::refused(std::uint64_t navigationId) {
    refused_.push_back(navigationId);
    // The list stays bounded even if completions never arrive: the seventeenth id pushes out the
    // first.
    if (refused_.size() > refusalsKept) refused_.pop_front();
}

bool documentKept(bool success, int webErrorStatus, std::string_view address, std::string_view shown) {
    bool leftInPlace = webErrorStatus == wv2::connectionAborted || webErrorStatus == wv2::operationCanceled;
    // Only an aborted or cancelled navigation to the very address on show counts as leaving the
    // document in place; any other failure does not.
    return !success && leftInPlace && !shown.empty() && address == shown;
}

std::optional<std::string> pendingNavigations::shownAfter(std::uint64_t navigationId, bool success,
                                                          const std::string& address, std::string_view origin,
                                                          int webErrorStatus, std::string_view shown) {
    // Must come before the other checks: a refused navigation also completes as a failure, and
    // further down that could be taken for the loss of the page on show. The id is forgotten once
    // it has been matched.
    if (auto refusal = std::find(refused_.begin(), refused_.end(), navigationId); !success && refusal != refused_.end()) {
        refused_.erase(refusal);
        return std::nullopt;
    }
    if (documentKept(success, webErrorStatus, address, shown)) return std::nullopt;
    // An empty text, unlike no value, says that no page of the app is on show: the navigation
    // failed or ended somewhere else.
    if (!success || !isAppAddress(address, origin)) return "";
    splashes_.clear(); // a splash that never started has nothing left to replace
    return address;
}

void pendingNavigations::forgetAll() {
    // Both lists go together, so later events are judged as if nothing had been pending.
    splashes_.clear();
    refused_.clear();
}

} // namespace kalnora
