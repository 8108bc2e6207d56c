// The settings files as text and values: what any text reads as, the
// lenient reading that keeps the other keys, the typed reads, the encoding
// that is written, and the data folder that location.json names.
#include "settings.h"

#include <gtest/gtest.h>

#include <climits>

namespace kalnora {
namespace {

using nlohmann::json;

// A refused text still comes back with an empty object beside its error, so a caller can go on
// with the values either way. Text with nothing in it counts as an empty object, not as an error.
TEST(Settings, HostileTextsReadAsUsableValues) {
    struct testCase {
        const char* name;
        std::string bytes;
        const char* values; // what the file holds afterwards, as JSON
        bool fails;
    };
    // A whole three-byte mark is skipped before parsing; two of its bytes are no mark, so they
    // make the text unreadable. The last row shows that the types of the values inside the object
    // play no part here: they are left to the typed reads.
    const testCase cases[] = {
        {"empty", "", "{}", false},
        {"byte-order mark only", "\xEF\xBB\xBF", "{}", false},
        {"mark and white space", "\xEF\xBB\xBF \r\n\t ", "{}", false},
        {"mark before an object", "\xEF\xBB\xBF{\"port\": 8080}", R"({"port": 8080})", false},
        {"two bytes of the mark", "\xEF\xBB{}", "{}", true},
        {"null", "null", "{}", true},
        {"array", "[]", "{}", true},
        {"number", "42", "{}", true},
        {"string", "\"C:\\\\x\"", "{}", true},
        {"cut off", "{\"dataDir\": ", "{}", true},
        {"two documents", "{} {}", "{}", true},
        {"wrong value types", R"({"dataDir": 5, "ready": "true"})", R"({"dataDir": 5, "ready": "true"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [values, err] = decodeSettings(c.bytes);
        EXPECT_EQ(values, json::parse(c.values));
        EXPECT_EQ(bool(err), c.fails) << err.message();
        if (c.fails) {
            EXPECT_FALSE(err.message().empty()) << "the parser says what is wrong";
        }
    }
    // The message names the type that was found at the top, so `[1]`, which is valid JSON, is told
    // apart from text that does not parse.
    EXPECT_EQ(decodeSettings("[1]").err.message(), "array instead of a JSON object");
}

// The limit counts the outer object as a level. The error text pinned below gives it as 64, so a
// change of `settingsDepthLimit` has to change that string too.
TEST(Settings, DeepNestingIsUnreadableAndItsValuesCanBeWrittenAgain) {
    // The object is the first level and the brackets add `levels - 1` more: `nested(3)` gives
    // `{"port": 8080, "x": [[]]}`.
    auto nested = [](int levels) {
        return "{\"port\": 8080, \"x\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    // At the limit the text reads; one level more and it is unreadable.
    auto [shallow, shallowErr] = decodeSettings(nested(settingsDepthLimit));
    EXPECT_FALSE(shallowErr) << shallowErr.message();
    // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
    // braces, so `jsonFile{"", shallow}` would otherwise become two arguments.
    EXPECT_EQ((jsonFile{"", shallow}.number("port")), 8080);
    auto [again, againErr] = decodeSettings(encodeSettings(shallow));
    EXPECT_FALSE(againErr) << againErr.message();
    EXPECT_EQ(again, shallow) << "a readable file is written back whole";

    // One level too many and thousands too many must end alike, with the same message and no
    // values, not even the `port` that stands before the nesting.
    for (int levels : {settingsDepthLimit + 1, 20000}) {
        SCOPED_TRACE(levels);
        auto [values, err] = decodeSettings(nested(levels));
        EXPECT_EQ(err.message(), "nested deeper than 64 levels");
        EXPECT_EQ(values, json::object());
        // Setting a key works because the refused text left an object; on an array or a number,
        // `operator[]` with a key throws. The text written next holds the new key and nothing of
        // the refused text.
        values["port"] = 1;
        EXPECT_EQ(encodeSettings(values), "{\n  \"port\": 1\n}");
    }
    // Brackets inside strings are text, not nesting.
    auto [text, textErr] = decodeSettings("{\"dataDir\": \"" + std::string(20000, '[') + "\"}");
    EXPECT_FALSE(textErr) << textErr.message();
    EXPECT_EQ((jsonFile{"", text}.text("dataDir")), std::string(20000, '['));
}

// Repair happens inside a string and costs just the ill-formed part: the rest of that string and
// the keys around it keep their values.
TEST(Settings, BrokenTextIsReadLenientlySoOtherKeysSurvive) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct testCase {
        const char* name;
        std::string value; // the JSON string's bytes between the quotes
        std::string read;  // the text read back
    };
    const testCase cases[] = {
        {"lone high surrogate", "a\\ud800b", "a" + replacement + "b"},
        {"lone high surrogate at the end", "\\uD800", replacement},
        {"lone low surrogate", "\\udc00", replacement},
        {"high surrogate before a plain escape", "\\ud800\\u0041", replacement + "A"},
        {"two high surrogates", "\\ud800\\ud800\\udc00", replacement + "\xF0\x90\x80\x80"},
        {"a pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"an escaped backslash before u", "\\\\ud800", "\\ud800"},
        {"byte that is never UTF-8", "x\xFFy", "x" + replacement + "y"},
        {"cut-off sequence", "\xC5", replacement},
        {"overlong form", "\xC0\xAF", replacement + replacement},
        {"encoded surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
        {"Polish letters", "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tested string comes last, straight before its closing quote. For the lone C5 byte
        // this checks that the repair does not take the quote for the missing second byte, which
        // would leave the string open.
        auto [values, err] =
            decodeSettings("{\"dataDir\": \"C:\\\\Budget\", \"ready\": true, \"note\": \"" + c.value + "\"}");
        EXPECT_FALSE(err) << err.message();
        jsonFile file{"", values};
        EXPECT_EQ(file.text("note"), c.read);
        EXPECT_EQ(file.text("dataDir"), "C:\\Budget");
        EXPECT_TRUE(file.flag("ready"));
    }
    // Outside strings nothing is repaired: a stray byte still makes the file unreadable.
    EXPECT_TRUE(decodeSettings("{\"ready\": true}\xFF").err);
}

// A value of another type reads like a missing key: false, empty text or 0. Nothing is converted,
// so `"true"` and 1 are not flags and `"8080"` is not a number.
TEST(Settings, ValuesReadOnlyWhenOfTheirType) {
    auto [values, err] = decodeSettings(R"({
        "yes": true, "no": false, "textTrue": "true", "one": 1,
        "port": 8080, "fraction": 80.9, "negative": -80.9, "portText": "8080",
        "huge": 1e300, "unsigned": 18446744073709551615, "dataDir": "C:\\Budget", "nested": {"port": 1}, "nothing": null
    })");
    ASSERT_FALSE(err) << err.message();
    const jsonFile file{"window.json", values};

    const std::pair<const char*, bool> flags[] = {
        {"yes", true}, {"no", false}, {"textTrue", false}, {"one", false}, {"nothing", false}, {"missing", false},
    };
    for (const auto& [key, want] : flags) EXPECT_EQ(file.flag(key), want) << key;

    const std::pair<const char*, const char*> texts[] = {
        {"dataDir", "C:\\Budget"}, {"port", ""}, {"nested", ""}, {"missing", ""},
    };
    for (const auto& [key, want] : texts) EXPECT_EQ(file.text(key), want) << key;

    // Fractions are cut toward zero, so -80.9 gives -80 and not -81. Numbers beyond the range of
    // `long long` stop at its end: 1e300 and 18446744073709551615 both read as `LLONG_MAX`.
    const std::pair<const char*, long long> numbers[] = {
        {"port", 8080},          {"fraction", 80},          {"negative", -80}, {"portText", 0},
        {"huge", LLONG_MAX},     {"unsigned", LLONG_MAX},   {"yes", 0},        {"nested", 0},
        {"nothing", 0},          {"missing", 0},
    };
    for (const auto& [key, want] : numbers) EXPECT_EQ(file.number(key), want) << key;
}

// Keys are sorted by their bytes, at each depth, which puts `Zone` before `empty` because capitals
// come first in ASCII. Polish letters stay as UTF-8, while `<`, `>`, `&` and control characters
// are escaped.
TEST(Settings, EncodingIsIndentedSortedAndHtmlSafe) {
    json values = {
        {"port", 8080},
        {"Zone", true},
        {"placement", {{"top", 10}, {"left", -5}, {"maximized", false}, {"extra", json::object()}}},
        {"path", "C:\\Users\\Łukasz\\<Budżet> & co"},
        {"list", {1, "x", nullptr}},
        {"empty", json::array()},
        {"fraction", 80.5},
        {"line", "a\nb\"\x01"},
    };
    // Empty arrays and objects stay on one line, and no line break follows the last brace. The
    // comparison is exact, so a change of indent or spacing fails here.
    const std::string want = "{\n"
                             "  \"Zone\": true,\n"
                             "  \"empty\": [],\n"
                             "  \"fraction\": 80.5,\n"
                             "  \"line\": \"a\\nb\\\"\\u0001\",\n"
                             "  \"list\": [\n"
                             "    1,\n"
                             "    \"x\",\n"
                             "    null\n"
                             "  ],\n"
                             "  \"path\": \"C:\\\\Users\\\\Łukasz\\\\\\u003cBudżet\\u003e \\u0026 co\",\n"
                             "  \"placement\": {\n"
                             "    \"extra\": {},\n"
                             "    \"left\": -5,\n"
                             "    \"maximized\": false,\n"
                             "    \"top\": 10\n"
                             "  },\n"
                             "  \"port\": 8080\n"
                             "}";
    EXPECT_EQ(encodeSettings(values), want);
    EXPECT_EQ(encodeSettings(json::object()), "{}");
    EXPECT_EQ(encodeSettings({{"a&b", "<>"}}), "{\n  \"a\\u0026b\": \"\\u003c\\u003e\"\n}") << "keys too";
}

// Written out and read again, values stay what they were.
TEST(Settings, EncodedValuesReadBackTheSame) {
    // These strings hold characters that the encoder escapes, such as `<`, `&` and the byte 01;
    // reading must turn each escape back into the character itself.
    const json values = {{"dataDir", "C:\\Users\\Łukasz\\<Budżet> & co"},
                         {"ready", true},
                         {"placement", {{"left", -5}, {"maximized", false}}},
                         {"port", 8080},
                         {"note", "a\nb\"\x01"}};
    auto [read, err] = decodeSettings(encodeSettings(values));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(read, values);
}

// Values the program holds are written whatever they are: text that is not
// UTF-8 (a folder's name may hold such bytes) is saved with U+FFFD for each
// ill-formed part, and numbers at their edges read back as the same numbers.
TEST(Settings, ValuesTheProgramHoldsAreSavedWhateverTheyAre) {
    // The literal before `"a"` is split on purpose: a hex escape takes in all hex digits that
    // follow, so `\x98a` would be read as one escape.
    const std::pair<std::string, std::string> texts[] = {
        {"D:\\Dane \xFF\xFE", "D:\\Dane \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"C:\\cut\xE2\x82", "C:\\cut\xEF\xBF\xBD"},
        {"\xF0\x9F\x98" "a", "\xEF\xBF\xBD" "a"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"<\x80>", "<\xEF\xBF\xBD>"},
        {"C:\\\xC5\xBC\xC3\xB3\xC5\x82w", "C:\\\xC5\xBC\xC3\xB3\xC5\x82w"},
    };
    for (const auto& [text, read] : texts) {
        // The same text stands at the top, in a nested object and in an array, so a repair that
        // stopped at the top level would be caught.
        json values = {{"dataDir", text}, {"placement", {{"note", text}}}, {"list", {text}}};
        std::string written;
        // The JSON library's `dump` throws on ill-formed UTF-8 by default, so the encoder has to
        // deal with such bytes before or while it writes.
        ASSERT_NO_THROW(written = encodeSettings(values)) << text;
        auto [again, err] = decodeSettings(written);
        ASSERT_FALSE(err) << text << ": " << err.message();
        EXPECT_EQ(again, json({{"dataDir", read}, {"placement", {{"note", read}}}, {"list", {read}}})) << text;
    }

    struct numberCase {
        json value;
        long long number; // what number() reads, before saving and after
    };
    // 9223372036854775808.0 is 2^63, one more than `LLONG_MAX`, and converting it directly would
    // be undefined behaviour, so the range must be checked first. 9223372036854774784.0, which is
    // 2^63 - 1024, is the largest double below that and converts exactly. At the other end -2^63
    // is `LLONG_MIN` itself.
    const numberCase numbers[] = {
        {LLONG_MAX, LLONG_MAX},
        {LLONG_MIN, LLONG_MIN},
        {18446744073709551615ull, LLONG_MAX},
        {9223372036854775808.0, LLONG_MAX},
        {-9223372036854775808.0, LLONG_MIN},
        {9223372036854774784.0, 9223372036854774784LL},
        {-1e300, LLONG_MIN},
        {80.9, 80},
        {-80.9, -80},
        {-0.5, 0},
        {-0.0, 0},
        {2147483647.5, 2147483647},
        {4.9e-324, 0},
    };
    for (const auto& c : numbers) {
        jsonFile before{"window.json", {{"port", c.value}}};
        auto [again, err] = decodeSettings(encodeSettings(before.values));
        ASSERT_FALSE(err) << c.value.dump();
        jsonFile after{"window.json", again};
        // Checking the number before saving as well shows whether a failure lies in `number()` or
        // in the way through the file.
        EXPECT_EQ(before.number("port"), c.number) << c.value.dump();
        EXPECT_EQ(after.number("port"), c.number) << c.value.dump() << " saved as " << encodeSettings(before.values);
    }
}

// The folder is cleaned as well as checked: `..` is resolved, slashes are turned, and doubled or
// trailing ones go. `D:data` names a drive but no root, so it is relative and gives the default,
// as a value that is not text does.
TEST(Settings, LocationGivesAnAbsoluteDataFolderOrTheDefault) {
    const std::string home = "C:\\Users\\ola\\Kalnora";
    const std::string fallback = home + "\\data";
    struct testCase {
        const char* content;
        std::string want;
    };
    const testCase cases[] = {
        {"", fallback},
        {R"({"dataDir": "D:\\Budget\\..\\Kalnora"})", "D:\\Kalnora"},
        {R"({"dataDir": "D:/Finance//Kalnora/"})", "D:\\Finance\\Kalnora"},
        {R"({"dataDir": "\\\\nas\\budget"})", "\\\\nas\\budget"},
        {R"({"dataDir": "data"})", fallback},
        {R"({"dataDir": "D:data"})", fallback},
        {R"({"dataDir": 5})", fallback},
        {R"({"dataDir": ""})", fallback},
        {R"({"dataDir": )", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        location loc;
        // The error is left aside here: text that cannot be read yields an empty object, so the
        // cut-off last case reaches the default in the same way as a missing key.
        loc.values = decodeSettings(c.content).value;
        EXPECT_EQ(loc.dataDir(home), c.want);
    }
}

} // namespace
} // namespace kalnora
