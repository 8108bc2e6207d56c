// The application's pure pieces: durations in log lines, the start-failure
// choices and the smoke report.
#include "app_logic.h"

#include <gtest/gtest.h>

namespace kalnora {
namespace {

using namespace std::chrono_literals;

// Feeds fixed values to pure functions and compares what they return. Durations and start failures
// run through tables whose failure message names the input; the scale and report tests call
// directly. The tests share no state, so they can run in any order. durationText rounds to whole
// milliseconds before it picks a unit, so 999'600us becomes 1s while 999'400us stays 999ms; once a
// larger unit appears, the smaller ones follow even at zero, as in 1m0s.
TEST(AppLogic, DurationsAreWrittenWithUnitLetters) {
    struct testCase {
        std::chrono::nanoseconds d;
        std::string want;
    } const cases[] = {
        {850ms, "850ms"},         {0ns, "0ms"},           {999'400us, "999ms"},       {999'600us, "1s"},
        {2417ms, "2.417s"},       {2'417'400us, "2.417s"}, {90'500ms, "1m30.5s"},      {60s, "1m0s"},
        {3605s, "1h0m5s"},        {3600s + 7ms, "1h0m0.007s"}, {10s + 100ms, "10.1s"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

// A code that is no known start error is shown as "unknown" with buttons 101 and 103. The button
// lists are compared in order, so swapping two of them breaks a row even when the set stays the
// same.
TEST(AppLogic, StartFailureCodesChooseTheirButtons) {
    struct testCase {
        std::string code, shown;
        std::vector<int> buttons;
        int defaultButton;
    } const cases[] = {
        {"data-newer", "data-newer", {102, 103}, 103},
        {"data-update-failed", "data-update-failed", {102, 103}, 103},
        {"data-older", "data-older", {113, 102, 103}, 103},
        {"data-damaged", "data-damaged", {112, 102, 103}, 112},
        {"data-not-writable", "data-not-writable", {101, 102, 103}, 101},
        {"data-in-use", "data-in-use", {101, 102, 103}, 101},
        {"no-space", "no-space", {101, 102, 103}, 101},
        {"data-unheard-of", "unknown", {101, 103}, 101}, // begins with data- but has no text
        {"missing", "unknown", {101, 103}, 101},         // has a text, but is no start error
        {"port-in-use", "unknown", {101, 103}, 101},
        {"", "unknown", {101, 103}, 101},
    };
    for (const auto& c : cases) {
        startChoice choice = startChoices(c.code);
        EXPECT_EQ(choice.code, c.shown) << c.code;
        EXPECT_EQ(choice.buttons, c.buttons) << c.code;
        EXPECT_EQ(choice.defaultButton, c.defaultButton) << c.code;
    }
}

// The probe's tolerance at a window scale other than 1: less than 0.02 apart.
TEST(AppLogic, ScalesMatchWithinTheTolerance) {
    EXPECT_TRUE(scalesMatch(1.519, 1.5));
    EXPECT_FALSE(scalesMatch(1.52, 1.5));
    EXPECT_FALSE(scalesMatch(1.48, 1.5));
    EXPECT_TRUE(scalesMatch(1.5, 1.5));
    EXPECT_FALSE(scalesMatch(1.25, 1.5));
    // Being on the limit itself, this pair tells a strict less-than from a comparison that also
    // accepts equality.
    EXPECT_FALSE(scalesMatch(0.04, 0.02)); // as doubles these two lie exactly 0.02 apart
}

TEST(AppLogic, SmokeReportKeepsItsLayout) {
    smokeRun passed;
    passed.ServerReady = passed.PageReady = passed.Graceful = true;
    passed.Title = "Kalnora <budżet> & co";
    passed.Path = "/app";
    passed.Lang = "pl";
    passed.PageScale = 1.25;
    passed.WindowScale = 1;
    passed.Milliseconds = 4321;
    EXPECT_EQ(smokeReport(passed), "{\n"
                                   "  \"serverReady\": true,\n"
                                   "  \"pageReady\": true,\n"
                                   "  \"title\": \"Kalnora \\u003cbudżet\\u003e \\u0026 co\",\n"
                                   "  \"path\": \"/app\",\n"
                                   "  \"lang\": \"pl\",\n"
                                   "  \"pageScale\": 1.25,\n"
                                   "  \"windowScale\": 1,\n"
                                   "  \"graceful\": true,\n"
                                   "  \"milliseconds\": 4321\n"
                                   "}");

    smokeRun failed;
    failed.Failure = "the server did not start: data-damaged \"x\"\nline";
    failed.PageScale = 1.5;
    std::string report = smokeReport(failed);
    EXPECT_NE(report.find("  \"pageScale\": 1.5,\n"), std::string::npos) << report;
    // Quotes and line breaks in the failure are escaped, and its key stands between graceful and
    // milliseconds, both left at their defaults here.
    EXPECT_NE(report.find("  \"graceful\": false,\n  \"failure\": \"the server did not start: data-damaged "
                          "\\\"x\\\"\\nline\",\n  \"milliseconds\": 0\n}"),
              std::string::npos)
        << report;
}

} // namespace
} // namespace kalnora
