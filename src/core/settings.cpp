#include "settings.h"

#include "format.h"
#include "path_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace kalnora {

namespace {

// The parser's own words, without the library's "[json.exception...] " tag.
std::string parserMessage(const nlohmann::json::exception& e) {
    std::string_view message = e.what();
    if (size_t tagEnd = message.find("] "); message.starts_with("[") && tagEnd != std::string_view::npos)
        message.remove_prefix(tagEnd + 2);
    return std::string(message);
}

// The value of four hex digits at `at`, none when they are not four hex digits.
std::optional<unsigned> hex4(std::string_view s, size_t at) {
    if (at > s.size() || s.size() - at < 4) return std::nullopt;
    unsigned value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        char c = s[i];
        unsigned digit = c >= '0' && c <= '9'   ? c - '0'
                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : 16;
        if (digit == 16) return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

} // namespace

bool jsonFile::flag(std::string_view key) const {
    auto it = values.find(key);
    return it != values.end() && it->is_boolean() && it->get<bool>();
}

std::string jsonFile::text(std::string_view key) const {
    auto it = values.find(key);
    return it != values.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long jsonFile::number(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end() || !it->is_number()) return 0;
    constexpr long long largest = std::numeric_limits<long long>::max();
    if (it->is_number_unsigned())
        return static_cast<long long>(std::min<std::uint64_t>(it->get<std::uint64_t>(), largest));
    if (it->is_number_integer()) return it->get<long long>();
    double value = it->get<double>();
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (value >= 9223372036854775808.0) return largest;
    if (value <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(value); // truncates toward zero
}

std::string encodeSettings(const nlohmann::json& values) {
    std::string json = values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // '<', '>' and '&' can only stand inside strings in JSON text, so
    // escaping them afterwards changes nothing else.
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
        }
    }
    return out;
}

result<std::string> lenientJSONText(std::string_view text) {
    constexpr std::string_view replacementEscape = "\\ufffd", replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (!inString) {
            // Bytes outside strings are the parser's to judge.
            if (c == '"') inString = true;
            else if ((c == '{' || c == '[') && ++depth > settingsDepthLimit)
                return {{}, errorf("nested deeper than %d levels", settingsDepthLimit)};
            else if (c == '}' || c == ']') --depth;
            out += c;
            ++i;
        } else if (c == '"') {
            inString = false;
            out += c;
            ++i;
        } else if (c == '\\') {
            std::optional<unsigned> unit = text.substr(i + 1, 1) == "u" ? hex4(text, i + 2) : std::nullopt;
            if (unit && *unit >= 0xD800 && *unit <= 0xDBFF) {
                std::optional<unsigned> low = text.substr(std::min(i + 6, text.size()), 2) == "\\u" ? hex4(text, i + 8) : std::nullopt;
                if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    out.append(text.substr(i, 12)); // a pair: one character
                    i += 12;
                } else {
                    out += replacementEscape;
                    i += 6;
                }
            } else if (unit && *unit >= 0xDC00 && *unit <= 0xDFFF) {
                out += replacementEscape;
                i += 6;
            } else {
                out.append(text.substr(i, 2)); // any other escape is the parser's to judge
                i += 2;
            }
        } else if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
            ++i;
        } else if (char32_t decoded; size_t n = decodeUtf8(text, i, decoded)) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += replacement;
            ++i;
        }
    }
    return {std::move(out), {}};
}

result<nlohmann::json> decodeSettings(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return {nlohmann::json::object(), {}};
    // A file nested too deeply would be read, but writing it back would
    // exhaust the stack: it is unreadable.
    auto [lenient, depthErr] = lenientJSONText(text);
    if (depthErr) return {nlohmann::json::object(), depthErr};
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(lenient);
    } catch (const nlohmann::json::exception& e) {
        return {nlohmann::json::object(), error(parserMessage(e))};
    }
    if (!parsed.is_object())
        return {nlohmann::json::object(), errorf("%s instead of a JSON object", parsed.type_name())};
    return {std::move(parsed), {}};
}

std::string location::dataDir(std::string_view home) const {
    std::string folder = text("dataDir");
    if (!folder.empty() && isAbsolutePath(folder)) return cleanPath(folder);
    return joinPath(home, "data"); // a relative folder is ignored, not taken from the home folder
}

} // namespace kalnora
