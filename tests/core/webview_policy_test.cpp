// Which addresses a web view may show, and how page messages are read.
#include "bridge.h"
#include "navigation.h"
#include "webview_rules.h"

#include <gtest/gtest.h>

namespace kalnora {
namespace {

constexpr const char* origin = "http://127.0.0.1:4312";

TEST(NavigationPolicy, ClassifiesAddresses) {
    struct testCase {
        const char* address;
        const char* origin;
        navKind expected;
        const char* scheme;
    };
    const testCase cases[] = {
        {"http://127.0.0.1:4312", origin, navInside, "http"},
        {"http://127.0.0.1:4312/app", origin, navInside, "http"},
        {"http://127.0.0.1:43120/app", origin, navExternal, "http"},      // a longer port with the same digits
        {"http://127.0.0.1:4312@evil.example/", origin, navExternal, "http"}, // the origin as a user name
        {"HTTP://127.0.0.1:4312/app", origin, navExternal, "HTTP"},       // byte-exact origin test
        {"http://127.0.0.1:4312/app", "", navExternal, "http"},           // before the server is ready
        {"https://example.com/", origin, navExternal, "https"},
        {"HTTPS://example.com/", origin, navExternal, "HTTPS"},
        {"mailto:budget@example.com", origin, navExternal, "mailto"},
        {"about:blank", "", navInside, "about"},
        {"data:text/html,<p>", origin, navInside, "data"},
        {"file:///C:/Windows/notepad.exe", origin, navRefused, "file"},
        {"ms-settings:display", origin, navRefused, "ms-settings"},
        {"", origin, navRefused, "?"},
        {":nothing", origin, navRefused, "?"},
        {"no scheme at all", origin, navRefused, "?"},
        {"?:", origin, navRefused, "?"},                                   // not a scheme's letters
        {"evil\nnavigation refused: x:", origin, navRefused, "?"},         // a line break for the log
        {"1http://example.com/", origin, navRefused, "?"},
        {"x-App.v2+b:thing", origin, navRefused, "x-App.v2+b"},
    };
    for (const testCase& c : cases) {
        EXPECT_EQ(navigationFor(c.address, c.origin), c.expected) << c.address << " with " << c.origin;
        EXPECT_EQ(schemeOf(c.address), c.scheme) << c.address;
    }
}

TEST(NavigationPolicy, ApplicationPagesLieStrictlyUnderTheOrigin) {
    EXPECT_TRUE(isAppAddress("http://127.0.0.1:4312/app", origin));
    EXPECT_TRUE(isAppAddress("http://127.0.0.1:4312/", origin));
    EXPECT_FALSE(isAppAddress("http://127.0.0.1:4312", origin));
    EXPECT_FALSE(isAppAddress("http://127.0.0.1:43121/app", origin));
    EXPECT_FALSE(isAppAddress("http://127.0.0.1:4312/app", ""));
    EXPECT_TRUE(underOrigin("http://127.0.0.1:4312", origin));
    EXPECT_FALSE(underOrigin("http://127.0.0.1:4312x", origin));
}

TEST(NavigationPolicy, SplashesAndRefusalsAreMatchedOnce) {
    const std::string app = std::string(origin) + "/app";
    pendingNavigations pending;
    EXPECT_FALSE(pending.takeSplash("data:a")) << "none was asked for";
    pending.expectSplash("data:a");
    pending.expectSplash("data:b");
    EXPECT_FALSE(pending.takeSplash("data:c"));
    EXPECT_TRUE(pending.takeSplash("data:b"));
    EXPECT_FALSE(pending.takeSplash("data:a")) << "one asked for earlier starts with a later one";
    pending.expectSplash("data:c");
    EXPECT_TRUE(pending.takeSplash("about:blank")) << "the engine's other address for a page shown from text";
    EXPECT_FALSE(pending.takeSplash("about:blank"));

    pending.refused(7);
    EXPECT_EQ(pending.shownAfter(7, false, app, origin), std::nullopt) << "the refusal's own completion";
    EXPECT_EQ(pending.shownAfter(7, false, app, origin), "") << "matched once";
    for (std::uint64_t id = 100; id <= 116; ++id) pending.refused(id);
    EXPECT_EQ(pending.shownAfter(100, false, app, origin), "") << "the oldest of 17 is no longer kept";
    EXPECT_EQ(pending.shownAfter(101, false, app, origin), std::nullopt);
    EXPECT_EQ(pending.shownAfter(116, false, app, origin), std::nullopt);

    pending.expectSplash("data:d");
    EXPECT_EQ(pending.shownAfter(9, true, origin, origin), "") << "the origin itself is no application page";
    EXPECT_TRUE(pending.takeSplash("data:d"));
    pending.expectSplash("data:e");
    EXPECT_EQ(pending.shownAfter(10, true, app, origin), app);
    EXPECT_FALSE(pending.takeSplash("data:e")) << "an application page ends the splash exception";

    // A new web view after a lost one: its navigation ids start again, and
    // the old one's splashes and refusals no longer match.
    pending.expectSplash("data:f");
    pending.refused(3);
    pending.forgetAll();
    EXPECT_FALSE(pending.takeSplash("data:f"));
    EXPECT_EQ(pending.shownAfter(3, false, app, origin), "");
}

// A failed completion keeps the page shown only when the document stayed:
// cancelled or turned into a download, and the web view still at the page's address.
TEST(NavigationPolicy, AFailedCompletionKeepsThePageOnlyWhenItsDocumentStayed) {
    const std::string page = std::string(origin) + "/app/transactions";
    const std::string other = std::string(origin) + "/app/other";
    struct completionCase {
        const char* name;
        bool success;
        int status;
        std::string address; // the web view's source after the completion
        std::string shown;   // the page before it
        std::optional<std::string> after;
    };
    const completionCase cases[] = {
        {"a download", false, wv2::connectionAborted, page, page, std::nullopt},
        {"window.stop()", false, wv2::operationCanceled, page, page, std::nullopt},
        {"a load that failed", false, 12, page, page, ""},            // CANNOT_CONNECT: an error document
        {"an unknown failure", false, wv2::webErrorUnknown, page, page, ""},
        {"another document came", false, wv2::operationCanceled, other, page, ""},
        {"nothing was shown", false, wv2::connectionAborted, page, "", ""},
        {"a success", true, wv2::webErrorUnknown, other, page, other},
    };
    for (const completionCase& c : cases) {
        SCOPED_TRACE(c.name);
        pendingNavigations pending;
        EXPECT_EQ(pending.shownAfter(5, c.success, c.address, origin, c.status, c.shown), c.after);
        EXPECT_EQ(documentKept(c.success, c.status, c.address, c.shown), !c.after.has_value());
    }
    // A refused navigation's completion is matched before: its refusal is used up.
    pendingNavigations refusing;
    refusing.refused(7);
    EXPECT_EQ(refusing.shownAfter(7, false, page, origin, wv2::operationCanceled, page), std::nullopt);
    EXPECT_EQ(refusing.shownAfter(7, false, other, origin, wv2::operationCanceled, page), "");
}

TEST(BridgeMessages, DecodesKnownKeysAndDropsWrongTypes) {
    auto call = decodeBridgeMessage(R"({"type":"call","id":7,"method":"pickFolder","start":"C:\\x","purpose":"data"})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->Type, "call");
    EXPECT_EQ(call->ID, 7);
    EXPECT_EQ(call->Method, "pickFolder");
    EXPECT_EQ(call->Start, "C:\\x");
    EXPECT_EQ(call->Purpose, "data");

    auto probe = decodeBridgeMessage(
        R"({"type":"probe-result","ready":true,"title":"Budżet","path":"/app","lang":"pl","scale":1.25,"extra":[1]})");
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->Ready);
    EXPECT_EQ(probe->Title, "Budżet");
    EXPECT_EQ(probe->Lang, "pl");
    EXPECT_DOUBLE_EQ(probe->Scale, 1.25);

    // Keys in another letter case fill their field when no key matches exactly.
    auto loose = decodeBridgeMessage(R"({"TYPE":"close-state","Dirty":true,"ID":9007199254740993})");
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->Type, "close-state");
    EXPECT_TRUE(loose->Dirty);
    EXPECT_EQ(loose->ID, 9007199254740993LL);
    auto empty = decodeBridgeMessage("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Type, "");

    const char* refused[] = {
        "",
        "not json",
        "[1,2]",
        "\"call\"",
        "null",
        R"({"type":"call","id":"7"})",
        R"({"type":"call","id":1.5})",
        R"({"type":"call","id":9223372036854775808})",
        R"({"type":7})",
        R"({"type":"close-state","dirty":"yes"})",
        R"({"type":"probe-result","scale":"1"})",
        R"({"type":"call","id":1,"method":"pickFolder","start":{}})",
    };
    for (const char* text : refused) EXPECT_FALSE(decodeBridgeMessage(text)) << text;
}

TEST(BridgeMessages, RepliesAreCompactWithTheirId) {
    EXPECT_EQ(hostReply(3, nullptr), R"({"type":"host-reply","id":3,"value":null})");
    EXPECT_EQ(hostReply(-4, "C:\\Budżet"), R"({"type":"host-reply","id":-4,"value":"C:\\Budżet"})");
    EXPECT_EQ(hostReply(5, {{"ok", false}, {"error", "updateBusy"}}),
              R"({"type":"host-reply","id":5,"value":{"error":"updateBusy","ok":false}})");
}

TEST(BrowserArguments, OnlyADevToolsPortAddsOne) {
    EXPECT_EQ(browserArgs(0), std::vector<std::string>{});
    EXPECT_EQ(browserArgs(-5), std::vector<std::string>{});
    EXPECT_EQ(browserArgs(9222), std::vector<std::string>{"--remote-debugging-port=9222"});
}

TEST(RuntimeVersions, ComparesAndRecognisesVersions) {
    EXPECT_EQ(compareVersions("100.0.1185.39", "100.0.1185.39"), 0);
    EXPECT_EQ(compareVersions("100.0.1185.40", "100.0.1185.39"), 1);
    EXPECT_EQ(compareVersions("99.0.9999.99", "100.0.1185.39"), -1);
    EXPECT_EQ(compareVersions("120.0.2210.91", "100.0.1185.39"), 1);
    EXPECT_EQ(compareVersions("100", "100.0.0.0"), 0);
    // A registered version is outside input: whatever it holds, the comparison ends.
    EXPECT_EQ(compareVersions("100.0.1185.39x", "100.0.1185.39"), 0);
    EXPECT_EQ(compareVersions("100.0.1185.39 ", "100.0.1185.39"), 0);
    EXPECT_EQ(compareVersions("beta", "0"), 0);
    EXPECT_EQ(compareVersions("1.x.5", "1.0.4"), 1);
    EXPECT_EQ(compareVersions("100..1185", "100.0.1185"), 0);
    EXPECT_EQ(compareVersions("99999999999999999999.1", "1.0"), -1) << "a part too large for 64 bits counts as 0";
    EXPECT_FALSE(usableVersion(""));
    EXPECT_FALSE(usableVersion("0.0.0.0"));
    EXPECT_TRUE(usableVersion("120.0.2210.91"));
}

} // namespace
} // namespace kalnora
