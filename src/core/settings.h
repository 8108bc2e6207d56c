// The two settings files as text and values: what a file's text reads as,
// what is written for its values, and what the values say. Reading and
// writing the files themselves is the shell's (paths.h).
#pragma once

#include "error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kalnora {

// A JSON settings file held whole in memory and written back whole.
struct jsonFile {
    std::string path;
    nlohmann::json values = nlohmann::json::object(); // always an object

    bool flag(std::string_view key) const;        // true only for the JSON value true
    std::string text(std::string_view key) const; // a string value, else empty
    long long number(std::string_view key) const; // a number truncated toward zero, else 0
    // Writes encodeSettings(values) to path + ".tmp", which then replaces the
    // file by a rename. A file-system step: defined by the shell (paths.cpp).
    error save() const;
};

// Settings nest two levels deep; a file nested deeper than this is unreadable.
inline constexpr int settingsDepthLimit = 64;
// JSON text made fit for the parser, or an error when it nests deeper than
// settingsDepthLimit. Read leniently, as the JSON standard allows: a byte that
// is not UTF-8 and a lone surrogate escape become U+FFFD, so the other values
// of the file survive.
result<std::string> lenientJSONText(std::string_view text);
// The values a settings file's whole text holds: a UTF-8 byte-order mark is
// skipped, a text of only white space is an empty object, anything but a
// JSON object (or one nested too deeply) is an error that says why. The
// values are always an object: empty next to an error.
result<nlohmann::json> decodeSettings(std::string_view text);
// The encoded form save writes: two-space indent, sorted keys, HTML-safe escapes.
std::string encodeSettings(const nlohmann::json& values);

// location.json: where the budget lives.
struct location : jsonFile {
    // The absolute dataDir of the file, cleaned; otherwise <home>\data.
    std::string dataDir(std::string_view home) const;
};

inline constexpr const char* locationFileName = "location.json";
inline constexpr const char* windowFileName = "window.json";
inline constexpr const char* databaseFileName = "foundation.sqlite";

} // namespace kalnora
