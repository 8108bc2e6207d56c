// The log and error formats.
//
// A text written with %q (or escaped for a log line) reads back, through a
// reader of the escapes of the target's own, as the same bytes, and stays
// on one line of printable characters: well-formed UTF-8 (by Unicode's
// table of byte sequences) without a control character (C1 included), a
// line or paragraph separator, or a character that shows nothing. Formats are built from literal text
// and the verbs with an argument of their kind (%s and %v of a text, %d and
// %v of an integer, %v of a boolean, %f and %.Nf of a double, %v and %w of
// an error, %% and a verb past the last argument); the result is what the
// rules of each verb say, written by other means (the C library's
// conversions). No format string, however odd, overflows or reads past
// its arguments.
#include "format.h"
#include "generate.h"
#include "property.h"
#include "utf8_model.h"

#include <cmath>
#include <cstdio>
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

// The characters a log line must not hold as they are: Unicode's control
// characters (U+0000 to U+001F, U+007F to U+009F, C1 and the next line
// among them), the line and paragraph separators, and the characters that
// show nothing: the no-break space, the soft hyphen, the zero-width
// characters and direction marks (U+200B to U+200F), the word joiner and
// the invisible operators (U+2060 to U+2064), the byte-order mark.
bool mustBeEscaped(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xA0 || c == 0xAD ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// The code point of the well-formed sequence at `at`, `length` bytes long.
char32_t codePointAt(std::string_view s, size_t at, size_t length) {
    auto b = static_cast<unsigned char>(s[at]);
    char32_t c = length == 1 ? b : b & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) c = c << 6 | (static_cast<unsigned char>(s[at + k]) & 0x3F);
    return c;
}

// Well-formed UTF-8 (ill-formed bytes are escaped) without a character that
// must be escaped: what may stand on one line of a log as it is.
bool printableOnOneLine(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (!fuzz::isWholeSequence(text, i)) return false;
        size_t length = fuzz::leadOf(static_cast<unsigned char>(text[i])).length;
        if (mustBeEscaped(codePointAt(text, i, length))) return false;
        i += length;
    }
    return true;
}

// A format built from pieces, against the arguments "text", a signed and an
// unsigned integer, a boolean, a double, an error and a second text, which
// the verbs take in this order; and what it must give.
void formatBuilt(fuzz::source& in) {
    const std::string first = in.text(12);
    const long long integer = in.edgyInteger();
    const unsigned long long natural = in.integer<unsigned long long>();
    const bool flag = in.coin();
    double number = in.coin() ? in.pick({0.0, -0.0, 0.5, 1.005, -2.675, 1e21, 123456.789, 1e-7, 9007199254740993.0})
                              : in.anyDouble();
    if (!std::isfinite(number)) number = 1.25;
    const error failure(in.pick({"access denied", "", "100%"}));
    const std::string second = in.text(12);

    std::string format, want;
    int taken = 0; // arguments the verbs have used
    auto literal = [&] {
        std::string piece = in.text(8);
        std::erase(piece, '%');
        format += piece;
        want += piece;
    };
    literal();
    for (size_t verbs = in.below(9); verbs > 0; --verbs) {
        if (in.chance(6)) {
            format += "%%";
            want += "%";
            literal();
            continue;
        }
        switch (taken++) {
        case 0: {
            bool plain = in.coin();
            format += plain ? "%s" : "%v";
            want += first;
            break;
        }
        case 1:
            format += in.coin() ? "%d" : "%v";
            want += std::to_string(integer);
            break;
        case 2:
            format += "%d";
            want += std::to_string(natural);
            break;
        case 3:
            format += "%v";
            want += flag ? "true" : "false";
            break;
        case 4: {
            int places = in.coin() ? -1 : static_cast<int>(in.below(21));
            format += places < 0 ? std::string("%f") : "%." + std::to_string(places) + "f";
            char buffer[400];
            std::snprintf(buffer, sizeof buffer, "%.*f", places < 0 ? 6 : places, number);
            want += buffer;
            break;
        }
        case 5:
            format += in.coin() ? "%v" : "%w";
            want += failure.message();
            break;
        case 6:
            format += "%s";
            want += second;
            break;
        default: { // no argument left
            char verb = in.pick({'d', 's', 'v', 'q'});
            format += '%';
            format += verb;
            want += std::string("%!") + verb + "(MISSING)";
        }
        }
        literal();
    }
    fuzz::show("format", fuzz::printable(format));
    std::string got = sprintf(format, first, integer, natural, flag, number, failure, second);
    fuzz::show("formatted", fuzz::printable(got));
    fuzz::show("expected", fuzz::printable(want));
    REQUIRE(got == want, "each verb writes its argument as its rule says; %% is a percent sign; a verb past the arguments says MISSING");

    // %v of a double is its shortest text that reads back as the same double.
    std::string shortest = sprintf("%v", number);
    fuzz::show("%v of a double", shortest);
    REQUIRE(std::strtod(shortest.c_str(), nullptr) == number, "%v of a double reads back as the same double");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::bytes(data, size);
    fuzz::newCase();
    fuzz::show("text", fuzz::printable(text));

    std::string quoted = quote(text);
    REQUIRE(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "%q writes a text in double quotes");
    REQUIRE(printableOnOneLine(quoted), "a quoted text is UTF-8 without a control, line-breaking or invisible character");
    REQUIRE(unescape(std::string_view(quoted).substr(1, quoted.size() - 2)) == std::string(text),
            "a quoted text's escapes read back as the text's own bytes");
    REQUIRE(sprintf("%q", text) == quoted, "%q quotes its text");

    std::string escaped = escapeControls(text);
    REQUIRE(printableOnOneLine(escaped), "an escaped text is UTF-8 without a control, line-breaking or invisible character");
    REQUIRE(unescape(escaped) == std::string(text), "an escaped text's escapes read back as the text's own bytes");

    // The input as a format, with one argument of each kind and then none.
    (void)sprintf(text, "text", -42, 7u, 2.5, true, error("an error"));
    (void)sprintf(text);

    fuzz::source in(data, size);
    fuzz::newCase();
    formatBuilt(in);
    return 0;
}
