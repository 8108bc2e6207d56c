// The navigation policy once the server is ready, end to end: addresses that
// only look like the application's, pages the web view may show only before
// that, and new windows that nobody asked for.
#include "web_run.h"

#include <gtest/gtest.h>

#include <winsock2.h>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A port of at most 6553 on which nothing listens now: only such a port has a
// longer one (65535 at most) that begins with the same digits.
int freeShortPort() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    for (int port = 2000 + static_cast<int>(GetCurrentProcessId() % 4000); port <= 6553; ++port) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<u_short>(port));
        bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        closesocket(s);
        if (free) return port;
    }
    return 0;
}

size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at) ++found;
    return found;
}

// An address that begins like the origin but goes on with more port digits
// opens in the browser, and an "about:" page is refused. (From an application
// page the engine starts no navigation for a "file:" link at all: the unit
// tests give the policy that address.) A new window that no one asked for
// leaves no trace at all.
TEST(WebView, OtherAddressesAreRefusedOnceTheServerIsReady) {
    int port = freeShortPort();
    ASSERT_NE(port, 0);
    webRun web;
    launcherRun& run = web.run();
    writeFile(run.file("window.json"), "{\"port\": " + std::to_string(port) + "}");
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    web.open("/app/test/links");
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(web.eval("location.origin"), origin) << "the server took another port; log:\n" << run.log();
    std::string longer = origin + "0/app";
    ASSERT_EQ(web.eval("document.getElementById('longer-port').href"), longer);

    struct testCase {
        const char* name;
        const char* link;
        std::string opened;  // what the shell opened, empty for nothing
        std::string refused; // the scheme in the log line
    };
    const testCase cases[] = {
        {"a longer port with the same digits", "#longer-port", longer, "http"},
        {"an about: page", "#about", "", "about"},
    };
    size_t opened = 0;
    for (const testCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t from = web.journal().entries().size();
        size_t refusals = count(run.log(), " navigation refused: ");
        EXPECT_FALSE(web.page().click(c.link));
        auto started = web.journal().waitFor(
            [](const json& e) { return e.value("event", "") == "NavigationStarting"; }, 30s, from);
        ASSERT_TRUE(started);
        EXPECT_EQ((*started)["cancel"], true) << *started;
        EXPECT_EQ(count(run.log(), " navigation refused: "), refusals + 1) << run.log();
        EXPECT_EQ(count(run.log(), " navigation refused: " + c.refused + "\n"), 1u) << run.log();
        if (!c.opened.empty()) {
            EXPECT_EQ(waitForOpened(run, ++opened), c.opened);
        }
        EXPECT_EQ(web.eval("location.pathname"), "/app/test/links");
    }

    // A script opens an external page in a new window without a gesture: nothing happens, nothing is
    // logged. (A fresh document: the clicks above gave the old one a gesture that window.open would take.)
    web.open("/app/test/links");
    std::string before = run.log();
    size_t from = web.journal().entries().size();
    web.eval("setTimeout(() => scriptOpen('https://example.com/unasked'), 0); 0");
    auto unasked = web.journal().waitFor(
        [](const json& e) { return e.value("event", "") == "NewWindowRequested"; }, 30s, from);
    ASSERT_TRUE(unasked);
    EXPECT_EQ((*unasked)["uri"], "https://example.com/unasked");
    EXPECT_EQ((*unasked)["userInitiated"], false);
    EXPECT_EQ((*unasked)["handled"], true) << "no window of the engine's own opens";
    EXPECT_EQ(run.log(), before); // the handler has returned once the runtime journals the event
    EXPECT_EQ(run.opened().size(), opened);

    PostMessageW(web.main(), WM_CLOSE, 0, 0);
    EXPECT_EQ(run.wait(60s), 0);
}

} // namespace
} // namespace kalnora::testing
