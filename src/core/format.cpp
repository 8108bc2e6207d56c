/*
 * Renders log and error texts from a format string and typed arguments, and holds the byte-level
 * text helpers this rests on. formatArgs walks the format once and has the argument of each
 * placeholder render itself. %q on a text or an error goes through quote to appendEscaped, which
 * relies on decodeUtf8 to tell well-formed sequences from stray bytes. The functions keep no state
 * between calls, and malformed UTF-8 is escaped byte by byte instead of being rejected.
 */
#include "format.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

namespace kalnora {

namespace {

// Code points that are not printed as they are inside %q.
bool needsEscape(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           c == 0x2028 || c == 0x2029 || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The other Unicode white space, as UTF-8.
constexpr std::string_view wideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Byte length of the white-space character that starts the text, 0 if none.
size_t spaceAtFront(std::string_view s) {
    // Reads the first byte unchecked, so the text must not be empty; trimSpace tests that before
    // each call.
    if (isAsciiSpace(s.front())) return 1;
    // The wide spaces all start with a byte of 0x80 or more, so other ASCII characters skip the
    // table.
    if (static_cast<unsigned char>(s.front()) < 0x80) return 0;
    for (std::string_view w : wideSpaces)
        if (s.starts_with(w)) return w.size();
    return 0;
}

// Byte length of the white-space character that ends the text, 0 if none.
size_t spaceAtBack(std::string_view s) {
    if (isAsciiSpace(s.back())) return 1;
    // The last byte of a multi-byte character is also 0x80 or more, so the same shortcut holds
    // from the back.
    if (static_cast<unsigned char>(s.back()) < 0x80) return 0;
    for (std::string_view w : wideSpaces)
        if (s.ends_with(w)) return w.size();
    return 0;
}

} // namespace

size_t decodeUtf8(std::string_view s, size_t i, char32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length: 110 means 2 bytes, 1110 means 3, 11110
    // means 4. A continuation byte (10) or any other pattern gives 0.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // Checked before the loop reads on, so that a sequence cut off by the end of the text is never
    // read past it.
    if (len == 0 || i + len > s.size()) return 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
        auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont >> 6) != 2) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        c = (c << 6) | (cont & 0x3F);
    }
    // The smallest code point that needs each length, indexed by the length. C0 AF decodes to
    // 0x2F, which is below 0x80 and is therefore refused as overlong.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < minimum[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return len;
}

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    // Both sides are lowered character by character during the comparison, so no copies are made;
    // texts of different length are unequal.
    return std::ranges::equal(a, b, {}, lowerAscii, lowerAscii);
}

std::string hexDigits(const unsigned char* bytes, size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0F];
    }
    return hex;
}

std::string_view trimSpace(std::string_view s) {
    // The space is looked up anew after each removal, since ASCII and wide spaces of different
    // byte lengths may be mixed.
    while (!s.empty())
        if (size_t n = spaceAtFront(s)) s.remove_prefix(n);
        else break;
    while (!s.empty())
        if (size_t n = spaceAtBack(s)) s.remove_suffix(n);
        else break;
    return s;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The line feed goes between lines only: the result has none after the last line, and an
        // empty list gives an empty text.
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

namespace {

// Appends the text with backslash escapes for backslashes, control and
// invisible characters and invalid UTF-8, and for double quotes when asked.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        size_t len = decodeUtf8(text, i, c);
        // Only the one bad byte is consumed, so decoding picks up again at the next byte and a
        // valid character after it is kept.
        if (len == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (c) {
        case '"': out += quotes ? "\\\"" : "\""; break;
        // Doubling the backslash keeps a literal "\n" in the text distinct from an escaped line
        // feed.
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            // Printable characters are copied as their original bytes. The others above ASCII end
            // at U+FEFF, so four hexadecimal digits are enough for them.
            if (!needsEscape(c)) out.append(text.substr(i, len));
            else if (c < 0x80) out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
            else out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        }
        i += len;
    }
}

} // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    appendEscaped(out, text, true);
    return out + "\"";
}

std::string escapeControls(std::string_view text) {
    std::string out;
    appendEscaped(out, text, false);
    return out;
}

// Picks the rendering by the type held, and the verb only refines it: booleans and integers come
// out the same for every verb. A text given to %d is marked, so "abc" becomes "%!d(string=abc)".
std::string fmtArg::render(char verb, int precision) const {
    return std::visit(
        [verb, precision](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::same_as<T, std::string>) {
                if (verb == 'q') return quote(v);
                if (verb == 'd') return "%!d(string=" + v + ")";
                return v;
            } else if constexpr (std::same_as<T, error>) {
                if (verb == 'q') return quote(v.message());
                return v.message();
            } else if constexpr (std::same_as<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::same_as<T, double>) {
                if (verb == 'f') return fmt::format("{:.{}f}", v, precision < 0 ? 6 : precision);
                return fmt::format("{}", v);
            } else {
                return std::to_string(v);
            }
        },
        v_);
}

std::string formatArgs(std::string_view format, std::initializer_list<fmtArg> args) {
    std::string out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A percent sign at the very end has no verb and is copied as it is.
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        // An optional precision, as in %.2f; more places than a double holds add nothing.
        constexpr int maxPrecision = 20;
        int precision = -1;
        // For "%.2f" the index moves to the point and then to the 2, so that the next step forward
        // lands on the verb. "%.f" means 0 places, while no point at all leaves -1 for the
        // default.
        if (format[i + 1] == '.') {
            precision = 0;
            // Capping at every digit also keeps a long run of digits from overflowing the int.
            for (++i; i + 1 < format.size() && format[i + 1] >= '0' && format[i + 1] <= '9'; ++i)
                precision = std::min(maxPrecision, precision * 10 + (format[i + 1] - '0'));
            // The format ended inside the precision: there is no verb to render, and the
            // unfinished placeholder is dropped.
            if (i + 1 == format.size()) break;
        }
        char verb = format[++i];
        if (verb == '%') {
            // A percent sign uses up no argument.
            out += '%';
        } else if (next == args.end()) {
            // Too few arguments show up in the text, as in "%!d(MISSING)", instead of reading past
            // the list. Arguments left over are ignored.
            out += "%!";
            out += verb;
            out += "(MISSING)";
        } else {
            out += (next++)->render(verb, precision);
        }
    }
    return out;
}

} // namespace kalnora
