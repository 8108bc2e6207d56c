#include "server_lines.h"

#include "format.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace kalnora {

namespace {

// The ready line's pattern is "^", a fixed text and "(\d+)\s*$". It is
// matched by hand: std::regex recurses once per character and runs out of
// stack on a long line of digits. The fixed text is read out of the pattern
// at compile time, so the two cannot drift apart.
constexpr std::string_view readyNumber = R"((\d+)\s*$)";

struct fixedText {
    char text[64]{};
    size_t size = 0;
    bool valid = true;
    std::string_view view() const { return {text, size}; }
};

constexpr fixedText readyTextOf(std::string_view pattern) {
    fixedText out;
    if (!pattern.starts_with('^') || !pattern.ends_with(readyNumber)) return {.valid = false};
    pattern = pattern.substr(1, pattern.size() - 1 - readyNumber.size());
    constexpr std::string_view special = "\\^$.|?*+()[]{}";
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            if (++i == pattern.size() || special.find(pattern[i]) == std::string_view::npos) return {.valid = false};
            c = pattern[i];
        } else if (special.find(c) != std::string_view::npos || out.size == sizeof out.text) {
            return {.valid = false};
        }
        out.text[out.size++] = c;
    }
    return out;
}

constexpr fixedText readyText = readyTextOf(contract::readyPattern);
static_assert(readyText.valid, "the ready line is a fixed text and a number");

constexpr std::string_view updatingText = contract::updatingLine;
constexpr std::string_view startErrorPrefix = contract::startErrorPrefix;

// Two readings of a line that is already trimmed.

std::optional<long long> readyPort(std::string_view text) {
    if (!text.starts_with(readyText.view())) return std::nullopt;
    std::string_view digits = text.substr(readyText.size);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long port = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc()) return std::nullopt;
    return port;
}

std::string_view startErrorCode(std::string_view text) {
    if (!text.starts_with(startErrorPrefix)) return {};
    return text.substr(startErrorPrefix.size());
}

} // namespace

std::optional<long long> parseReady(std::string_view line) { return readyPort(trimSpace(line)); }

bool isUpdatingLine(std::string_view line) { return trimSpace(line) == updatingText; }

std::string parseStartError(std::string_view line) { return std::string(startErrorCode(trimSpace(line))); }

serverLine readServerLine(std::string_view line) {
    std::string_view text = trimSpace(line);
    if (std::optional<long long> port = readyPort(text)) return {serverLine::ready, *port, {}};
    if (text == updatingText) return {serverLine::updating, 0, {}};
    if (std::string_view code = startErrorCode(text); !code.empty()) return {serverLine::startError, 0, code};
    return {};
}

} // namespace kalnora
