// The application's pure pieces: the smoke run's record and its report, the
// start-failure dialog's choices for a server's code, and durations as the
// start line writes them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kalnora {

// The record of one smoke run and its report, logs\smoke.json.
struct smokeRun {
    bool ServerReady = false;
    bool PageReady = false;
    std::string Title;
    std::string Path;
    std::string Lang;
    double PageScale = 0;
    double WindowScale = 0;
    bool Graceful = false;
    std::string Failure;
    long long Milliseconds = 0;
    std::chrono::milliseconds hold{1000};
    bool probed = false;
};

// The report's text: fixed key order, two-space indent, shortest numbers.
std::string smokeReport(const smokeRun& run);

// Whether a page drawn at one scale fits a window at the other (less than 0.02 apart).
bool scalesMatch(double page, double window);

// A duration as the start line writes it: 850ms, 2.417s, 1m30.5s, 1h0m5s.
std::string durationText(std::chrono::nanoseconds d);

// The buttons and default of the start-failure dialog for a server's code.
struct startChoice {
    std::string code; // the accepted code, or "unknown"
    std::vector<int> buttons;
    int defaultButton;
};
startChoice startChoices(std::string_view code);

} // namespace kalnora
