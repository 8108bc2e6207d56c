// A page's message to the launcher, and the launcher's reply.
//
// Messages are written by the target's own encoder, as a page's script or a
// hostile page could post them: the known keys in any letter case and in
// any order, unknown keys, and values of every kind (texts with escapes,
// ids at and past the 64-bit edges, fractions and exponents, booleans,
// null, arrays and objects). A model of the protocol's rules, a table of
// the fields and their types, says what each decodes to:
// - a key is matched to the field of its name in any letter case (no two
//   fields' names differ only in case), keys in their order, so a later key
//   for a field replaces what an earlier one set;
// - null leaves the field as it was; a value of another type than the
//   field's, and an id that is not a whole number within 64 bits, refuses
//   the whole message; keys of no field are ignored;
// - anything but a JSON object is refused.
// Any bytes at all decode without failing loudly, and a decoded message
// encoded again decodes to the same fields. A reply carries its id
// unchanged and its value as given (a text that is not UTF-8 with each
// ill-formed part as U+FFFD), as compact JSON.
#include "bridge.h"
#include "generate.h"
#include "json_text.h"
#include "property.h"
#include "utf8_model.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

using namespace kalnora;
using namespace kalnora::fuzz;

namespace {

enum class fieldKind { text, integer, boolean, number };

struct fieldRule {
    const char* key;
    fieldKind kind;
};

constexpr fieldRule fieldRules[] = {
    {"type", fieldKind::text},     {"id", fieldKind::integer},    {"method", fieldKind::text},
    {"start", fieldKind::text},    {"purpose", fieldKind::text},  {"file", fieldKind::text},
    {"dirty", fieldKind::boolean}, {"ready", fieldKind::boolean}, {"title", fieldKind::text},
    {"path", fieldKind::text},     {"lang", fieldKind::text},     {"scale", fieldKind::number},
};

// The model's record: the fields by their place in the table.
struct modelMessage {
    std::string texts[12];
    long long id = 0;
    bool flags[12] = {};
    double scale = 0;
};

auto fields(const bridgeMessage& m) {
    return std::tie(m.Type, m.ID, m.Method, m.Start, m.Purpose, m.File, m.Dirty, m.Ready, m.Title, m.Path, m.Lang,
                    m.Scale);
}

bool sameAsModel(const bridgeMessage& m, const modelMessage& w) {
    return m.Type == w.texts[0] && m.ID == w.id && m.Method == w.texts[2] && m.Start == w.texts[3] &&
           m.Purpose == w.texts[4] && m.File == w.texts[5] && m.Dirty == w.flags[6] && m.Ready == w.flags[7] &&
           m.Title == w.texts[8] && m.Path == w.texts[9] && m.Lang == w.texts[10] &&
           (m.Scale == w.scale || (std::isnan(m.Scale) && std::isnan(w.scale)));
}

bool sameLetters(std::string_view a, std::string_view b) {
    return asciiLowerOf(a) == asciiLowerOf(b);
}

// One member's value: its JSON text and what it is.
struct valueText {
    std::string text;
    enum { text_, whole, fraction, boolean, null, structured } kind;
    std::string string;    // of a text
    bool fitsId = false;   // a whole number within the signed 64 bits
    long long id = 0;
    double number = 0;     // of a number
    bool flag = false;     // of a boolean
    bool tooLarge = false; // a number past the largest double: no JSON reader takes it
};

valueText anyValue(source& in) {
    switch (in.below(6)) {
    case 0: {
        std::string s = utf8Text(in, {"call", "pickFolder", "installUpdate", "close-state", "probe-result", "",
                                      "C:\\Users\\anna", "/app", "pl", "Kalnora \xE2\x80\x94 bud\xC5\xBC" "et", "\xF0\x9F\x92\xB0"});
        return {jsonStringFor(in, s), valueText::text_, s};
    }
    case 1: {
        static const char* const literals[] = {"9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                               "-9223372036854775809", "18446744073709551615", "-0", "0", "7"};
        std::string literal = in.coin() ? std::string(in.pick(literals)) : std::to_string(in.edgyInteger());
        valueText v{literal, valueText::whole};
        errno = 0;
        v.id = std::strtoll(literal.c_str(), nullptr, 10);
        v.fitsId = errno == 0;
        v.number = std::strtod(literal.c_str(), nullptr);
        return v;
    }
    case 2: {
        static const char* const literals[] = {"1.5", "1.0", "-0.0", "1e3", "2.5E-3", "1E+2", "7.0e0",
                                               "9.223372036854775807e18", "1e400", "-1e400", "1e-400"};
        std::string literal = in.pick(literals);
        if (in.coin()) {
            char buffer[40];
            double d = in.anyDouble();
            std::snprintf(buffer, sizeof buffer, "%.17g", std::isfinite(d) ? d : 0.5);
            literal = buffer;
            if (literal.find_first_of(".eE") == std::string::npos) literal += ".0"; // a fraction's form
        }
        valueText v{literal, valueText::fraction};
        v.number = std::strtod(literal.c_str(), nullptr);
        v.tooLarge = std::isinf(v.number);
        return v;
    }
    case 3: {
        bool b = in.coin();
        valueText v{b ? "true" : "false", valueText::boolean};
        v.flag = b;
        return v;
    }
    case 4: return {"null", valueText::null};
    default: return {in.pick({"[]", "{}", "[1,\"a\"]", "{\"id\":1}", "[null]"}), valueText::structured};
    }
}

// The message the model reads from the members, or none when it is refused.
std::optional<modelMessage> modelDecode(const std::vector<std::pair<std::string, valueText>>& members) {
    modelMessage m;
    for (const auto& [key, value] : members) {
        if (value.tooLarge) return std::nullopt; // not JSON that a reader can hold
        const fieldRule* rule = nullptr;
        for (const auto& r : fieldRules)
            if (sameLetters(key, r.key)) rule = &r;
        if (!rule || value.kind == valueText::null) continue;
        size_t at = rule - fieldRules;
        switch (rule->kind) {
        case fieldKind::text:
            if (value.kind != valueText::text_) return std::nullopt;
            m.texts[at] = value.string;
            break;
        case fieldKind::integer:
            if (value.kind != valueText::whole || !value.fitsId) return std::nullopt;
            m.id = value.id;
            break;
        case fieldKind::boolean:
            if (value.kind != valueText::boolean) return std::nullopt;
            m.flags[at] = value.flag;
            break;
        case fieldKind::number:
            if (value.kind != valueText::whole && value.kind != valueText::fraction) return std::nullopt;
            m.scale = value.number;
            break;
        }
    }
    return m;
}

void decodeBuiltMessage(source& in) {
    std::vector<std::pair<std::string, valueText>> members;
    std::vector<std::pair<std::string, std::string>> written;
    for (size_t n = in.below(7); n > 0; --n) {
        std::string key = in.below(5) == 0 ? utf8Text(in, {"types", "identifier", "id ", "\xC4\xB0" "d", "", "ty pe"}, 8)
                                           : in.recased(in.pick(fieldRules).key);
        bool taken = false;
        for (const auto& [k, v] : members) taken |= k == key;
        if (taken) continue; // JSON's names are to be unique: the same key twice is no message of a page
        valueText value = anyValue(in);
        written.emplace_back(jsonStringFor(in, key), value.text);
        members.emplace_back(key, value);
    }
    std::string text = jsonObject(in, written);
    show("message", printable(text));

    std::optional<bridgeMessage> decoded = decodeBridgeMessage(text);
    std::optional<modelMessage> want = modelDecode(members);
    if (!want) {
        REQUIRE(!decoded, "a value of the wrong type for its field, or an id that is no 64-bit whole number, refuses the message");
        return;
    }
    REQUIRE(decoded.has_value(), "a JSON object whose known keys hold values of their fields' types decodes");
    show("decoded id", std::to_string(decoded->ID));
    REQUIRE(sameAsModel(*decoded, *want),
            "each key sets the field of its name in any letter case, later keys over earlier ones, null sets nothing");

    // The same message with something else than an object around it is none.
    std::string wrapped = in.pick({"[", "\"", "1,"}) + text + in.pick({"]", "\"", ""});
    REQUIRE(!decodeBridgeMessage(wrapped), "only a JSON object is a message");
}

// The message as a page's script would post it.
std::string encode(const bridgeMessage& m) {
    nlohmann::json j = {{"type", m.Type},       {"id", m.ID},     {"method", m.Method}, {"start", m.Start},
                        {"purpose", m.Purpose}, {"file", m.File}, {"dirty", m.Dirty},   {"ready", m.Ready},
                        {"title", m.Title},     {"path", m.Path}, {"lang", m.Lang},     {"scale", m.Scale}};
    return j.dump();
}

void decodeAnyText(std::string_view text) {
    show("message", printable(text));
    if (auto message = decodeBridgeMessage(text)) {
        auto again = decodeBridgeMessage(encode(*message));
        REQUIRE(again.has_value(), "a decoded message encoded again decodes");
        REQUIRE(fields(*again) == fields(*message), "a decoded message encoded again decodes to the same fields");
    }
}

void checkReply(source& in) {
    long long id = in.edgyInteger();
    nlohmann::json value;
    nlohmann::json want;
    switch (in.below(4)) {
    case 0: {
        // A folder's path, which may hold any bytes.
        std::string path = in.coin() ? std::string(in.pick({"C:\\Users\\anna\\Kalnora", "D:\\bad\xFF", "E:\\cut\xE2\x82",
                                                            "F:\\\xED\xA0\x80", "\"quoted\"\n"}))
                                     : in.text(32);
        value = path;
        want = replacedByParts(path);
        break;
    }
    case 1: value = want = nullptr; break;
    case 2:
        value = want = in.coin() ? nlohmann::json{{"ok", true}}
                                 : nlohmann::json{{"ok", false},
                                                  {"error", in.pick({"updatePath", "updateUnsigned", "updateSignature",
                                                                     "updateLaunchFailed", "updateBusy"})}};
        break;
    default: value = want = in.edgyInteger(); break;
    }
    std::string reply = hostReply(id, value);
    show("id", std::to_string(id));
    show("reply", printable(reply));
    REQUIRE(isUtf8(reply), "a reply is UTF-8");
    auto parsed = nlohmann::ordered_json::parse(reply, nullptr, false);
    REQUIRE(parsed.is_object() && parsed.size() == 3, "a reply is an object of type, id and value");
    REQUIRE(parsed.dump() == reply, "a reply is compact JSON");
    REQUIRE(parsed["type"] == "host-reply", "a reply's type is host-reply");
    REQUIRE(parsed["id"].is_number_integer() && parsed["id"].get<long long>() == id, "a reply carries its call's id unchanged");
    REQUIRE(nlohmann::json(parsed["value"]) == want, "a reply carries its value, each ill-formed part of a text as U+FFFD");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    newCase();
    decodeAnyText(bytes(data, size));
    source in(data, size);
    newCase();
    decodeBuiltMessage(in);
    newCase();
    checkReply(in);
    return 0;
}
