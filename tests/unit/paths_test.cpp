/*
 * Checks how paths are cleaned, compared and turned into keys, how the home folder and the synced
 * folders follow from environment variables, and which folders are accepted for data. Pure path
 * rules run as tables of input and expected result, while creating, listing and proposing folders
 * work on a real temporary folder. Environment variables and the current folder belong to the
 * whole process, so tests that change them put them back for the tests that follow. The numeric
 * results of checkFolderCode are matched with the error kinds of checkDataFolder in one table.
 */
#include "paths.h"

#include "files.h"
#include "format.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <optional>

namespace kalnora {
namespace {

using namespace kalnora::testing;

// Sets environment variables for one test and puts the old values back; a
// missing value unsets the variable.
class environmentOverride {
public:
    using values = std::initializer_list<std::pair<const char*, std::optional<std::string>>>;
    // Name each variable once per object: the destructor restores in list order, so a repeated
    // name would end with the value of its first entry. Overrides in nested or successive
    // declarations are fine, since the later object is destroyed first.
    explicit environmentOverride(values changes) {
        for (const auto& [name, value] : changes) {
            // The old value has to be read before set replaces it.
            saved_.emplace_back(name, current(name));
            set(name, value);
        }
    }
    ~environmentOverride() {
        for (const auto& [name, value] : saved_) set(name, value);
    }

private:
    // Tells a missing variable (nullopt) from an empty one (""), so that restoring does not turn
    // one into the other.
    static std::optional<std::string> current(const std::string& name) {
        std::wstring value(32767, L'\0');
        // A length of 0 is returned for an empty variable as well as a missing one, and only the
        // last error separates them. It is cleared first so that a stale ERROR_ENVVAR_NOT_FOUND
        // cannot make an empty variable look missing.
        SetLastError(0);
        DWORD n = GetEnvironmentVariableW(utf16(name).c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return utf8(std::wstring_view(value.data(), n));
    }
    static void set(const std::string& name, const std::optional<std::string>& value) {
        std::wstring wide = value ? utf16(*value) : std::wstring();
        // A null pointer removes the variable, while a pointer to an empty string keeps it with an
        // empty value.
        SetEnvironmentVariableW(utf16(name).c_str(), value ? wide.c_str() : nullptr);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::optional<std::string> unset;

TEST(Paths, LowerCasingCoversLettersBeyondAscii) {
    EXPECT_EQ(lowerPath("C:\\Users\\ŁUKASZ\\ÄÖÜ\\Ωmega"), "c:\\users\\łukasz\\äöü\\ωmega");
    EXPECT_EQ(lowerPath("ΣΑΣ"), "σασ") << "one letter at a time: no final sigma";
    // The explicit length 3 keeps the zero byte inside the string; lower casing must go on past
    // it.
    EXPECT_EQ(lowerPath(std::string("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(lowerPath(""), "");
}

TEST(HomeFolder, InstanceKeyIgnoresLetterCaseAndSpelling) {
    // The keys are written out, so a change in how they are derived fails here even if the
    // spellings of one folder still agree with each other. The empty path and "." share a key.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Budget\\", "55bf1de5"}, {"c:\\budget", "55bf1de5"}, {"C:/BUDGET/./", "55bf1de5"},
        {"", "2b0c98f1"},             {".", "2b0c98f1"},          {"C:\\Users\\ŁÓDŹ", "ed75bc08"},
    };
    for (const auto& [home, want] : cases) EXPECT_EQ(instanceKey(home), want) << "home " << home;
}

TEST(HomeFolder, PathRulesUseTheFormWindowsGivesAPath) {
    // Windows drops trailing dots and spaces of path elements: these name one folder.
    EXPECT_EQ(windowsForm("C:\\prog.\\data"), "C:\\prog\\data");
    // Dots and spaces at the end go in any mix, not just a run of one of them.
    EXPECT_EQ(windowsForm("C:\\h. . "), "C:\\h");
    EXPECT_EQ(windowsForm("relative.\\x"), "relative.\\x") << "relative paths are only cleaned";
    EXPECT_EQ(instanceKey("C:\\h."), instanceKey("C:\\h"));
    EXPECT_EQ(instanceKey("C:\\H \\"), instanceKey("c:\\h"));
    // A dot inside a name is part of it, so "h.x" stays a different folder from "h".
    EXPECT_NE(instanceKey("C:\\h.x"), instanceKey("C:\\h"));
    EXPECT_TRUE(within("C:\\prog", "C:\\prog.\\data"));
    EXPECT_TRUE(within("C:\\prog.", "C:\\PROG\\data"));
    EXPECT_TRUE(within("C:\\prog ", "C:\\prog"));
    EXPECT_FALSE(within("C:\\prog", "C:\\prog.x\\data"));
    // The folder becomes C:\prog\data, which lies in the program folder, hence code 3.
    EXPECT_EQ(checkFolderCode("C:\\prog.\\data", "C:\\prog", false), 3);
}

TEST(HomeFolder, FullPathResolvesAgainstTheCurrentFolder) {
    tempFolder dir;
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    // If this fails, the test ends with the current folder unchanged, so nothing needs restoring.
    ASSERT_TRUE(SetCurrentDirectoryW(utf16(dir.path()).c_str()));
    EXPECT_EQ(fullPath("home"), dir / "home");
    // "a" and ".." cancel out and the final dot of "b." is dropped, which leaves "b" in the
    // current folder.
    EXPECT_EQ(fullPath(".\\a\\..\\b."), dir / "b");
    EXPECT_EQ(fullPath("..\\x"), parentPath(dir.path()) + "\\x");
    // The first two characters of the temporary path are its drive, such as "C:".
    EXPECT_EQ(fullPath("\\y"), dir.path().substr(0, 2) + "\\y") << "rooted on the current drive";
    EXPECT_EQ(fullPath("D:\\k\\"), "D:\\k");
    EXPECT_EQ(fullPath(""), "");
    // Must run before dir is destroyed, as Windows does not remove a folder that is a process's
    // current one.
    SetCurrentDirectoryW(saved);
}

TEST(HomeFolder, WithinComparesCleanedPathsIgnoringCase) {
    struct testCase {
        const char *parent, *child;
        bool want;
    };
    // A parent matches only at the border of a path element: OneDriveX begins with OneDrive but is
    // not inside it. A folder holds itself, and ".." is resolved first, so C:\A\..\B counts as
    // C:\B and lies outside C:\A.
    const testCase cases[] = {
        {"C:\\Users\\user\\OneDrive", "c:\\users\\user\\onedrive\\budget", true},
        {"C:\\Users\\user\\OneDrive", "C:\\Users\\user\\OneDriveX", false},
        {"C:\\A", "D:\\A", false},
        {"C:\\A", "C:\\A\\", true},
        {"C:/A", "c:\\a\\b\\..\\c", true},
        {"C:\\A", "C:\\A\\..\\B", false},
        {"C:\\A\\B", "C:\\A", false},
        {"C:\\", "C:\\anything", true},
        {"C:\\Users\\ŁUKASZ", "c:\\users\\łukasz\\x", true},
        {"\\\\server\\share", "\\\\SERVER\\share\\x", true},
        {"\\\\server\\share", "\\\\server\\other\\x", false},
        {"C:\\A", "A", false},
        {"a", "a\\b", true},
        {"..\\a", "..\\a\\b", true},
        {"..\\a", "b", false},
        {"a", "a\\c:\\x", false}, // the way there looks absolute
        {"", "x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(within(c.parent, c.child), c.want) << c.parent << " holds " << c.child;
}

TEST(HomeFolder, DefaultHomeComesFromTheEnvironment) {
    struct testCase {
        std::optional<std::string> kalnoraHome, localAppData;
        std::string want;
    };
    // An absolute KALNORA_HOME is returned exactly as written, even with "/" and ".." in it. A
    // relative, empty or missing one gives way to LOCALAPPDATA plus "\Kalnora", without doubling a
    // backslash already at its end.
    const testCase cases[] = {
        {"D:\\K", "C:\\Users\\user\\AppData\\Local", "D:\\K"},
        {"D:/K/../K2/", "C:\\Users\\user\\AppData\\Local", "D:/K/../K2/"},
        {"relative\\home", "C:\\Users\\user\\AppData\\Local", "C:\\Users\\user\\AppData\\Local\\Kalnora"},
        {"", "C:\\Users\\user\\AppData\\Local", "C:\\Users\\user\\AppData\\Local\\Kalnora"},
        {unset, "C:\\Users\\user\\AppData\\Local\\", "C:\\Users\\user\\AppData\\Local\\Kalnora"},
    };
    for (const auto& c : cases) {
        // Made anew in each pass, so one case's variables are put back before the next case sets
        // its own.
        environmentOverride env{{"KALNORA_HOME", c.kalnoraHome}, {"LOCALAPPDATA", c.localAppData}};
        EXPECT_EQ(defaultHome(), c.want);
    }

    environmentOverride env{{"KALNORA_HOME", unset}, {"LOCALAPPDATA", ""}};
    // The folder differs between machines here, so only its form is checked: absolute and ending
    // in "\Kalnora".
    std::string home = defaultHome();
    EXPECT_TRUE(isAbsolutePath(home)) << home << ": the system's folder stands in for the empty variable";
    EXPECT_TRUE(home.ends_with("\\Kalnora")) << home;
}

TEST(HomeFolder, EnvironmentValuesArriveWhole) {
    // Long enough to show a value cut off by a short buffer.
    std::string longValue(1000, 'x');
    environmentOverride env{
        {"KALNORA_TEST_TEXT", "zażółć"}, {"KALNORA_TEST_LONG", longValue}, {"KALNORA_TEST_NONE", unset}};
    EXPECT_EQ(getEnv("KALNORA_TEST_TEXT"), "zażółć");
    EXPECT_EQ(getEnv("KALNORA_TEST_LONG"), longValue);
    EXPECT_EQ(getEnv("KALNORA_TEST_NONE"), "");
}

TEST(HomeFolder, SyncedFoldersKeepOrderAndDuplicates) {
    environmentOverride env{
        {"OneDrive", "E:\\OneDrive"}, {"OneDriveConsumer", "relative"}, {"OneDriveCommercial", "D:\\Firm"}};
    // The relative value is skipped, and the others keep their order.
    EXPECT_EQ(syncedFolders(), (std::vector<std::string>{"E:\\OneDrive", "D:\\Firm"}));

    // Laid over env, so OneDrive still holds E:\OneDrive. The same folder from two variables is
    // listed twice, and the empty variable adds nothing.
    environmentOverride same{{"OneDriveConsumer", "E:\\OneDrive"}, {"OneDriveCommercial", ""}};
    EXPECT_EQ(syncedFolders(), (std::vector<std::string>{"E:\\OneDrive", "E:\\OneDrive"}));
}

TEST(DataFolder, CheckRefusesSharesRelativeProgramAndSyncedFolders) {
    // Fixes all three variables, so the codes do not depend on the synced folders of the machine
    // running the test.
    environmentOverride env{{"OneDrive", "C:\\Users\\u\\OneDrive"},
                            {"OneDriveConsumer", unset},
                            {"OneDriveCommercial", "D:\\Work\\OneDrive - Firm"}};
    const std::string program = "C:\\Program Files\\Kalnora";
    struct testCase {
        std::string folder, programFolder;
        int code;
    };
    // Code 2 is for paths that are not absolute on a local drive, 3 for the program folder and
    // below, 4 for synced folders. The program folder is decided first: a data folder inside a
    // program that itself lies in OneDrive gives 3, not 4. An empty program folder switches that
    // check off.
    const testCase cases[] = {
        {"\\\\server\\share\\Budget", program, 2},
        {"//server/share/Budget", program, 2},
        {"\\/server/share/Budget", program, 2},
        {"\\\\?\\E:\\Budget", program, 2},
        {"budget", program, 2},
        {"E:budget", program, 2},
        {"\\Budget", program, 2},
        {"", program, 2},
        {program, program, 3},
        {"c:\\program files\\kalnora\\data", program, 3},
        {"C:\\Program Files\\Kalnora\\..\\Budget", program, 0},
        {"C:\\Program Files\\KalnoraData", program, 0},
        {"C:\\Program Files\\Kalnora\\data", "", 0},
        {"C:\\Users\\u\\OneDrive", program, 4},
        {"C:\\Users\\u\\OneDrive\\Budget", program, 4},
        {"d:\\work\\onedrive - firm\\x", program, 4},
        {"C:\\Users\\u\\OneDrive\\Apps\\Kalnora\\data", "C:\\Users\\u\\OneDrive\\Apps\\Kalnora", 3},
        {"E:\\Budget", program, 0},
        {"C:\\Users\\u\\Documents\\Budget", program, 0},
    };
    // Indexed by code. Entries 0 and 1 are null and must not be dereferenced: code 0 takes the
    // other branch below, and no case expects 1.
    const errorKind* kinds[] = {nullptr, nullptr, &errNotLocalPath, &errInsideProgram, &errInsideSynced};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // False leaves out the write test, so drives and folders named in the table need not
        // exist.
        EXPECT_EQ(checkFolderCode(c.folder, c.programFolder, false), c.code);
        error err = checkDataFolder(c.folder, c.programFolder);
        if (c.code == 0) {
            EXPECT_FALSE(err) << err.message();
        } else {
            EXPECT_TRUE(err.is(*kinds[c.code])) << err.message();
        }
    }
}

TEST(DataFolder, WriteTestCreatesTheFolderAndLeavesNoFile) {
    // With no synced folders, the temporary folder cannot be refused with code 4, wherever it
    // lies.
    environmentOverride env{{"OneDrive", unset}, {"OneDriveConsumer", unset}, {"OneDriveCommercial", unset}};
    tempFolder dir;
    // Three levels are missing, so the write test has to create the parents too.
    std::string folder = dir / "new\\nested\\Kalnora";
    EXPECT_EQ(checkFolderCode(folder, "", false), 0);
    EXPECT_FALSE(isFolder(folder)) << "without the write test nothing is made";

    EXPECT_EQ(checkFolderCode(folder, "", true), 0);
    ASSERT_TRUE(isFolder(folder));
    auto [entries, err] = listFolder(folder);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(entries.empty()) << "the test file is deleted";
    EXPECT_EQ(checkFolderCode(folder, "", true), 0) << "an existing folder passes again";

    writeFile(dir / "blocker", "a file where a folder should go");
    // A file in the way gives code 5, both as a parent of the wanted folder and as the folder
    // itself.
    EXPECT_EQ(checkFolderCode(dir / "blocker\\Kalnora", "", true), 5);
    EXPECT_EQ(checkFolderCode(dir / "blocker", "", true), 5);
}

TEST(DataFolder, ProposedFolderWithOtherContentGetsASubfolder) {
    tempFolder dir;
    writeFile(dir / "full\\notes.txt", "mine");
    writeFile(dir / "KALNORA\\notes.txt", "mine");
    // This file makes the folder count as a data folder already: it is kept as proposed although
    // notes.txt lies beside it, while "full", with only notes.txt, gets a subfolder.
    writeFile(dir / "budget\\foundation.sqlite", "");
    writeFile(dir / "budget\\notes.txt", "mine");
    makeFolder(dir / "onlyFolders\\sub");
    makeFolder(dir / "empty");
    writeFile(dir / "file.txt", "not a folder");
    struct testCase {
        std::string proposed, want;
    };
    // A proposal stays as it is when it is missing, empty, a file, or already named Kalnora in any
    // letter case. Subfolders alone count as other content, so "onlyFolders" gets a Kalnora folder
    // inside.
    const testCase cases[] = {
        {dir / "missing", dir / "missing"},
        {dir / "empty", dir / "empty"},
        {dir / "full", dir / "full\\Kalnora"},
        {dir.path() + "/full//", dir / "full\\Kalnora"},
        {dir / "onlyFolders", dir / "onlyFolders\\Kalnora"},
        {dir / "KALNORA", dir / "KALNORA"},
        {dir / "budget", dir / "budget"},
        {dir / "file.txt", dir / "file.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(dataFolderFor(c.proposed), c.want) << c.proposed;
}

TEST(Paths, CreateFoldersMakesMissingParentsOnly) {
    tempFolder dir;
    std::string nested = dir / "a\\b\\c";
    EXPECT_FALSE(createFolders(nested));
    EXPECT_TRUE(isFolder(nested));
    EXPECT_FALSE(createFolders(nested + "\\")) << "an existing folder is fine";
    // The path cleans to a\b\d, so just "d" is new here.
    EXPECT_FALSE(createFolders(dir.path() + "/a/b/./c/../d")) << "separators and dots are cleaned";
    EXPECT_TRUE(isFolder(dir / "a\\b\\d"));

    writeFile(dir / "file", "x");
    // An existing file is not taken for an existing folder, so this is an error and not the quiet
    // success seen above.
    EXPECT_TRUE(createFolders(dir / "file"));
    EXPECT_TRUE(createFolders(dir / "file\\sub"));
}

TEST(Paths, ListingIsInByteOrderAndDescribesEntries) {
    tempFolder dir;
    for (const char* name : {"b", "C", "a", "Ą"}) writeFile(dir / name, "x");
    makeFolder(dir / "sub");
    auto [entries, err] = listFolder(dir.path());
    ASSERT_FALSE(err) << err.message();
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // Upper case sorts before lower case in byte order, so "C" (0x43) precedes "a" (0x61). "Ą"
    // comes last because its UTF-8 form starts with 0xC4.
    EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b", "sub", "Ą"}));
    // Index 3 is "sub" in the order checked above, and index 0 is the file "C".
    EXPECT_TRUE(entries[3].attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(entries[0].attributes & FILE_ATTRIBUTE_DIRECTORY);

    EXPECT_TRUE(listFolder(dir / "missing").err);
    EXPECT_TRUE(listFolder(dir / "a").err) << "a file is no folder";
}

} // namespace
} // namespace kalnora
