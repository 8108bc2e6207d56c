// Smoke runs with the web view whose report must not be fooled: a probe
// result that a document outside the application posts, and a server that
// does not stop when asked.
#include "web_run.h"

#include <gtest/gtest.h>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json reportOf(const launcherRun& run) {
    return json::parse(readFile(run.home() + "\\logs\\smoke.json"), nullptr, false);
}

// The splash gets the page script too; what it posts as a probe result is
// not the application's answer. The server is held back until the splash has
// spoken, so the splash is surely the document that posts.
TEST(Smoke, AProbeResultFromTheSplashChangesNothing) {
    tempFolder gate;
    std::string ready = gate / "ready";
    webRun web({"--smoke-test", "--smoke-hold", "0"}, {{"STANDIN_READY_GATE", ready}});
    launcherRun& run = web.run();
    run.start();
    ASSERT_TRUE(web.journal().waitFor([](const json& e) {
        return e.value("event", "") == "NavigationCompleted" && e.value("uri", "").starts_with("data:");
    }, 60s));
    web.eval("chrome.webview.postMessage(JSON.stringify({type: 'probe-result', ready: true, title: 'forged',"
             " path: '/forged', lang: 'xx', scale: 1})); 0");
    auto forged = web.journal().waitFor([](const json& e) {
        return e.value("event", "") == "WebMessageReceived" && e["message"].is_string() &&
               e["message"].get<std::string>().find("forged") != std::string::npos;
    }, 30s);
    ASSERT_TRUE(forged);
    EXPECT_TRUE((*forged)["source"].get<std::string>().starts_with("data:")) << *forged;
    EXPECT_FALSE(run.logged("smoke: page ready=true path=/forged lang=xx scale=1.00 window=1.00")) << run.log();
    writeFile(ready, "");

    EXPECT_EQ(run.wait(120s), 0) << run.log();
    json report = reportOf(run);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["serverReady"], true);
    EXPECT_EQ(report["pageReady"], true);
    EXPECT_EQ(report["title"], "Transactions - Kalnora");
    EXPECT_EQ(report["path"], "/app");
    EXPECT_EQ(report["lang"], "en");
    EXPECT_EQ(report["graceful"], true);
    EXPECT_FALSE(report.contains("failure")) << report.dump();
    std::string log = run.log();
    size_t judged = 0;
    for (size_t at = 0; (at = log.find(" smoke: page ready=", at)) != std::string::npos; ++at) ++judged;
    EXPECT_EQ(judged, 1u) << log;
    EXPECT_TRUE(run.logged("smoke: page ready=true path=/app lang=en scale=1.00 window=1.00")) << log;
}

// A server that goes on after the end of its input is ended after 15 seconds:
// the run fails, though every other step passed.
TEST(Smoke, AServerThatDoesNotStopFailsTheRun) {
    webRun web({"--smoke-test", "--smoke-hold", "0"}, {{"STANDIN_IGNORE_STDIN", "1"}});
    launcherRun& run = web.run();
    run.start();
    EXPECT_EQ(run.wait(180s), 1) << run.log();
    json report = reportOf(run);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["serverReady"], true);
    EXPECT_EQ(report["pageReady"], true);
    EXPECT_EQ(report["path"], "/app");
    EXPECT_EQ(report["graceful"], false);
    EXPECT_EQ(report["failure"], "not every step passed");
    EXPECT_GE(report["milliseconds"].get<long long>(), 15000);
    EXPECT_TRUE(run.logged("server stopped: graceful=false code=1")) << run.log();
    EXPECT_TRUE(run.logged("end: code 1")) << run.log();
}

} // namespace
} // namespace kalnora::testing
