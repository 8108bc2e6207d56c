#include "paths.h"

#include "files.h"
#include "format.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

namespace kalnora {
namespace {

using namespace kalnora::testing;
using nlohmann::json;

TEST(Settings, HostileFilesReadAsUsableFiles) {
    struct testCase {
        const char* name;
        std::string bytes;
        const char* values; // what the file holds afterwards, as JSON
        bool fails;
    };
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
    tempFolder dir;
    std::string path = dir / "location.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.bytes);
        auto [file, err] = readJSONFile(path);
        EXPECT_EQ(file.path, path);
        EXPECT_EQ(file.values, json::parse(c.values));
        EXPECT_EQ(bool(err), c.fails) << err.message();
        if (c.fails) {
            EXPECT_TRUE(err.message().starts_with(path + ": ")) << err.message();
            EXPECT_GT(err.message().size(), path.size() + 2) << "the parser says what is wrong";
        }
    }
}

TEST(Settings, DeepNestingIsUnreadableAndTheFileIsRepairedBySaving) {
    auto nested = [](int levels) {
        return "{\"port\": 8080, \"x\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    tempFolder dir;
    std::string path = dir / "window.json";
    // At the limit the file reads; one level more and it is unreadable.
    writeFile(path, nested(settingsDepthLimit));
    auto [shallow, shallowErr] = readJSONFile(path);
    EXPECT_FALSE(shallowErr) << shallowErr.message();
    EXPECT_EQ(shallow.number("port"), 8080);
    EXPECT_FALSE(shallow.save()) << "a readable file is written back";

    for (int levels : {settingsDepthLimit + 1, 20000}) {
        SCOPED_TRACE(levels);
        writeFile(path, nested(levels));
        auto [file, err] = readJSONFile(path);
        EXPECT_EQ(err.message(), path + ": nested deeper than 64 levels");
        EXPECT_EQ(file.values, json::object());
        file.values["port"] = 1;
        ASSERT_FALSE(file.save());
        EXPECT_EQ(readFile(path), "{\n  \"port\": 1\n}");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(utf16(path + ".tmp"))));
    }
    // Brackets inside strings are text, not nesting.
    writeFile(path, "{\"dataDir\": \"" + std::string(20000, '[') + "\"}");
    auto [text, textErr] = readJSONFile(path);
    EXPECT_FALSE(textErr) << textErr.message();
    EXPECT_EQ(text.text("dataDir"), std::string(20000, '['));
}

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
    tempFolder dir;
    std::string path = dir / "location.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, "{\"dataDir\": \"C:\\\\Budget\", \"ready\": true, \"note\": \"" + c.value + "\"}");
        auto [file, err] = readJSONFile(path);
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(file.text("note"), c.read);
        EXPECT_EQ(file.text("dataDir"), "C:\\Budget");
        EXPECT_TRUE(file.flag("ready"));
    }
    // Outside strings nothing is repaired: a stray byte still makes the file unreadable.
    writeFile(path, "{\"ready\": true}\xFF");
    EXPECT_TRUE(readJSONFile(path).err);
}

TEST(Settings, MissingFileIsEmptyAndUnreadableFileFails) {
    tempFolder dir;
    auto [missing, noError] = readJSONFile(dir / "nowhere\\window.json");
    EXPECT_FALSE(noError) << noError.message();
    EXPECT_EQ(missing.values, json::object());

    makeFolder(dir / "window.json");
    auto [folder, err] = readJSONFile(dir / "window.json");
    EXPECT_TRUE(err) << "a folder cannot be read as a file";
    EXPECT_EQ(folder.values, json::object());
}

TEST(Settings, ValuesReadOnlyWhenOfTheirType) {
    tempFolder dir;
    writeFile(dir / "window.json", R"({
        "yes": true, "no": false, "textTrue": "true", "one": 1,
        "port": 8080, "fraction": 80.9, "negative": -80.9, "portText": "8080",
        "huge": 1e300, "unsigned": 18446744073709551615, "dataDir": "C:\\Budget", "nested": {"port": 1}, "nothing": null
    })");
    auto [file, err] = readJSONFile(dir / "window.json");
    ASSERT_FALSE(err) << err.message();

    const std::pair<const char*, bool> flags[] = {
        {"yes", true}, {"no", false}, {"textTrue", false}, {"one", false}, {"nothing", false}, {"missing", false},
    };
    for (const auto& [key, want] : flags) EXPECT_EQ(file.flag(key), want) << key;

    const std::pair<const char*, const char*> texts[] = {
        {"dataDir", "C:\\Budget"}, {"port", ""}, {"nested", ""}, {"missing", ""},
    };
    for (const auto& [key, want] : texts) EXPECT_EQ(file.text(key), want) << key;

    const std::pair<const char*, long long> numbers[] = {
        {"port", 8080},          {"fraction", 80},          {"negative", -80}, {"portText", 0},
        {"huge", LLONG_MAX},     {"unsigned", LLONG_MAX},   {"yes", 0},        {"nested", 0},
        {"nothing", 0},          {"missing", 0},
    };
    for (const auto& [key, want] : numbers) EXPECT_EQ(file.number(key), want) << key;
}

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

TEST(Settings, ReadModifySaveKeepsUnknownKeys) {
    tempFolder dir;
    std::string path = dir / "location.json";
    writeFile(path, "\xEF\xBB\xBF{\"zeta\": {\"keep\": [1, 2.5]}, \"ready\": false, \"dataDir\": \"D:\\\\Old\", "
                    "\"port\": 5006, \"previous\": \"D:\\\\Older\"}");
    auto [file, err] = readJSONFile(path);
    ASSERT_FALSE(err) << err.message();
    file.values["dataDir"] = "E:\\New";
    file.values["ready"] = true;
    file.values.erase("previous");
    ASSERT_FALSE(file.save());

    EXPECT_EQ(readFile(path), "{\n"
                              "  \"dataDir\": \"E:\\\\New\",\n"
                              "  \"port\": 5006,\n"
                              "  \"ready\": true,\n"
                              "  \"zeta\": {\n"
                              "    \"keep\": [\n"
                              "      1,\n"
                              "      2.5\n"
                              "    ]\n"
                              "  }\n"
                              "}");
    EXPECT_FALSE(exists(path + ".tmp"));
    auto [again, againErr] = readJSONFile(path);
    EXPECT_FALSE(againErr) << againErr.message();
    EXPECT_EQ(again.values, file.values);
}

TEST(Settings, SaveCreatesTheFolderAndReportsFailures) {
    tempFolder dir;
    jsonFile fresh{dir / "home\\sub\\window.json"};
    ASSERT_FALSE(fresh.save());
    EXPECT_EQ(readFile(fresh.path), "{}");

    writeFile(dir / "blocker", "a file where the home folder should be");
    jsonFile blocked{dir / "blocker\\window.json"};
    EXPECT_TRUE(blocked.save());

    makeFolder(dir / "taken");
    jsonFile folderInTheWay{dir / "taken"};
    EXPECT_TRUE(folderInTheWay.save()) << "a folder is never replaced";
    EXPECT_TRUE(isFolder(dir / "taken"));
}

TEST(Settings, LocationGivesAnAbsoluteDataFolderOrTheDefault) {
    tempFolder dir;
    const std::string home = dir.path();
    const std::string fallback = home + "\\data";
    struct testCase {
        const char* content; // nullptr: no file
        std::string want;
    };
    const testCase cases[] = {
        {nullptr, fallback},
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
        SCOPED_TRACE(c.content ? c.content : "no file");
        DeleteFileW(utf16(dir / locationFileName).c_str());
        if (c.content) writeFile(dir / locationFileName, c.content);
        auto [loc, err] = loadLocation(home);
        EXPECT_EQ(loc.path, dir / locationFileName);
        EXPECT_EQ(loc.dataDir(home), c.want);
        if (!c.content) {
            EXPECT_FALSE(err) << err.message();
        }
    }
}

TEST(Settings, DatabaseIsARegularFileOnly) {
    tempFolder dir;
    writeFile(dir / "full\\foundation.sqlite", "SQLite format 3");
    writeFile(dir / "emptyFile\\foundation.sqlite", "");
    makeFolder(dir / "folderNamedLikeIt\\foundation.sqlite");
    makeFolder(dir / "none");
    const std::pair<const char*, bool> cases[] = {
        {"full", true}, {"emptyFile", true}, {"folderNamedLikeIt", false}, {"none", false}, {"missing", false},
    };
    for (const auto& [folder, want] : cases) EXPECT_EQ(hasDatabase(dir / folder), want) << folder;
}

} // namespace
} // namespace kalnora
