// The settings files: location.json and window.json as a user, another
// program or a damaged disk may leave them, and as the launcher writes them.
//
// On every input:
// - the input as a file's text: it reads as an object of values or is
//   refused as unreadable; a byte-order mark before it or JSON white space
//   around it changes nothing;
// - a file's text that the target writes itself from a value tree it builds
//   (any bytes and escapes in strings, lone surrogates, numbers at the
//   edges, nesting past the reader's depth guard): it reads as the values
//   the JSON rules and the lenient reading give, or is refused exactly when
//   it nests deeper than 64 levels;
// - values the program builds itself (text that is not UTF-8, integers and
//   doubles at their edges, a window placement): the writer never throws,
//   writes sorted keys with a two-space indent, and what it writes reads back
//   as those values, with each ill-formed part of a text as U+FFFD;
// - the keys the launcher reads, with values of every type: `flag` only for
//   true, `text` only for a string, `number` truncated toward zero and
//   saturated at the 64-bit edges, `dataDir` only an absolute path, cleaned
//   (built from its parts, so its cleaned form is known); a known key in
//   another letter case, or with a value of the wrong type, reads as
//   absent, and a key nobody knows changes nothing.
#include "generate.h"
#include "path_model.h"
#include "placement.h"
#include "property.h"
#include "settings.h"
#include "utf8_model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

using namespace kalnora;
using namespace kalnora::fuzz;
using json = nlohmann::json;

namespace {

// A settings file may nest 64 levels (the top object is the first); a file
// nested deeper is unreadable.
constexpr int deepestNesting = 64;

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
constexpr long long largest = std::numeric_limits<long long>::max();
constexpr long long smallest = std::numeric_limits<long long>::min();

int depthOf(const json& v) {
    if (!v.is_structured()) return 0;
    int deepest = 0;
    for (const auto& child : v) deepest = std::max(deepest, depthOf(child));
    return deepest + 1;
}

bool allTextsAreUtf8(const json& v) {
    if (v.is_string()) return isUtf8(v.get_ref<const std::string&>());
    if (v.is_object())
        for (const auto& [key, child] : v.items())
            if (!isUtf8(key) || !allTextsAreUtf8(child)) return false;
    if (v.is_array())
        for (const auto& child : v)
            if (!allTextsAreUtf8(child)) return false;
    return true;
}

// `number`'s rule: a number truncated toward zero, the 64-bit edges where it
// does not fit, 0 for anything that is not a number. Worked out in the wider
// long double, which holds every 64-bit integer exactly.
long long numberRule(const json& v) {
    if (v.is_number_unsigned()) {
        unsigned long long u = v.get<unsigned long long>();
        return u > static_cast<unsigned long long>(largest) ? largest : static_cast<long long>(u);
    }
    if (v.is_number_integer()) return v.get<long long>();
    if (!v.is_number_float()) return 0;
    long double d = v.get<double>();
    if (std::isnan(d)) return 0;
    long double whole = std::trunc(d);
    if (whole >= 9223372036854775807.0L) return largest;
    if (whole <= -9223372036854775808.0L) return smallest;
    return static_cast<long long>(whole);
}

// ---- The input as a file's text ----

void readAnyText(std::string_view text) {
    auto [values, err] = decodeSettings(text);
    show("file", printable(text));
    REQUIRE(values.is_object(), "the values are always an object");
    if (err) {
        REQUIRE(values.empty() && !err.message().empty(), "an unreadable file leaves no values and says why");
    } else {
        REQUIRE(depthOf(values) <= deepestNesting, "a file nested deeper than 64 levels is unreadable");
        REQUIRE(allTextsAreUtf8(values), "what is read is UTF-8: other bytes become U+FFFD");
    }
    if (text.starts_with(byteOrderMark)) return; // a second mark is a matter of its own
    auto [marked, markedErr] = decodeSettings(std::string(byteOrderMark) + std::string(text));
    REQUIRE(marked == values && bool(markedErr) == bool(err), "a byte-order mark before the text changes nothing");
    auto [spaced, spacedErr] = decodeSettings(" \r\n" + std::string(text) + "\n\t ");
    REQUIRE(spaced == values && bool(spacedErr) == bool(err), "white space around the text changes nothing");
}

// ---- A file's text written by the target ----

// A text and the value that the reader must make of it.
struct written {
    std::string text;
    json value;
    bool unreadable = false; // a number that no double holds
    int depth = 0;           // how deep the text nests (a member a later duplicate replaced counts too)
};

void appendHex4(std::string& out, unsigned unit, bool upper) {
    static constexpr char lower[] = "0123456789abcdef", capital[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += (upper ? capital : lower)[(unit >> shift) & 0xF];
}

// A JSON string of pieces: raw bytes of any value (but the three JSON does not
// allow raw), the short escapes, and \u escapes of any UTF-16 unit. What it
// holds: the raw bytes with each byte that begins no UTF-8 sequence as
// U+FFFD, the escapes as JSON reads them, a surrogate without its partner as
// U+FFFD.
written jsonString(source& in) {
    written out{"\"", ""};
    std::string raw;        // raw bytes not yet added: a sequence may go on in the next piece
    unsigned highUnit = 0;  // a high surrogate waiting for its low one
    auto flushRaw = [&] {
        out.value.get_ref<std::string&>() += replacedByBytes(raw);
        raw.clear();
    };
    auto flushHigh = [&] {
        if (highUnit) out.value.get_ref<std::string&>() += replacementCharacter;
        highUnit = 0;
    };
    out.value = "";
    for (size_t pieces = in.below(6); pieces > 0; --pieces) {
        switch (in.below(4)) {
        case 0:
        case 1: {
            flushHigh();
            for (char c : in.text(16)) {
                if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) continue;
                out.text += c;
                raw += c;
            }
            break;
        }
        case 2: {
            flushRaw();
            flushHigh();
            static constexpr std::pair<const char*, char> shortEscapes[] = {
                {"\\n", '\n'}, {"\\t", '\t'}, {"\\\"", '"'}, {"\\\\", '\\'}, {"\\/", '/'},
                {"\\b", '\b'}, {"\\f", '\f'}, {"\\r", '\r'}};
            const auto& [escape, c] = in.pick(shortEscapes);
            out.text += escape;
            out.value.get_ref<std::string&>() += c;
            break;
        }
        default: {
            flushRaw();
            unsigned unit = in.coin() ? in.pick({0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0xD83Du, 0xDE00u, 0u, 0x7Fu, 0xFFFFu})
                                      : in.integer<std::uint16_t>();
            appendHex4(out.text, unit, in.coin());
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                flushHigh();
                highUnit = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                if (highUnit) appendCodePoint(out.value.get_ref<std::string&>(),
                                              0x10000 + ((highUnit - 0xD800) << 10) + (unit - 0xDC00));
                else out.value.get_ref<std::string&>() += replacementCharacter;
                highUnit = 0;
            } else {
                flushHigh();
                appendCodePoint(out.value.get_ref<std::string&>(), unit);
            }
        }
        }
    }
    flushRaw();
    flushHigh();
    out.text += '"';
    return out;
}

// A JSON number and the value the reader gives it: a whole number that fits
// 64 bits exactly, signed or not; any other the nearest double.
written jsonNumber(source& in) {
    static const char* const literals[] = {"0", "-0", "80.9", "-80.9", "0.5", "1e3", "1E+2", "2.5e-3",
                                           "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                           "-9223372036854775809", "18446744073709551615", "18446744073709551616",
                                           "9007199254740993", "1.7976931348623157e308", "4.9e-324", "1e-400",
                                           "1e400", "-1e400", "123456789012345678901234567890"};
    std::string literal;
    switch (in.below(3)) {
    case 0: literal = in.pick(literals); break;
    case 1: literal = std::to_string(in.edgyInteger()); break;
    default: {
        double d = in.anyDouble();
        if (!std::isfinite(d)) d = 0;
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        literal = buffer;
    }
    }
    written out{literal, nullptr};
    bool whole = literal.find_first_of(".eE") == std::string::npos;
    errno = 0;
    if (whole && literal[0] == '-') {
        long long n = std::strtoll(literal.c_str(), nullptr, 10);
        if (errno == 0) out.value = n;
    } else if (whole) {
        unsigned long long n = std::strtoull(literal.c_str(), nullptr, 10);
        if (errno == 0) out.value = n;
    }
    if (out.value.is_null()) {
        double d = std::strtod(literal.c_str(), nullptr);
        if (std::isinf(d)) out.unreadable = true; // JSON has no number past the largest double
        out.value = d;
    }
    return out;
}

written jsonValue(source& in, int depth, int chain);

// An object or array, `chain` more levels of nesting inside its first member.
written jsonContainer(source& in, int depth, int chain) {
    bool object = chain > 0 ? in.coin() : in.below(3) == 0;
    written out{object ? "{" : "[", object ? json::object() : json::array()};
    size_t members = chain > 0 ? 1 + in.below(2) : in.below(depth < 4 ? 5 : 1);
    for (size_t i = 0; i < members; ++i) {
        if (i > 0) out.text += in.coin() ? "," : " ,\n ";
        written member = jsonValue(in, depth + 1, i == 0 ? chain - 1 : 0);
        out.unreadable |= member.unreadable;
        out.depth = std::max(out.depth, member.depth);
        if (object) {
            written key = jsonString(in);
            out.text += key.text + (in.coin() ? ":" : " : ") + member.text;
            out.value[key.value.get<std::string>()] = std::move(member.value); // a later duplicate replaces the earlier
        } else {
            out.text += member.text;
            out.value.push_back(std::move(member.value));
        }
    }
    out.text += object ? "}" : "]";
    ++out.depth;
    return out;
}

written jsonValue(source& in, int depth, int chain) {
    if (chain > 0) return jsonContainer(in, depth, chain);
    switch (in.below(7)) {
    case 0: return jsonString(in);
    case 1: return jsonNumber(in);
    case 2: return {"true", true};
    case 3: return {"false", false};
    case 4: return {"null", nullptr};
    default: return depth < 6 ? jsonContainer(in, depth, 0) : written{"null", nullptr};
    }
}

void readWrittenText(source& in) {
    // Nesting near the guard is what matters: a chain of containers from 60 to 68 deep, or none.
    int chain = in.coin() ? in.inRange(59, 67) : 0;
    written file{"{", json::object()};
    size_t members = 1 + in.below(4);
    for (size_t i = 0; i < members; ++i) {
        if (i > 0) file.text += ",";
        written key = jsonString(in);
        written member = jsonValue(in, 1, i == 0 ? chain : 0);
        file.unreadable |= member.unreadable;
        file.depth = std::max(file.depth, member.depth + 1);
        file.text += key.text + ":" + member.text;
        file.value[key.value.get<std::string>()] = std::move(member.value);
    }
    file.text += "}";
    if (in.coin()) file.text = std::string(byteOrderMark) + file.text;
    show("file", printable(file.text));
    show("values", file.value.dump(-1, ' ', true, json::error_handler_t::replace));

    auto [values, err] = decodeSettings(file.text);
    if (file.unreadable) {
        REQUIRE(err && values.empty(), "a number past the largest double makes the file unreadable");
    } else if (file.depth > deepestNesting) {
        REQUIRE(err && values.empty(), "a file nested deeper than 64 levels is unreadable");
    } else {
        REQUIRE(!err, "a JSON object of at most 64 levels reads");
        REQUIRE(values == file.value,
                "JSON's values, with a byte that begins no UTF-8 sequence and a lone surrogate as U+FFFD");
    }
}

// ---- Values the program builds ----

json builtValue(source& in, int depth, int chain);

json builtText(source& in) {
    static const char* const texts[] = {"C:\\Users\\anna\\Documents\\Kalnora", "D:\\Dane \xC5\x81\xC3\xB3" "d\xC5\xBA",
                                        "E:\\bad\xFF\xFE byte", "C:\\cut\xE2\x82", "C:\\surrogate\xED\xA0\x80",
                                        "<&>", "\xF0\x9F\x98", ""};
    return in.coin() ? std::string(in.pick(texts)) : in.text(24);
}

json builtNumber(source& in) {
    static constexpr double doubles[] = {0.0,   -0.0,  0.5,    -0.5,   80.9,   -80.9, 1e308, -1e308,
                                         4.9e-324, 2.2250738585072014e-308, 9007199254740992.0, 9223372036854775808.0,
                                         -9223372036854775808.0, 9223372036854774784.0, -9223372036854774784.0,
                                         18446744073709551616.0, 2147483647.5, -2147483648.5};
    switch (in.below(4)) {
    case 0: return in.edgyInteger();
    case 1: return in.pick({18446744073709551615ull, 9223372036854775808ull, 9223372036854775807ull, 0ull,
                            in.integer<unsigned long long>()});
    case 2: return in.pick(doubles);
    default: {
        double d = in.anyDouble();
        return std::isfinite(d) ? d : 0.0;
    }
    }
}

std::string builtKey(source& in) {
    static const char* const keys[] = {"dataDir", "ready", "previous", "port", "placement", "left", "top",
                                       "right", "bottom", "maximized", "a", "B", "<key>", "\xC5\x82"};
    return in.coin() ? std::string(in.pick(keys)) : replacedByParts(in.text(10)); // keys are the program's: UTF-8
}

json builtValue(source& in, int depth, int chain) {
    if (chain > 0 || (depth < 5 && in.below(5) == 0)) {
        bool object = in.coin();
        json container = object ? json::object() : json::array();
        size_t members = chain > 0 ? 1 : in.below(4);
        for (size_t i = 0; i < members; ++i) {
            json member = builtValue(in, depth + 1, i == 0 ? chain - 1 : 0);
            if (object) container[builtKey(in)] = std::move(member);
            else container.push_back(std::move(member));
        }
        return container;
    }
    switch (in.below(5)) {
    case 0: return builtText(in);
    case 1: return in.coin();
    case 2: return nullptr;
    default: return builtNumber(in);
    }
}

json expectedAfterSaving(const json& v) {
    if (v.is_string()) return replacedByParts(v.get_ref<const std::string&>());
    if (v.is_object()) {
        json out = json::object();
        for (const auto& [key, child] : v.items()) out[key] = expectedAfterSaving(child);
        return out;
    }
    if (v.is_array()) {
        json out = json::array();
        for (const auto& child : v) out.push_back(expectedAfterSaving(child));
        return out;
    }
    return v;
}

// The JSON string token that starts the text: what it holds and its length
// in the text; none when the text does not start with one.
std::optional<std::pair<std::string, size_t>> leadingString(std::string_view text) {
    if (!text.starts_with('"')) return std::nullopt;
    std::string out;
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '"') return std::pair{out, i + 1};
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        static constexpr std::string_view from = "bfnrt", to = "\b\f\n\r\t";
        if (size_t at = from.find(text[i]); at != std::string_view::npos) {
            out += to[at];
        } else if (text[i] != 'u') {
            out += text[i];
        } else {
            if (text.size() - i < 5) return std::nullopt;
            appendCodePoint(out, static_cast<char32_t>(std::strtoul(std::string(text.substr(i + 1, 4)).c_str(), nullptr, 16)));
            i += 4;
        }
    }
    return std::nullopt;
}

bool bytesBefore(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// The layout save writes: two spaces per level, every object's keys in
// ascending byte order, no line feed at the end, "{}" for no values.
void checkLayout(const std::string& text, const json& values) {
    if (values.empty()) REQUIRE(text == "{}", "an empty file is written as {}");
    REQUIRE(!text.empty() && text.back() != '\n', "no line feed after the closing brace");
    REQUIRE(text.find_first_of("<>&") == std::string::npos, "<, > and & are written as \\u escapes");
    REQUIRE(isUtf8(text), "the file is UTF-8");
    std::vector<std::optional<std::string>> lastKey(2); // by level: the last key met in the open object
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        size_t indent = line.find_first_not_of(' ');
        REQUIRE(indent != std::string_view::npos && indent % 2 == 0, "two spaces of indent per level");
        size_t level = indent / 2;
        if (lastKey.size() < level + 2) lastKey.resize(level + 2);
        std::string_view body = line.substr(indent);
        if (auto token = leadingString(body); token && body.substr(token->second).starts_with(": ")) {
            std::optional<std::string>& last = lastKey[level];
            if (last && !bytesBefore(*last, token->first)) show("keys out of order", printable(*last) + " " + printable(token->first));
            REQUIRE(!last || bytesBefore(*last, token->first), "the keys of an object in ascending byte order");
            last = token->first;
        }
        if (body.ends_with('{') || body.ends_with('[')) lastKey[level + 1].reset();
    }
}

void writeBuiltValues(source& in) {
    // The top object, with a chain of nesting near the guard now and then.
    int chain = in.coin() ? in.inRange(60, 66) : 0;
    json values = json::object();
    size_t members = in.below(6);
    for (size_t i = 0; i < members; ++i) values[builtKey(in)] = builtValue(in, 1, i == 0 ? chain : 0);
    show("values", values.dump(-1, ' ', true, json::error_handler_t::replace));

    std::string text;
    try {
        text = encodeSettings(values);
    } catch (const std::exception& e) {
        show("exception", e.what());
        REQUIRE(false, "saving never throws: whatever the program holds can be written");
    }
    show("written", printable(text));
    checkLayout(text, values);

    auto [again, err] = decodeSettings(text);
    if (depthOf(values) > deepestNesting) {
        REQUIRE(err, "values nested deeper than 64 levels are written, but read as unreadable");
        return;
    }
    REQUIRE(!err, "what is written reads");
    REQUIRE(again == expectedAfterSaving(values),
            "what is written reads back as the values, each ill-formed part of a text as U+FFFD");

    // Each key reads by its kind's rule, before saving and after.
    jsonFile before, after;
    before.values = values;
    after.values = again;
    for (const auto& [key, value] : values.items()) {
        REQUIRE(before.flag(key) == (value.is_boolean() && value.get<bool>()), "flag is true only for true");
        REQUIRE(before.text(key) == (value.is_string() ? value.get<std::string>() : ""), "text is only a string");
        REQUIRE(before.number(key) == numberRule(value),
                "number truncates toward zero and saturates at the 64-bit edges; 0 for what is not a number");
        REQUIRE(after.number(key) == numberRule(value), "a number saved and read again gives the same number");
        REQUIRE(after.flag(key) == before.flag(key), "a flag saved and read again is the same");
    }
}

// ---- The keys the launcher reads ----

constexpr std::string_view home = "C:\\Users\\anna\\AppData\\Local\\Kalnora";
const std::string defaultData = std::string(home) + "\\data";

struct knownReadings {
    std::string dataDir;
    bool ready = false;
    std::string previous;
    long long port = 0;
    bool operator==(const knownReadings&) const = default;
};

knownReadings readKnown(const json& values) {
    location file;
    file.values = values;
    return {file.dataDir(home), file.flag("ready"), file.text("previous"), file.number("port")};
}

bool looksAbsolute(std::string_view p) {
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    bool letter = !p.empty() && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
    return (p.size() >= 2 && separator(p[0]) && separator(p[1])) || (p.size() >= 3 && letter && p[1] == ':' && separator(p[2]));
}

json anyKnownValue(source& in, const char* key, std::optional<std::string>& cleanedDataDir) {
    if (std::string_view(key) == "dataDir" && in.coin()) {
        // A folder built from its parts, in some spelling, of any kind.
        pathParts folder{volumeFrom(in, static_cast<volumeKind>(in.below(7))), {}};
        for (size_t n = 1 + in.below(3); n > 0; --n) folder.names.push_back(nameFrom(in));
        std::string spelling = spelled(in, folder);
        if (isAbsoluteKind(folder.vol.kind)) cleanedDataDir = cleanedForm(folder);
        return spelling;
    }
    switch (in.below(6)) {
    case 0: return builtText(in);
    case 1: return in.coin();
    case 2: return nullptr;
    case 3: return json::array({1});
    case 4: return json::object();
    default: return builtNumber(in);
    }
}

void readKnownKeys(source& in) {
    static const char* const known[] = {"dataDir", "ready", "previous", "port"};
    json values = json::object();
    std::optional<std::string> cleanedDataDir;
    for (const char* key : known)
        if (in.coin()) values[key] = anyKnownValue(in, key, cleanedDataDir);
    show("known keys", values.dump(-1, ' ', true, json::error_handler_t::replace));
    knownReadings read = readKnown(values);

    // Each reading by its rule.
    const json& dataDir = values.contains("dataDir") ? values["dataDir"] : json();
    if (!dataDir.is_string() || dataDir.get<std::string>().empty() || !looksAbsolute(dataDir.get<std::string>()))
        REQUIRE(read.dataDir == defaultData, "a dataDir that is not an absolute path's text is ignored: <home>\\data");
    else if (cleanedDataDir)
        REQUIRE(read.dataDir == *cleanedDataDir, "an absolute dataDir is the data folder, cleaned");
    REQUIRE(read.ready == (values.contains("ready") && values["ready"] == true), "ready only when it is true");
    REQUIRE(read.previous == (values.contains("previous") && values["previous"].is_string() ? values["previous"].get<std::string>() : ""),
            "previous only when it is a string");
    REQUIRE(read.port == (values.contains("port") ? numberRule(values["port"]) : 0), "port by number's rule");

    // A key that nobody knows changes nothing.
    json more = values;
    more[in.pick({"DataDirectory", "dataDir ", "x", "Ready2", ""})] = builtValue(in, 1, 0);
    REQUIRE(readKnown(more) == read, "a key the launcher does not know changes nothing it reads");

    // A known key in another letter case is not that key.
    for (const char* key : known) {
        if (!values.contains(key)) continue;
        std::string other = in.recased(key);
        if (other == key) other = asciiUpperOf(key);
        json renamed = values;
        renamed[other] = renamed[key];
        renamed.erase(key);
        knownReadings want = read;
        if (std::string_view(key) == "dataDir") want.dataDir = defaultData;
        if (std::string_view(key) == "ready") want.ready = false;
        if (std::string_view(key) == "previous") want.previous = "";
        if (std::string_view(key) == "port") want.port = 0;
        show("renamed", other);
        REQUIRE(readKnown(renamed) == want, "keys are matched exactly: a known key in another case reads as absent");
    }
}

// ---- A window placement, as the program saves and reads it ----

void placementRoundTrip(source& in) {
    windowPlacement saved;
    auto side = [&] {
        return in.coin() ? in.pick({0, 1, 199, 200, 201, -200, 2147483647, -2147483647 - 1, 1920, -32000})
                         : in.integer<int>();
    };
    saved.NormalPosition = {side(), side(), side(), side()};
    saved.Maximized = in.coin();
    json values = json::object();
    values["placement"] = placementJson(saved);
    if (in.coin()) values["port"] = in.inRange(1, 65535);
    std::string text = encodeSettings(values);
    show("placement file", printable(text));
    auto [again, err] = decodeSettings(text);
    REQUIRE(!err, "a saved placement reads");
    auto read = placementFromState(again, [](const rect&) { return true; });
    long long width = static_cast<long long>(saved.NormalPosition.Right) - saved.NormalPosition.Left;
    long long height = static_cast<long long>(saved.NormalPosition.Bottom) - saved.NormalPosition.Top;
    if (width >= 200 && height >= 200) {
        REQUIRE(read && *read == saved, "a placement at least 200 by 200 that touches a monitor comes back as saved");
    } else {
        REQUIRE(!read, "a placement narrower or lower than 200 is not used");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    newCase();
    readAnyText(bytes(data, size));
    source in(data, size);
    newCase();
    readWrittenText(in);
    newCase();
    writeBuiltValues(in);
    newCase();
    readKnownKeys(in);
    newCase();
    placementRoundTrip(in);
    return 0;
}
