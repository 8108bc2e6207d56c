// What every fuzz target checks besides "does not crash": a property that
// does not hold ends the run the way a sanitizer's finding does, so the
// fuzzer keeps the input that broke it. The report names the rule that was
// broken, the check that failed, and the case the target built from the
// input (the raw input is kept by libFuzzer and printed by tools/fuzz.sh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// REQUIRE(condition) or REQUIRE(condition, "the rule, in words").
#define REQUIRE(condition, ...)                                                                                  \
    ((condition) ? void() : ::kalnora::fuzz::propertyFailed(#condition, "" __VA_ARGS__, __FILE__, __LINE__))

namespace kalnora::fuzz {

// The case being checked, shown with a finding: name and value pairs.
inline std::vector<std::pair<std::string, std::string>>& shownCase() {
    static std::vector<std::pair<std::string, std::string>> items;
    return items;
}

// Starts a new case: what was shown for the previous input is forgotten.
inline void newCase() { shownCase().clear(); }

// Adds a part of the case to what a finding prints, or replaces the part of that name.
inline void show(std::string name, std::string value) {
    for (auto& [shown, text] : shownCase())
        if (shown == name) {
            text = std::move(value);
            return;
        }
    shownCase().emplace_back(std::move(name), std::move(value));
}

// The bytes as a C string literal would write them, so that a finding's
// report shows every byte of a text.
inline std::string printable(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

[[noreturn]] inline void propertyFailed(const char* condition, const char* rule, const char* file, int line) {
    std::fprintf(stderr, "property does not hold: %s\n", *rule ? rule : condition);
    std::fprintf(stderr, "  check: %s (%s:%d)\n", condition, file, line);
    for (const auto& [name, value] : shownCase()) std::fprintf(stderr, "  %s: %s\n", name.c_str(), value.c_str());
    std::fprintf(stderr, "  end of case\n");
    std::abort();
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace kalnora::fuzz
