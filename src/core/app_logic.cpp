/*
 * Turns plain values into the texts and choices the launcher shows or writes, without touching
 * windows, files or shared state. A smoke run's record becomes JSON text built by hand, with
 * strings escaped through the settings encoder. Durations become short texts, and a server's
 * start-error code becomes the buttons of the start-failure dialog.
 */
#include "app_logic.h"

#include "buttons.h"
#include "contract.h"
#include "settings.h"
#include "text.h"

#include <fmt/format.h>

#include <cmath>

namespace kalnora {

namespace {

// JSON text of a string with <, > and & escaped like the settings files.
std::string jsonString(const std::string& s) { return encodeSettings(nlohmann::json(s)); }

std::string shortestNumber(double d) { return fmt::format("{}", d); }

} // namespace

std::string smokeReport(const smokeRun& r) {
    std::string out = "{\n";
    auto field = [&out](std::string_view key, const std::string& value) {
        // The opening "{\n" is two characters long, so only the first field goes without a comma
        // before it.
        if (out.size() > 2) out += ",\n";
        out += fmt::format("  \"{}\": {}", key, value);
    };
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    field("serverReady", flag(r.ServerReady));
    field("pageReady", flag(r.PageReady));
    field("title", jsonString(r.Title));
    field("path", jsonString(r.Path));
    field("lang", jsonString(r.Lang));
    field("pageScale", shortestNumber(r.PageScale));
    field("windowScale", shortestNumber(r.WindowScale));
    field("graceful", flag(r.Graceful));
    if (!r.Failure.empty()) field("failure", jsonString(r.Failure));
    field("milliseconds", std::to_string(r.Milliseconds));
    return out + "\n}";
}

bool scalesMatch(double page, double window) { return std::fabs(page - window) < 0.02; }

std::string durationText(std::chrono::nanoseconds d) {
    // Rounding to whole milliseconds comes before the units are split, so 999.6 ms becomes 1000
    // and prints as 1s, not 1000ms.
    long long ms = std::llround(static_cast<double>(d.count()) / 1e6);
    if (ms < 1000) return std::to_string(ms) + "ms";
    long long hours = ms / 3'600'000, minutes = ms / 60'000 % 60;
    long long millis = ms % 60'000;
    std::string seconds = fmt::format("{}.{:03}", millis / 1000, millis % 1000);
    while (seconds.back() == '0') seconds.pop_back();
    // The point stops the zero trimming, so 10.000 becomes "10." and then "10", never "1".
    if (seconds.back() == '.') seconds.pop_back();
    std::string out;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    return out + seconds + "s";
}

startChoice startChoices(std::string_view code) {
    // A code needs both an English text and a known form; "port-in-use" has neither the prefix nor
    // the exception, so it is answered as "unknown".
    bool accepted = !say(english, code).empty() && (code.starts_with("data-") || code == contract::noSpace);
    if (!accepted) return {"unknown", {buttonRetry, buttonClose}, buttonRetry};
    if (code == contract::dataNewer || code == contract::dataUpdateFailed)
        return {std::string(code), {buttonOpenFolder, buttonClose}, buttonClose};
    if (code == contract::dataOlder)
        return {std::string(code), {buttonStartFresh, buttonOpenFolder, buttonClose}, buttonClose};
    if (code == contract::dataDamaged)
        return {std::string(code), {buttonRecover, buttonOpenFolder, buttonClose}, buttonRecover};
    return {std::string(code), {buttonRetry, buttonOpenFolder, buttonClose}, buttonRetry};
}

} // namespace kalnora
