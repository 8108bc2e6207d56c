// A data move started from the application's own settings page, with the
// web view: the launcher follows the server to the new folder and shows the
// data settings at the new address.
#include "web_run.h"

#include <gtest/gtest.h>

#include <regex>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The ports of the "server ready" lines, in order.
std::vector<std::string> readyPorts(const std::string& log) {
    std::vector<std::string> ports;
    std::regex line(R"( server ready on port (\d+) after )");
    for (auto m = std::sregex_iterator(log.begin(), log.end(), line); m != std::sregex_iterator(); ++m)
        ports.push_back((*m)[1]);
    return ports;
}

TEST(WebView, AfterADataMoveTheDataSettingsShowAtTheNewAddress) {
    tempFolder target;
    std::string moved = target / "Moved";
    // The port the launcher asks for again is taken by then: the server comes back on another one.
    webRun web({}, {{"STANDIN_PORT_TAKEN_IN", moved}});
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    web.open("/app/settings/data");
    ASSERT_TRUE(web.drawn("input[name=dataDir]")) << "the form was never drawn";
    size_t from = web.journal().entries().size();
    web.eval("document.querySelector('input[name=dataDir]').value = " + json(moved).dump() + "; 0");
    EXPECT_FALSE(web.page().click("form button"));

    auto shown = web.completed("/app/settings/data", from);
    ASSERT_TRUE(shown) << run.log();
    EXPECT_TRUE(run.logged("data moved from " + run.data() + " to " + moved)) << run.log();
    std::vector<std::string> ports = readyPorts(run.log());
    ASSERT_EQ(ports.size(), 2u) << run.log();
    ASSERT_NE(ports[0], ports[1]);
    std::string address = "http://127.0.0.1:" + ports[1] + "/app/settings/data";
    EXPECT_EQ((*shown)["uri"], address);
    EXPECT_EQ(web.calls("WebView.Navigate").back()["args"][0], address);
    EXPECT_TRUE(eventually([&] {
        return web.eval("(document.querySelector('code') || {}).textContent || ''") == moved;
    })) << "the page names the new folder";

    web.closeMainToTheEnd();
}

} // namespace
} // namespace kalnora::testing
