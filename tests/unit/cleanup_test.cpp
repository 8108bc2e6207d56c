#include "cleanup.h"

#include "api_hook.h"
#include "files.h"
#include "format.h"
#include "paths.h"
#include "update.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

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
    // A copy that a launcher holds until its installer starts: it stays.
    // (Made first: making a copy clears away earlier ones.)
    writeFile(temp / "source.exe", "MZ installer");
    auto [source, sourceErr] = holdFile(temp / "source.exe");
    ASSERT_FALSE(sourceErr) << sourceErr.message();
    std::string live;
    installerCopy liveCopy;
    {
        scopedTemporaryFolder useTemp(temp.path());
        auto [made, err] = installerCopy::make(source.get(), "Kalnora-1.9.0-setup.exe");
        ASSERT_FALSE(err) << err.message();
        live = std::string(baseName(parentPath(made.path())));
        liveCopy = std::move(made);
    }
    writeFiles(temp.path(), {
                                {"Kalnora-update-0123456789abcdef\\Kalnora-1.8.0-setup.exe", "MZ"},
                                {"Kalnora-update-1111111111111111\\Kalnora-1.9.0-setup.exe", "MZ"},
                                {"Kalnora-update-1111111111111111\\notes.txt", "mine"},
                                {"Kalnora-update-2222222222222222x\\Kalnora-1.8.0-setup.exe", "MZ"},
                                {"Kalnora-update-ABCDEF0123456789\\Kalnora-1.8.0-setup.exe", "MZ"},
                                {"elsewhere\\Kalnora-1.8.0-setup.exe", "MZ"},
                                {"Kalnora-1.8.0-setup.exe", "MZ"},
                            });
    // Left empty by a launcher that crashed before its copy was made: it goes.
    makeFolder(temp / "Kalnora-update-4444444444444444");
    // Held by a launcher that is making its copy there: it stays.
    makeFolder(temp / "Kalnora-update-5555555555555555");
    auto [beingMade, holdErr] = holdFolder(temp / "Kalnora-update-5555555555555555");
    ASSERT_FALSE(holdErr) << holdErr.message();
    // A link of a copy's name is no copy: it is not followed.
    std::string link = temp / "Kalnora-update-3333333333333333";
    error linkErr = makeLink(link, temp / "elsewhere");
    if (linkErr && underWine()) ADD_FAILURE() << linkErr.message();

    EXPECT_EQ(removeInstallerCopies(temp.path()), 2);
    names left = contents(temp.path());
    std::erase_if(left, [](const std::string& name) { return name.starts_with("Kalnora-update-3333333333333333"); });
    names want{"Kalnora-1.8.0-setup.exe",
               "Kalnora-update-1111111111111111",
               "Kalnora-update-1111111111111111\\notes.txt",
               "Kalnora-update-2222222222222222x",
               "Kalnora-update-2222222222222222x\\Kalnora-1.8.0-setup.exe",
               "Kalnora-update-5555555555555555",
               "Kalnora-update-ABCDEF0123456789",
               "Kalnora-update-ABCDEF0123456789\\Kalnora-1.8.0-setup.exe",
               "elsewhere",
               "elsewhere\\Kalnora-1.8.0-setup.exe",
               live,
               live + "\\Kalnora-1.9.0-setup.exe",
               "source.exe"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    if (!linkErr) {
        EXPECT_EQ(resolved(link), resolved(temp / "elsewhere")) << "the link stays";
        RemoveDirectoryW(utf16(link).c_str());
        DeleteFileW(utf16(link).c_str());
    }

    // Once let go, the emptied folder goes at the next clean-up.
    beingMade.reset();
    EXPECT_EQ(removeInstallerCopies(temp.path()), 0);
    EXPECT_FALSE(exists(temp / "Kalnora-update-5555555555555555"));
}

// Reports the system as the owner of one folder. Neither Windows (which
// lets a user give away no file) nor Wine (which reports this user as the
// owner of every file) lets a test make another user's folder.
class ownedBySystem {
public:
    explicit ownedBySystem(std::string folderName) : name_(std::move(folderName)) { current = this; }
    ~ownedBySystem() { current = nullptr; }
    const error& hookFailure() const { return hook_.failure(); }
    int asked = 0;

private:
    static DWORD WINAPI onGetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner,
                                          PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
        ++current->asked;
        if (baseName(resolved(handle)) != current->name_ || what != OWNER_SECURITY_INFORMATION || !owner ||
            !descriptor)
            return current->hook_.original<decltype(&GetSecurityInfo)>()(handle, type, what, owner, group, dacl, sacl,
                                                                         descriptor);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SY", SDDL_REVISION_1, descriptor, nullptr))
            return GetLastError();
        BOOL defaulted = FALSE;
        GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
        return ERROR_SUCCESS;
    }
    static std::string resolved(HANDLE handle) {
        wchar_t path[MAX_PATH * 4] = {};
        DWORD n = GetFinalPathNameByHandleW(handle, path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
        return n == 0 || n >= MAX_PATH * 4 ? std::string() : utf8(std::wstring_view(path, n));
    }

    static inline ownedBySystem* current = nullptr;
    std::string name_;
    apiHook hook_{"advapi32.dll", "GetSecurityInfo", reinterpret_cast<void*>(&onGetSecurityInfo)};
};

TEST(Cleanup, AnotherUsersCopyFolderIsLeftAlone) {
    tempFolder temp;
    writeFiles(temp.path(), {
                                {"Kalnora-update-6666666666666666\\Kalnora-1.8.0-setup.exe", "MZ"},
                                {"Kalnora-update-7777777777777777\\Kalnora-1.8.0-setup.exe", "MZ"},
                            });
    ownedBySystem hook("Kalnora-update-6666666666666666");
    ASSERT_FALSE(hook.hookFailure()) << hook.hookFailure().message();
    EXPECT_EQ(removeInstallerCopies(temp.path()), 1);
    EXPECT_GE(hook.asked, 2) << "the owners were not asked";
    EXPECT_EQ(contents(temp.path()),
              (names{"Kalnora-update-6666666666666666", "Kalnora-update-6666666666666666\\Kalnora-1.8.0-setup.exe"}));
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
