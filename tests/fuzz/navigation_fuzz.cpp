// The addresses a web view reports, and what its navigations leave to match.
//
// Addresses are built knowing where they belong: the server's origin
// itself and pages under it; addresses that only begin like it (a longer
// port with the same first digits, an at sign that makes it another host's
// user part, another character after the port); the origin in other letter
// cases, over https, on other hosts; "about:", "data:" and "mailto:" in
// any case; other schemes and no scheme; and all of this while the origin
// is not yet known. The classification, the origin test and the scheme for
// the log line must match what the address was built as. Any bytes at all
// keep the relations that follow from the rules (case does not matter
// without an origin; what decided a class stays decided whatever follows).
//
// A web view's pending navigations are fuzzed as a sequence of events
// (splashes asked for and started, under their own address or as
// about:blank; navigations refused; completions with ids, success or
// failure, under the origin or elsewhere; a new web view) against a model
// of the bookkeeping: a splash started counts with all asked for before
// it, a refused navigation's failed completion leaves the page as it was
// (the last 16 refusals are remembered), an application page ends the
// splashes that never started.
#include "generate.h"
#include "navigation.h"
#include "property.h"

#include <algorithm>
#include <deque>
#include <optional>

using namespace kalnora;
using namespace kalnora::fuzz;

namespace {

const char* kindName(navKind k) { return k == navInside ? "inside" : k == navExternal ? "external" : "refused"; }

struct builtAddress {
    std::string address;
    navKind kind;
    bool under = false; // the origin itself, or under "origin/"
    bool app = false;   // strictly under "origin/"
    std::string scheme; // what the log line shows
};

// A tail of any bytes.
std::string anyTail(source& in) { return in.coin() ? std::string(in.pick({"", "/app", "/app/settings/data?x=1#y", "/"})) : in.text(20); }

builtAddress buildAddress(source& in, const std::string& origin, const std::string& port) {
    std::string server = "http://127.0.0.1:" + port;
    switch (in.below(11)) {
    case 0:
        if (!origin.empty()) return {origin, navInside, true, false, "http"};
        return {server, navExternal, false, false, "http"}; // before the server is ready its address is external
    case 1: {
        std::string page = "/" + anyTail(in);
        if (!origin.empty()) return {origin + page, navInside, true, true, "http"};
        return {server + page, navExternal, false, false, "http"};
    }
    case 2: // a longer port that begins with the same digits
        return {server + std::string(1, static_cast<char>('0' + in.below(10))) + anyTail(in), navExternal, false, false, "http"};
    case 3: // the origin as another host's user part, or another character after the port
        return {server + in.pick({"@evil.example/", "@127.0.0.1:1/", ".evil.example/", "?x", "#app", ":80/app", "\\app", "%2F"}) +
                    anyTail(in),
                navExternal, false, false, "http"};
    case 4: { // the server's address in another case, or over https: the origin is compared byte for byte
        std::string scheme = in.pick({"HTTP", "Http", "hTTp"});
        if (in.coin()) return {"https://127.0.0.1:" + port + "/" + anyTail(in), navExternal, false, false, "https"};
        return {scheme + "://127.0.0.1:" + port + "/" + anyTail(in), navExternal, false, false, scheme};
    }
    case 5: { // other hosts
        std::string scheme = in.pick({"http", "https", "HTTPS", "Https"});
        return {scheme + "://" + in.pick({"localhost:", "127.0.0.2:", "[::1]:", "example.com:"}) + port + anyTail(in),
                navExternal, false, false, scheme};
    }
    case 6: { // about: and data: in any case
        std::string scheme = in.recased(in.pick({"about", "data"}));
        return {scheme + ":" + in.pick({"blank", "text/html,<p>x</p>", "text/html;base64,AAAA"}) + anyTail(in), navInside,
                false, false, scheme};
    }
    case 7: {
        std::string scheme = in.recased("mailto");
        return {scheme + ":" + in.pick({"anna@example.com", "", "?subject=x"}) + anyTail(in), navExternal, false, false, scheme};
    }
    case 8: { // schemes of no kind the web view shows or the browser opens
        std::string scheme = in.recased(in.pick({"file", "javascript", "ftp", "ws", "httpx", "ms-settings", "a+b.c-d", "x1"}));
        return {scheme + ":" + anyTail(in), navRefused, false, false, scheme};
    }
    case 9: { // the web schemes without their slashes
        std::string scheme = in.recased(in.pick({"http", "https"}));
        return {scheme + ":" + in.pick({"", "/", "/x", "\\\\x"}), navRefused, false, false, scheme};
    }
    default: { // no scheme: nothing before a colon, or what cannot be a scheme
        std::string address = in.pick({"", ":", "://x", " http://x", "1http://x", "h ttp://x", "ht_tp://x", "\xC4\x85:x",
                                       "/app", "127.0.0.1:80/app", "-x:y"});
        // "127.0.0.1:80/app" has a colon, but "127.0.0.1" is no scheme: it starts with a digit.
        return {address, navRefused, false, false, "?"};
    }
    }
}

void classifyBuilt(source& in) {
    unsigned portNumber = in.coin() ? in.pick({80u, 1u, 43187u, 65535u, 8u}) : in.inRange(1u, 65535u);
    std::string port = std::to_string(portNumber);
    std::string origin = in.below(4) == 0 ? std::string() : "http://127.0.0.1:" + port;
    builtAddress a = buildAddress(in, origin, port);
    show("origin", printable(origin));
    show("address", printable(a.address));
    show("built as", kindName(a.kind));
    show("classified", kindName(navigationFor(a.address, origin)));
    REQUIRE(navigationFor(a.address, origin) == a.kind,
            "the origin and pages under \"origin/\" are inside, as about: and data:; other web and mail addresses external; the rest refused");
    REQUIRE(underOrigin(a.address, origin) == a.under, "only the origin itself or an address under \"origin/\" is the origin's");
    REQUIRE(isAppAddress(a.address, origin) == a.app, "only an address under \"origin/\" is an application page");
    show("scheme", printable(schemeOf(a.address)));
    REQUIRE(schemeOf(a.address) == a.scheme, "the log shows the address's scheme in its own case, \"?\" for none");
}

void classifyAnyBytes(std::string_view address, const std::string& origin) {
    show("origin", printable(origin));
    show("address", printable(address));
    navKind kind = navigationFor(address, "");
    // Without an origin, letter case decides nothing.
    REQUIRE(navigationFor(asciiUpperOf(address), "") == kind && navigationFor(asciiLowerOf(address), "") == kind,
            "without an origin the class does not depend on letter case");
    // What decided a class stays decided whatever follows.
    if (kind != navRefused) REQUIRE(navigationFor(std::string(address) + "x/:@", "") == kind, "a class is decided by how the address begins");
    // The origin only takes addresses that begin with it and "/" (or are it).
    if (!address.starts_with(origin) || origin.empty()) REQUIRE(navigationFor(address, origin) == kind, "an origin changes only its own addresses");
    if (!origin.empty()) {
        std::string under = origin + "/" + std::string(address);
        REQUIRE(underOrigin(under, origin) && isAppAddress(under, origin) && navigationFor(under, origin) == navInside,
                "every address under \"origin/\" is an application page");
        std::string after = origin + std::string(address);
        bool expectedUnder = address.empty() || address[0] == '/';
        REQUIRE(underOrigin(after, origin) == expectedUnder, "the origin followed by anything but \"/\" is not the origin's");
        REQUIRE(isAppAddress(after, origin) == (!address.empty() && address[0] == '/'), "an application page lies strictly under \"origin/\"");
    }
    std::string scheme = schemeOf(address);
    if (scheme != "?") {
        REQUIRE(address.starts_with(scheme + ":"), "the scheme is what comes before the first colon");
        REQUIRE(schemeOf(std::string(address) + ":x") == scheme, "the first colon ends the scheme");
        REQUIRE(schemeOf(asciiUpperOf(address)) == asciiUpperOf(scheme), "the scheme keeps the address's letter case");
    } else {
        REQUIRE(schemeOf(std::string(address) + "y:") == "?" || address.find(':') == std::string_view::npos,
                "what is no scheme before its colon stays none");
    }
}

// ---- The pending navigations of one web view ----

// The bookkeeping as its rules say, written plainly.
struct modelPending {
    std::vector<std::string> splashes; // asked for, oldest first
    std::deque<std::uint64_t> refusals; // oldest first, at most 16

    bool take(const std::string& address) {
        for (size_t i = 0; i < splashes.size(); ++i) {
            if (splashes[i] == address || address == "about:blank") {
                splashes.erase(splashes.begin(), splashes.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                return true;
            }
        }
        return false;
    }
    void refuse(std::uint64_t id) {
        refusals.push_back(id);
        if (refusals.size() > 16) refusals.pop_front();
    }
    std::optional<std::string> completed(std::uint64_t id, bool success, const std::string& address, const std::string& origin) {
        if (!success) {
            if (auto it = std::find(refusals.begin(), refusals.end(), id); it != refusals.end()) {
                refusals.erase(it);
                return std::nullopt;
            }
            return "";
        }
        if (origin.empty() || !address.starts_with(origin + "/")) return "";
        splashes.clear();
        return address;
    }
};

void sequenceOfEvents(source& in) {
    static const char* const splashes[] = {"data:text/html;charset=utf-8;base64,PCFkb2N0eXBlIGh0bWw+Cg==",
                                           "data:text/html;charset=utf-8;base64,PGh0bWw+",
                                           "data:text/html;charset=utf-8;base64,PHA+"};
    pendingNavigations code;
    modelPending model;
    std::string origin;
    std::string events;
    for (size_t n = in.below(40); n > 0; --n) {
        std::uint64_t id = in.coin() ? in.inRange<std::uint64_t>(1, 6) : in.integer<std::uint64_t>();
        switch (in.below(7)) {
        case 0: {
            std::string address = in.pick(splashes);
            code.expectSplash(address);
            model.splashes.push_back(address);
            events += "splash asked " + address.substr(address.size() - 6) + "; ";
            break;
        }
        case 1: {
            std::string address = in.coin() ? std::string(in.pick(splashes))
                                             : std::string(in.pick({"about:blank", "ABOUT:BLANK", "http://127.0.0.1:80/app", "data:,x", ""}));
            events += "started " + printable(address) + "; ";
            show("events", events);
            REQUIRE(code.takeSplash(address) == model.take(address),
                    "a navigation is a splash asked for (or about:blank) whose navigation had not started");
            break;
        }
        case 2:
            code.refused(id);
            model.refuse(id);
            events += "refused " + std::to_string(id) + "; ";
            break;
        case 3:
        case 4: {
            bool success = in.coin();
            std::string address;
            switch (in.below(4)) {
            case 0: address = origin.empty() ? "http://127.0.0.1:80/app" : origin + "/app"; break;
            case 1: address = origin; break;
            case 2: address = in.pick(splashes); break;
            default: address = in.pick({"about:blank", "https://example.com/", "http://127.0.0.1:800/app"});
            }
            events += "completed " + std::to_string(id) + (success ? " ok " : " failed ") + printable(address) + "; ";
            show("events", events);
            show("origin", printable(origin));
            auto shown = code.shownAfter(id, success, address, origin);
            auto want = model.completed(id, success, address, origin);
            REQUIRE(shown == want,
                    "a refused navigation's failed completion leaves the page; a success under \"origin/\" shows that page; anything else shows none");
            break;
        }
        case 5:
            code.forgetAll();
            model = {};
            events += "new web view; ";
            break;
        default:
            origin = in.coin() ? std::string() : "http://127.0.0.1:" + std::string(in.pick({"80", "8", "43187"}));
            events += "origin " + origin + "; ";
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 2) {
        newCase();
        unsigned port = data[0] | (data[1] << 8);
        std::string origin = port == 0 ? std::string() : "http://127.0.0.1:" + std::to_string(port);
        classifyAnyBytes(bytes(data + 2, size - 2), origin);
    }
    source in(data, size);
    newCase();
    classifyBuilt(in);
    newCase();
    sequenceOfEvents(in);
    return 0;
}
