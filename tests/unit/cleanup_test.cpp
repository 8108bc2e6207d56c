#include "cleanup.h"

#include "files.h"
#include "format.h"
#include "paths.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace kalnora {
namespace {

namespace fs = std::filesystem;

using namespace kalnora::testing;

// Writes files under a root, making their folders; the names use '\'.
void writeFiles(const std::string& root, std::initializer_list<std::pair<const char*, const char*>> files) {
    for (const auto& [name, bytes] : files) writeFile(root + "\\" + name, bytes);
}

// Every file and folder under the root, relative to it, in name order.
std::vector<std::string> contents(const std::string& root) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(utf16(root)), ignored))
        names.push_back(utf8(entry.path().lexically_relative(fs::path(utf16(root))).wstring()));
    std::sort(names.begin(), names.end());
    return names;
}

using names = std::vector<std::string>;

TEST(Cleanup, InstallerCopiesOfEarlierUpdatesGo) {
    tempFolder temp;
    writeFiles(temp.path(), {
                                {"Kalnora-update-0123456789abcdef\\Kalnora-1.8.0-setup.exe", "MZ"},
                                {"Kalnora-update-1111111111111111\\Kalnora-1.9.0-setup.exe", "MZ"},
                                {"Kalnora-update-1111111111111111\\notes.txt", "mine"},
                                {"Kalnora-update-2222222222222222x\\Kalnora-1.8.0-setup.exe", "MZ"},
                                {"elsewhere\\Kalnora-1.8.0-setup.exe", "MZ"},
                                {"Kalnora-1.8.0-setup.exe", "MZ"},
                            });
    // One found empty may be another launcher's, about to receive its copy.
    makeFolder(temp / "Kalnora-update-4444444444444444");
    // A link of a copy's name is no copy: it is not followed.
    std::string link = temp / "Kalnora-update-3333333333333333";
    error linkErr = makeLink(link, temp / "elsewhere");
    if (linkErr && underWine()) ADD_FAILURE() << linkErr.message();

    EXPECT_EQ(removeInstallerCopies(temp.path()), 2);
    names left = contents(temp.path());
    std::erase_if(left, [](const std::string& name) { return name.starts_with("Kalnora-update-3333333333333333"); });
    EXPECT_EQ(left, (names{"Kalnora-1.8.0-setup.exe", "Kalnora-update-1111111111111111",
                           "Kalnora-update-1111111111111111\\notes.txt", "Kalnora-update-2222222222222222x",
                           "Kalnora-update-2222222222222222x\\Kalnora-1.8.0-setup.exe",
                           "Kalnora-update-4444444444444444", "elsewhere", "elsewhere\\Kalnora-1.8.0-setup.exe"}));
    if (!linkErr) {
        EXPECT_EQ(resolved(link), resolved(temp / "elsewhere")) << "the link stays";
        RemoveDirectoryW(utf16(link).c_str());
        DeleteFileW(utf16(link).c_str());
    }
}

TEST(Cleanup, OnlyRegularFilesAreListedAndMeasured) {
    tempFolder dir;
    writeFiles(dir.path(), {{"b.txt", "12345"}, {"C.txt", ""}, {"a.txt", "x"}, {"sub\\inner.txt", "x"}});
    EXPECT_EQ(regularFiles(dir.path()), (names{"C.txt", "a.txt", "b.txt"}));
    EXPECT_EQ(regularFiles(dir / "missing"), names{});
    EXPECT_EQ(regularFiles(dir / "a.txt"), names{});

    const std::pair<std::string, long long> sizes[] = {
        {dir / "b.txt", 5}, {dir / "C.txt", 0}, {dir / "sub", -1}, {dir / "missing", -1}, {"NUL", -1},
    };
    for (const auto& [path, want] : sizes) EXPECT_EQ(fileSize(path), want) << path;

    EXPECT_TRUE(sameFolder("C:\\Data", "c:/data/"));
    EXPECT_FALSE(sameFolder("C:\\Data", "C:\\Data\\Kalnora"));
    EXPECT_FALSE(sameFolder("C:\\Data\\Kalnora", "C:\\Data"));
}

TEST(Cleanup, PreviousFolderIsEmptiedOnceTheNewOneHoldsTheBudget) {
    tempFolder dir;
    std::string previous = dir / "old", current = dir / "new";
    writeFiles(previous, {
                             {"foundation.sqlite", "old budget"},
                             {"foundation.sqlite-wal", "w"},
                             {".move-3.sqlite.tmp", "m"},
                             {".write-test-99", ""},
                             {"backups\\kalnora-daily.sqlite", "abc"},
                             {"backups\\.state.json", "{}"},
                             {"updates\\Kalnora-1.8.0-setup.exe", "exe"},
                             {"updates\\Kalnora-1.8.1-setup.exe.part", "ex"},
                         });
    writeFiles(current, {{"foundation.sqlite", "moved budget"},
                         {"backups\\kalnora-daily.sqlite", "xyz"},
                         {"backups\\.state.json", "{ }"}});
    names before = contents(current);

    EXPECT_EQ(cleanupPrevious(previous, current), 7) << "the .state.json copies differ in size";
    EXPECT_EQ(contents(previous), (names{"backups", "backups\\.state.json"}));
    EXPECT_EQ(contents(current), before);

    writeFiles(current, {{"backups\\.state.json", "{}"}});
    EXPECT_EQ(cleanupPrevious(previous, current), 1);
    EXPECT_FALSE(exists(previous)) << "the emptied folders go";
}

TEST(Cleanup, BackupsWithoutAnEqualCopyAndUserFilesStay) {
    tempFolder dir;
    std::string previous = dir / "old", current = dir / "new";
    writeFiles(previous, {
                             {"foundation.sqlite", "old budget"},
                             {"notes.txt", "the user's own"},
                             {"backups\\kalnora-same.sqlite", "abc"},
                             {"backups\\kalnora-bigger.sqlite", "abc"},
                             {"backups\\kalnora-missing.sqlite", "abc"},
                             {"backups\\kalnora-folder.sqlite", "abc"},
                             {"updates\\readme.txt", "mine"},
                         });
    writeFiles(current, {{"foundation.sqlite", "budget"},
                         {"backups\\kalnora-same.sqlite", "xyz"},
                         {"backups\\kalnora-bigger.sqlite", "abcd"}});
    makeFolder(current + "\\backups\\kalnora-folder.sqlite");

    EXPECT_EQ(cleanupPrevious(previous, current), 2);
    EXPECT_EQ(contents(previous), (names{"backups", "backups\\kalnora-bigger.sqlite", "backups\\kalnora-folder.sqlite",
                                         "backups\\kalnora-missing.sqlite", "notes.txt", "updates",
                                         "updates\\readme.txt"}));
}

TEST(Cleanup, PreviousFolderStaysWhenItIsNoOtherFolderOrTheBudgetIsNotThere) {
    tempFolder dir;
    struct testCase {
        const char* name;
        std::string previous, current;
        bool currentHasDatabase;
    };
    const testCase cases[] = {
        {"no previous folder", "", dir / "Data", true},
        {"the same folder in other letters", dir / "Data", dir.path() + "/DATA/", true},
        {"the new folder inside the old", dir / "Data", dir / "Data\\Kalnora", true},
        {"no budget in the new folder", dir / "Data", dir / "Other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFiles(dir / "Data", {{"foundation.sqlite", "budget"}, {"backups\\.state.json", "{}"}});
        makeFolder(c.current);
        if (c.currentHasDatabase) writeFiles(c.current, {{"foundation.sqlite", "budget"}});
        names before = contents(dir.path());
        EXPECT_EQ(cleanupPrevious(c.previous, c.current), 0);
        EXPECT_EQ(contents(dir.path()), before);
    }
}

TEST(Cleanup, RemoveDataDeletesKnownFilesWithoutComparing) {
    tempFolder dir;
    std::string data = dir / "data";
    writeFiles(data, {
                         {"foundation.sqlite", "budget"},
                         {"foundation.sqlite-journal", "j"},
                         {"budget.xlsx", "the user's own"},
                         {"backups\\.state-2.json", "{}"},
                         {"backups\\before-update.sqlite", "b"},
                         {"backups\\keep.txt", "mine"},
                         {"updates\\Kalnora-2.0.0-setup.exe", "exe"},
                     });
    SetFileAttributesW(utf16(data + "\\backups\\before-update.sqlite").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(removeData(data), 5) << "read-only files go too";
    EXPECT_EQ(contents(data), (names{"backups", "backups\\keep.txt", "budget.xlsx"}));

    std::string known = dir / "known";
    writeFiles(known, {{"foundation.sqlite", "budget"}, {"backups\\kalnora-x.sqlite", "b"}});
    EXPECT_EQ(removeData(known), 2);
    EXPECT_FALSE(exists(known));
}

// A home folder as a run of the launcher leaves it.
void makeHome(const std::string& home) {
    writeFiles(home, {
                         {"location.json", "{}"},
                         {"window.json", "{}"},
                         {"location.json.tmp", "{"},
                         {"window.json.tmp", "{"},
                         {"logs\\launcher.log", "line\n"},
                         {"logs\\launcher.log.1", "older\n"},
                         {"WebView2\\EBWebView\\Default\\Cache\\data_0", "cache"},
                         {"WebView2\\EBWebView\\Local State", "{}"},
                         {"data\\foundation.sqlite", "budget"},
                         {"data\\backups\\.state.json", "{}"},
                     });
    SetFileAttributesW(utf16(home + "\\WebView2\\EBWebView\\Local State").c_str(), FILE_ATTRIBUTE_READONLY);
}

TEST(Cleanup, UninstallRemovesTheLaunchersFiles) {
    tempFolder dir;
    std::string home = dir / "Kalnora";
    makeHome(home);
    removeHome(home, true);
    EXPECT_EQ(contents(home), (names{"data", "data\\backups", "data\\backups\\.state.json", "data\\foundation.sqlite",
                                     "location.json", "location.json.tmp", "window.json", "window.json.tmp"}))
        << "keep: the settings and the data stay";

    makeHome(home);
    removeHome(home, false);
    EXPECT_EQ(contents(home), (names{"data", "data\\backups", "data\\backups\\.state.json", "data\\foundation.sqlite"}))
        << "a home that still holds data stays";

    makeHome(home);
    removeData(loadLocation(home).value.dataDir(home));
    removeHome(home, false);
    EXPECT_FALSE(exists(home)) << "remove: nothing is left";
}

TEST(Cleanup, UninstallWaitsForAFolderThatIsStillHeld) {
    tempFolder dir;
    std::string home = dir / "Kalnora";
    makeHome(home);
    // As a web view process that is still ending holds its files.
    uniqueHandle held(CreateFileW(utf16(home + "\\logs\\launcher.log").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held) << winError().message();
    std::thread release([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        held.reset();
    });
    removeHome(home, true);
    release.join();
    EXPECT_FALSE(exists(home + "\\logs"));
    EXPECT_FALSE(exists(home + "\\WebView2"));
}

} // namespace
} // namespace kalnora
