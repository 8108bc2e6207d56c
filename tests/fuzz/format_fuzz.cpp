// The log and error formats: a text written with %q reads back as the same
// bytes, stays on one line of printable characters, and no format string
// overflows or reads past its arguments.
#include "format.h"
#include "property.h"

#include <optional>

using namespace kalnora;

namespace {

void appendUtf8(std::string& out, unsigned c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes an escaped text stands for: \xNN a byte, \uNNNN a character,
// the usual one-letter escapes; nullopt for anything malformed.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        size_t digits = text[i] == 'x' ? 2 : text[i] == 'u' ? 4 : 0;
        if (digits > 0) {
            if (i + digits >= text.size()) return std::nullopt;
            unsigned value = 0;
            for (size_t k = 1; k <= digits; ++k) {
                int d = hexDigit(text[i + k]);
                if (d < 0) return std::nullopt;
                value = value * 16 + d;
            }
            if (digits == 2) out += char(value);
            else appendUtf8(out, value);
            i += digits;
            continue;
        }
        static constexpr std::string_view from = "\"\\abfnrtv", to = "\"\\\a\b\f\n\r\t\v";
        size_t at = from.find(text[i]);
        if (at == std::string_view::npos) return std::nullopt;
        out += to[at];
    }
    return out;
}

bool staysOnOneLine(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return text.find("\xE2\x80\xA8") == std::string_view::npos && text.find("\xE2\x80\xA9") == std::string_view::npos &&
           text.find("\xC2\x85") == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::bytes(data, size);

    std::string quoted = quote(text);
    REQUIRE(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    REQUIRE(staysOnOneLine(quoted));
    REQUIRE(unescape(std::string_view(quoted).substr(1, quoted.size() - 2)) == std::string(text));
    REQUIRE(sprintf("%q", text) == quoted);

    std::string escaped = escapeControls(text);
    REQUIRE(staysOnOneLine(escaped));
    REQUIRE(unescape(escaped) == std::string(text));

    // The input as a format, with one argument of each kind and then none.
    (void)sprintf(text, "text", -42, 7u, 2.5, true, error("an error"));
    (void)sprintf(text);
    return 0;
}
