// The settings files on disk: reading a file through the core's text rules
// (settings.h, tested there), errors that name the file, writing a file
// whole through a rename, and the database test.
#include "paths.h"

#include "api_hook.h"
#include "files.h"
#include "format.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kalnora {
namespace {

using namespace kalnora::testing;
using nlohmann::json;

// The cases share one path, so a round reads what writeFile last put there. A problem in the text
// leaves values an empty object and puts the path in front of the decoder's message.
TEST(Settings, FilesReadAsTheirTextWithErrorsThatNameThem) {
    struct testCase {
        const char* name;
        std::string bytes;
        const char* values; // what the file holds afterwards, as JSON
        std::string error;  // after the path and ": "; empty for none
    };
    // The byte order mark is skipped rather than taken as bad JSON. The cut-off case takes its
    // expected text from decodeSettings itself, so the parser's wording is not repeated here.
    // Values of an unexpected type come back unchanged and without an error: dataDir stays the
    // number 5.
    const testCase cases[] = {
        {"empty", "", "{}", ""},
        {"mark before an object", "\xEF\xBB\xBF{\"port\": 8080}", R"({"port": 8080})", ""},
        {"array", "[]", "{}", "array instead of a JSON object"},
        {"cut off", "{\"dataDir\": ", "{}", decodeSettings("{\"dataDir\": ").err.message()},
        {"wrong value types", R"({"dataDir": 5, "ready": "true"})", R"({"dataDir": 5, "ready": "true"})", ""},
    };
    tempFolder dir;
    std::string path = dir / "location.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.bytes);
        auto [file, err] = readJSONFile(path);
        EXPECT_EQ(file.path, path);
        EXPECT_EQ(file.values, json::parse(c.values));
        // An error that holds nothing has the message "<nil>". The array case expects the path
        // followed by ": array instead of a JSON object".
        EXPECT_EQ(err.message(), c.error.empty() ? "<nil>" : path + ": " + c.error);
        // A system code of 0 tells bad content from a failed read; the folder case in
        // MissingFileIsEmptyAndUnreadableFileFails expects the opposite.
        EXPECT_EQ(err.systemCode(), 0u) << "the file was read";
    }
}

TEST(Settings, DeepNestingIsUnreadableAndTheFileIsRepairedBySaving) {
    // The outer object is itself one level, hence one bracket pair fewer than levels: nested(3)
    // gives {"port": 8080, "x": [[]]}. levels must be at least 1, since a negative count would
    // turn into a huge string length.
    auto nested = [](int levels) {
        return "{\"port\": 8080, \"x\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    tempFolder dir;
    std::string path = dir / "window.json";
    // Exactly at the limit the file must still be readable; only deeper nesting is refused.
    writeFile(path, nested(settingsDepthLimit));
    auto [shallow, shallowErr] = readJSONFile(path);
    EXPECT_FALSE(shallowErr) << shallowErr.message();
    // save() returns an error that is true on failure, so EXPECT_FALSE here means that the save
    // succeeded.
    EXPECT_FALSE(shallow.save()) << "a readable file is written back";

    writeFile(path, nested(20000));
    auto [file, err] = readJSONFile(path);
    EXPECT_EQ(err.message(), path + ": nested deeper than 64 levels");
    EXPECT_EQ(file.values, json::object());
    file.values["port"] = 1;
    ASSERT_FALSE(file.save());
    // The refused text left values empty, so the saved file holds just the new port: neither 8080
    // nor "x" survives. The layout is two spaces of indentation with no line break at the end.
    EXPECT_EQ(readFile(path), "{\n  \"port\": 1\n}");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(utf16(path + ".tmp"))));
}

TEST(Settings, MissingFileIsEmptyAndUnreadableFileFails) {
    tempFolder dir;
    // Here the folder is missing as well as the file, and that too counts as empty settings, not
    // as an error.
    auto [missing, noError] = readJSONFile(dir / "nowhere\\window.json");
    EXPECT_FALSE(noError) << noError.message();
    EXPECT_EQ(missing.values, json::object());

    makeFolder(dir / "window.json");
    auto [folder, err] = readJSONFile(dir / "window.json");
    EXPECT_TRUE(err) << "a folder cannot be read as a file";
    EXPECT_NE(err.systemCode(), 0u) << "not read at all: " << err.message();
    EXPECT_EQ(folder.values, json::object());
}

TEST(Settings, ReadModifySaveKeepsUnknownKeys) {
    tempFolder dir;
    std::string path = dir / "location.json";
    // Four backslashes in this literal are two in the JSON and one in the value, so dataDir reads
    // as D:\Old.
    writeFile(path, "\xEF\xBB\xBF{\"zeta\": {\"keep\": [1, 2.5]}, \"ready\": false, \"dataDir\": \"D:\\\\Old\", "
                    "\"port\": 5006, \"previous\": \"D:\\\\Older\"}");
    auto [file, err] = readJSONFile(path);
    ASSERT_FALSE(err) << err.message();
    file.values["dataDir"] = "E:\\New";
    file.values["ready"] = true;
    file.values.erase("previous");
    ASSERT_FALSE(file.save());

    // The JSON library keeps object keys sorted, so "zeta" moves from first to last. The byte
    // order mark is not written back, "previous" is gone, and 1 and 2.5 keep their number forms.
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
    // Only the path is given; the "{}" expected below shows that values starts as an empty object,
    // not as null.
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

// The writer's file calls as this program makes them (see api_hook.h): each
// write, flush and rename with the file it concerns, and a flush that can be
// made to fail. Consecutive writes to one file count as one.
class fileCalls {
public:
    // The hook functions are static and get no object from Windows, so they reach this one through
    // current. Only one fileCalls may exist at a time.
    fileCalls() { current = this; }
    ~fileCalls() { current = nullptr; }
    // Gives the first hook's failure, or none_ when all three are in place. none_ is a member
    // because the returned reference must outlive the call.
    const error& hookFailure() const {
        for (const apiHook* hook : {&write_, &flush_, &move_})
            if (hook->failure()) return hook->failure();
        return none_;
    }
    std::vector<std::string> seen;
    DWORD failFlushWith = 0;

private:
    static std::string nameOf(HANDLE file) { return std::string(baseName(resolved(file))); }
    static std::string resolved(HANDLE file) {
        wchar_t path[MAX_PATH * 4] = {};
        // On success the result is the length without the terminator; when the buffer is too small
        // it is the size needed. Both 0 and a result of at least the buffer size therefore become
        // "?".
        DWORD n = GetFinalPathNameByHandleW(file, path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
        return n == 0 || n >= MAX_PATH * 4 ? "?" : utf8(std::wstring_view(path, n));
    }
    void note(std::string call) {
        // Any equal neighbours merge, so the expected list does not depend on how many pieces the
        // writer splits its data into.
        if (seen.empty() || seen.back() != call) seen.push_back(std::move(call));
    }
    static BOOL WINAPI onWrite(HANDLE file, LPCVOID bytes, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
        current->note("write " + nameOf(file));
        return current->write_.original<decltype(&WriteFile)>()(file, bytes, size, written, overlapped);
    }
    static BOOL WINAPI onFlush(HANDLE file) {
        LARGE_INTEGER size{};
        // The size at the moment of the flush shows whether all the data had been written by then;
        // a flush made too early would be listed with a smaller number.
        GetFileSizeEx(file, &size);
        current->note(sprintf("flush %s: %d bytes", nameOf(file), size.QuadPart));
        if (current->failFlushWith) {
            // Set last, after the calls made for the note, which could change the thread's last
            // error. The real flush is skipped.
            SetLastError(current->failFlushWith);
            return FALSE;
        }
        return current->flush_.original<decltype(&FlushFileBuffers)>()(file);
    }
    static BOOL WINAPI onMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
        // Noted before the real call, so a rename that fails is listed too.
        current->note(sprintf("rename %s to %s, flags %d", baseName(utf8(from)), baseName(utf8(to)), flags));
        return current->move_.original<decltype(&MoveFileExW)>()(from, to, flags);
    }

    static inline fileCalls* current = nullptr;
    apiHook write_{"kernel32.dll", "WriteFile", reinterpret_cast<void*>(&onWrite)};
    apiHook flush_{"kernel32.dll", "FlushFileBuffers", reinterpret_cast<void*>(&onFlush)};
    apiHook move_{"kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&onMove)};
    error none_;
};

// A power cut cannot be staged here. What can be seen is what the writer
// asks of Windows: the new file's data flushed to the disk after its last
// write and before the rename that makes it the settings file, and the
// rename itself written through before it returns; a flush that fails
// leaves the old file in place. Whether the disk keeps its promise is the
// system's part.
TEST(Settings, SaveFlushesTheNewFileBeforeTheWrittenThroughRename) {
    // The flags are 1 and 8, so the rename is expected as "flags 9".
    const DWORD replaceWrittenThrough = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    for (const char* name : {locationFileName, windowFileName}) {
        SCOPED_TRACE(name);
        tempFolder dir;
        jsonFile file{dir / name};
        file.values["dataDir"] = "D:\\Budget";
        const std::string saved = encodeSettings(file.values);
        writeFile(file.path, "{\"old\": true}");
        const std::string temporary = std::string(name) + ".tmp";
        {
            // The inner scope ends this recorder before the file is read back and before the
            // second one is made.
            fileCalls calls;
            ASSERT_FALSE(calls.hookFailure()) << calls.hookFailure().message();
            ASSERT_FALSE(file.save());
            EXPECT_EQ(calls.seen, (std::vector<std::string>{
                                      "write " + temporary,
                                      sprintf("flush %s: %d bytes", temporary, saved.size()),
                                      sprintf("rename %s to %s, flags %d", temporary, name, replaceWrittenThrough),
                                  }));
        }
        EXPECT_EQ(readFile(file.path), saved);

        // The value must differ from the saved one, or the last check could not tell the old file
        // from a new one.
        file.values["dataDir"] = "E:\\Elsewhere";
        {
            fileCalls calls;
            ASSERT_FALSE(calls.hookFailure()) << calls.hookFailure().message();
            calls.failFlushWith = ERROR_IO_DEVICE;
            error err = file.save();
            EXPECT_EQ(err.message(), sprintf("flush %s.tmp: %s", file.path, systemMessage(ERROR_IO_DEVICE)));
            // The flush being the last entry proves that no rename was even tried.
            EXPECT_EQ(calls.seen.back(), sprintf("flush %s: %d bytes", temporary,
                                                 encodeSettings(file.values).size()))
                << "nothing after a failed flush";
        }
        EXPECT_EQ(readFile(file.path), saved) << "the old file stays";
    }
}

TEST(Settings, LocationFileGivesTheDataFolderOrTheDefault) {
    tempFolder dir;
    const std::string home = dir.path();
    const std::string fallback = home + "\\data";
    struct testCase {
        const char* content; // nullptr: no file
        std::string want;
        bool fails;
    };
    // The JSON value is D:\Budget\..\Kalnora, and dataDir gives it with the ".." resolved. The
    // cut-off file reports an error, yet its location still gives the default folder.
    const testCase cases[] = {
        {nullptr, fallback, false},
        {R"({"dataDir": "D:\\Budget\\..\\Kalnora"})", "D:\\Kalnora", false},
        {R"({"dataDir": )", fallback, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "no file");
        // The cases share one folder, so the previous case's file must go or "no file" would not
        // hold. The result is ignored because there may be nothing to delete.
        DeleteFileW(utf16(dir / locationFileName).c_str());
        if (c.content) writeFile(dir / locationFileName, c.content);
        auto [loc, err] = loadLocation(home);
        EXPECT_EQ(loc.path, dir / locationFileName);
        EXPECT_EQ(loc.dataDir(home), c.want);
        EXPECT_EQ(bool(err), c.fails) << err.message();
    }
}

TEST(Settings, DatabaseIsARegularFileOnly) {
    tempFolder dir;
    writeFile(dir / "full\\foundation.sqlite", "SQLite format 3");
    writeFile(dir / "emptyFile\\foundation.sqlite", "");
    makeFolder(dir / "folderNamedLikeIt\\foundation.sqlite");
    makeFolder(dir / "none");
    // An empty file counts as a database, while a folder of the same name does not. "none" is a
    // folder without the file; "missing" does not exist at all.
    const std::pair<const char*, bool> cases[] = {
        {"full", true}, {"emptyFile", true}, {"folderNamedLikeIt", false}, {"none", false}, {"missing", false},
    };
    for (const auto& [folder, want] : cases) EXPECT_EQ(hasDatabase(dir / folder), want) << folder;
}

} // namespace
} // namespace kalnora
