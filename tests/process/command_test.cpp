// The launcher's commands and the start's first steps, run as Kalnora.exe.
#include "harness.h"

#include "instance.h"
#include "paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;

// The cases below show that a folder inside the one a OneDrive variable names is answered with 4.
// Tests that expect other codes pass this set, so the OneDrive settings of the machine they run on
// don't decide the result.
const environment noSyncedFolders = {
    {"OneDrive", std::nullopt}, {"OneDriveConsumer", std::nullopt}, {"OneDriveCommercial", std::nullopt}};

TEST(CommandLine, UnparsableArgumentsGive64AndWriteNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"-help"}, {"--help"}, {"--no-such-option"}, {"--home"}, {"--smoke-hold=abc"},
        {"--smoke-hold", "1.5"}, {"--quit=maybe"}, {"---home=x"}, {"-=x"}, {"--devtools-port="},
    };
    for (const auto& args : cases) {
        tempFolder home;
        std::vector<std::string> withHome = {"--home", home.path()};
        // The valid --home goes first and the faulty arguments last. That leaves the bare "--home"
        // case without a value, and the check for a logs folder below looks in the home the
        // launcher was really given.
        withHome.insert(withHome.end(), args.begin(), args.end());
        EXPECT_EQ(runLauncher(withHome), 64) << args[0];
        EXPECT_FALSE(exists(home / "logs")) << args[0];
    }
}

// 2 stands for a relative or network path, 3 for a place in the program folder, 4 for one in a
// OneDrive folder. Names are compared without regard to case and by whole folder: OneDrive\Budget
// lies inside ONEDRIVE and gives 4, while OneDriveX merely begins with the same letters as
// OneDrive and gives 0.
TEST(CommandLine, CheckDataDirAnswersWithTheFolderCode) {
    tempFolder root;
    std::string program = root / "Program";
    struct testCase {
        std::string folder;
        environment env;
        long long want;
    } const cases[] = {
        {root / "Budget", noSyncedFolders, 0},
        {"relative\\path", noSyncedFolders, 2},
        {"\\\\server\\share\\budget", noSyncedFolders, 2},
        {"//server/share/budget", noSyncedFolders, 2},
        {program + "\\data", noSyncedFolders, 3},
        {root / "OneDrive\\Budget", {{"OneDrive", root / "ONEDRIVE"}}, 4},
        {program + "\\in-both", {{"OneDriveCommercial", program}}, 3}, // the program test comes first
        {root / "OneDriveX", {{"OneDrive", root / "OneDrive"}}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runLauncher({"--program-dir", program, "--check-data-dir", c.folder, "--home", root / "home"}, c.env),
                  c.want)
            << c.folder;
    }
    // Budget was the accepted case, so even a 0 answer must leave the disk as it was. The missing
    // home shows that the check ends before any log is written.
    EXPECT_FALSE(exists(root / "Budget")) << "a check creates nothing";
    EXPECT_FALSE(exists(root / "home"));
    // Given together, only the check runs.
    EXPECT_EQ(runLauncher({"--check-data-dir", "rel", "--set-data-dir", root / "Budget", "--home", root / "home"}), 2);
    // Had --set-data-dir run as well, it would have accepted Budget and written this file.
    EXPECT_FALSE(exists(root / "home\\location.json"));
}

TEST(CommandLine, SetDataDirChoosesTheFolderAndRecordsIt) {
    tempFolder root;
    std::string home = root / "home";
    // The old file holds a dataDir of the wrong type, a "previous" entry and a key the launcher
    // doesn't know. The expected text below shows the first replaced, the second dropped and the
    // unknown "zeta" carried over unchanged.
    writeFile(home + "\\location.json", R"({"zeta": [1, "x"], "previous": "D:\\old", "dataDir": 3})");
    writeFile(root / "Finance\\notes.txt", "mine");

    // A folder with other content gets a Kalnora subfolder, created and write-tested.
    ASSERT_EQ(runLauncher({"--home", home, "--set-data-dir", root / "Finance"}, noSyncedFolders), 0);
    EXPECT_TRUE(exists(root / "Finance\\Kalnora"));
    // Comparing the whole text also pins the layout: two-space indentation, keys in alphabetical
    // order and no newline at the end. The path goes through dump() because its backslashes must
    // be doubled in JSON.
    EXPECT_EQ(readFile(home + "\\location.json"),
              "{\n  \"dataDir\": " + nlohmann::json(root / "Finance\\Kalnora").dump() +
                  ",\n  \"ready\": false,\n  \"zeta\": [\n    1,\n    \"x\"\n  ]\n}");

    // A folder that holds a budget is taken as it is, and marked ready.
    writeFile(root / "Budget\\foundation.sqlite", "db");
    // This call also covers two other spellings of options: a value joined with "=", and a single
    // dash before a long name.
    ASSERT_EQ(runLauncher({"--home=" + home, "-set-data-dir=" + root / "Budget"}, noSyncedFolders), 0);
    auto [loc, err] = loadLocation(home);
    EXPECT_FALSE(err);
    EXPECT_EQ(loc.text("dataDir"), root / "Budget");
    EXPECT_TRUE(loc.flag("ready"));
}

TEST(CommandLine, SetDataDirRefusalsLeaveTheLocationFileAlone) {
    tempFolder root;
    std::string home = root / "home";
    const std::string original = R"({"dataDir": "C:\\kept"})";
    writeFile(home + "\\location.json", original);
    writeFile(root / "file", "not a folder");
    struct testCase {
        std::string folder;
        long long want;
    } const cases[] = {
        {"budget", 2},
        {root / "Program\\data", 3},
        {root / "file\\data", 5}, // cannot be created
    };
    // The cases share one location file, so a write by any of them would show in the comparison
    // after its run. In the last case the parent of the wanted folder is a plain file, which makes
    // creating it impossible.
    for (const auto& c : cases) {
        EXPECT_EQ(runLauncher({"--home", home, "--program-dir", root / "Program", "--set-data-dir", c.folder},
                              noSyncedFolders),
                  c.want)
            << c.folder;
        EXPECT_EQ(readFile(home + "\\location.json"), original);
    }
}

TEST(CommandLine, SetDataDirReplacesAnUnreadableLocationFile) {
    tempFolder root;
    std::string home = root / "home";
    // Two bytes of a three-byte UTF-8 mark followed by broken JSON: neither the encoding nor the
    // syntax can be read. The command must still succeed and write a fresh file instead of
    // stopping at the old one.
    writeFile(home + "\\location.json", "\xEF\xBB{broken");
    ASSERT_EQ(runLauncher({"--home", home, "--set-data-dir", root / "Empty"}, noSyncedFolders), 0);
    auto [loc, err] = loadLocation(home);
    EXPECT_FALSE(err);
    EXPECT_EQ(loc.text("dataDir"), root / "Empty");
    EXPECT_FALSE(loc.flag("ready"));
}

TEST(CommandLine, SetDataDirWhoseSettingsCannotBeSavedEndsWith5) {
    tempFolder root;
    std::string home = root / "home";
    makeFolder(home + "\\location.json.tmp"); // the file that would replace location.json cannot be written
    // The folder itself is acceptable here. 5 therefore covers a failed save of the settings as
    // well as a folder that can't be created.
    EXPECT_EQ(runLauncher({"--home", home, "--set-data-dir", root / "Budget"}, noSyncedFolders), 5);
    EXPECT_FALSE(exists(home + "\\location.json"));
}

TEST(CommandLine, RelativePathOptionsAreTakenFromTheStartFolder) {
    // The launcher starts in a folder beside the installation, so that the
    // runtime and the server can be named relative to it too.
    std::string start = parentPath(installDir()) + "\\relative-start-" + std::to_string(GetCurrentProcessId());
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    makeFolder(start);
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    // A child process inherits the current folder, so it has to change in the test process before
    // the launch.
    ASSERT_TRUE(SetCurrentDirectoryW(utf16(start).c_str()));
    // "data." ends in a dot, which Windows drops from file names; the log is expected to show the
    // full path ending in "\data". The "..\install" paths work because the start folder is a
    // sibling of the installation and rely on that folder being called "install".
    long long code = runLauncher({"--home", "home", "--data-dir", "data.", "--node", "..\\install\\runtime\\node.exe",
                                  "--main", "..\\install\\app\\dist\\main.js", "--smoke-test", "--browser",
                                  "--smoke-hold", "0"},
                                 noSyncedFolders, 90s);
    // Restored before any check and before the cleanup, since Windows won't delete a folder that
    // is some process's current one.
    SetCurrentDirectoryW(saved);
    std::string log = readFile(start + "\\home\\logs\\launcher.log");
    EXPECT_EQ(code, 0) << log;
    EXPECT_NE(log.find(" start: version "), std::string::npos) << log;
    EXPECT_NE(log.find(", data " + start + "\\data, WebView2 "), std::string::npos) << log;
    EXPECT_TRUE(exists(start + "\\home\\logs\\smoke.json"));
    EXPECT_TRUE(exists(start + "\\data\\foundation.sqlite")) << "the budget is in the folder named at the start";
    // A relative path handed on unresolved would be taken from the current folder of whichever
    // process uses it. These two checks look for such strays in the app folder.
    EXPECT_FALSE(exists(installDir() + "\\app\\data"));
    EXPECT_FALSE(exists(installDir() + "\\app\\home"));
    std::filesystem::remove_all(std::filesystem::path(utf16(start)));
}

TEST(Start, DataDirOverrideLeavesTheLocationFileByteForByte) {
    tempFolder root;
    std::string home = root / "home";
    // The key order, the double space and the closing CRLF are deliberate: reading the file and
    // saving it again, even with the same values, would change these bytes.
    const std::string original = "{\"ready\":false,\"dataDir\":\"C:\\\\elsewhere\",  \"zz\": [1, 2]}\r\n";
    writeFile(home + "\\location.json", original);
    EXPECT_EQ(runLauncher({"--home", home, "--data-dir", root / "Other", "--smoke-test", "--browser", "--smoke-hold", "0"},
                          noSyncedFolders, 90s),
              0);
    EXPECT_TRUE(exists(root / "Other\\foundation.sqlite"));
    EXPECT_EQ(readFile(home + "\\location.json"), original);
}

TEST(CommandLine, QuitAsksTheRunningCopyAndWaitsForItsEnd) {
    tempFolder root;
    std::string home = root / "home";
    std::string key = instanceKey(home);

    // This has to come before the copy is started: it covers the case where there is nobody to
    // ask, which counts as success.
    EXPECT_EQ(runLauncher({"--home", home, "--quit"}, {}, 60s), 0) << "nothing runs";

    child copy = startOtherCopy(key, "quits");
    // The same home written another way meets the same copy.
    EXPECT_EQ(runLauncher({"--home", root / "HOME\\", "--quit", "--uninstall", "remove"}, {}, 90s), 0);
    EXPECT_EQ(copy.wait(60s), 0) << "the copy ended on the request";
    EXPECT_FALSE(exists(home)) << "with quit given, uninstall does not run";
}

TEST(CommandLine, QuitFailsWhenTheRunningCopyStays) {
    tempFolder root;
    std::string home = root / "home";
    child copy = startOtherCopy(instanceKey(home), "stays");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runLauncher({"--home", home, "--quit"}, {}, 120s), 1);
    // The clock starts before the launcher does, so the lower bound shows that it kept waiting for
    // about a minute before giving up. The 120 seconds above are just the test's own limit.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 59s);
}

TEST(CommandLine, UninstallKeepsOrRemovesTheBudget) {
    for (std::string mode : {"keep", "remove"}) {
        tempFolder root;
        std::string home = root / "home";
        writeFile(home + "\\location.json", "{}");
        writeFile(home + "\\window.json", R"({"port": 8123})");
        writeFile(home + "\\logs\\launcher.log", "line\n");
        writeFile(home + "\\WebView2\\EBWebView\\Local State", "{}");
        writeFile(home + "\\data\\foundation.sqlite", "db");
        writeFile(home + "\\data\\backups\\kalnora-daily.sqlite", "copy");
        // The user's temporary folder: the installer copies that updates left
        // go, one left empty too; whatever else is there stays.
        std::string temp = root / "temp";
        // The folder name needs 16 hex digits after "Kalnora-update-". The one with 8 digits stays
        // although it holds an installer, the one with 16 stays because of its foreign file, and
        // an installer lying directly in the temporary folder isn't touched.
        writeFile(temp + "\\Kalnora-update-0123456789abcdef\\Kalnora-1.8.0-setup.exe", "MZ");
        makeFolder(temp + "\\Kalnora-update-fedcba9876543210");
        writeFile(temp + "\\Kalnora-update-1111111111111111\\notes.txt", "mine");
        writeFile(temp + "\\Kalnora-update-22222222\\Kalnora-1.8.0-setup.exe", "MZ");
        writeFile(temp + "\\Kalnora-1.8.0-setup.exe", "MZ");
        child copy = startOtherCopy(instanceKey(home), "quits");

        // Windows looks at TMP before TEMP when asked for the temporary folder, so both are set.
        // Otherwise the uninstall would clean the real temporary folder of whoever runs the tests.
        EXPECT_EQ(runLauncher({"--home", home, "--uninstall", mode}, {{"TMP", temp}, {"TEMP", temp}}, 90s), 0)
            << mode;
        EXPECT_EQ(copy.wait(60s), 0) << "the running copy was asked to quit";
        EXPECT_FALSE(exists(home + "\\logs"));
        EXPECT_FALSE(exists(home + "\\WebView2"));
        EXPECT_FALSE(exists(temp + "\\Kalnora-update-0123456789abcdef"));
        EXPECT_FALSE(exists(temp + "\\Kalnora-update-fedcba9876543210"));
        EXPECT_EQ(readFile(temp + "\\Kalnora-update-1111111111111111\\notes.txt"), "mine");
        EXPECT_EQ(readFile(temp + "\\Kalnora-update-22222222\\Kalnora-1.8.0-setup.exe"), "MZ");
        EXPECT_EQ(readFile(temp + "\\Kalnora-1.8.0-setup.exe"), "MZ");
        if (mode == "keep") {
            EXPECT_TRUE(exists(home + "\\location.json"));
            EXPECT_TRUE(exists(home + "\\window.json"));
            EXPECT_TRUE(exists(home + "\\data\\backups\\kalnora-daily.sqlite"));
        } else {
            EXPECT_FALSE(exists(home)) << "only known files were there, so nothing stays";
        }
    }
}

TEST(CommandLine, UninstallRemoveTakesTheDataFolderFromTheLocationFile) {
    tempFolder root;
    std::string home = root / "home";
    std::string data = root / "Budget";
    // The path is written with "\.\" at the end, so it must be normalised before use. It also has
    // to win over --data-dir, which names a different folder in the call below.
    writeFile(home + "\\location.json", nlohmann::json{{"dataDir", data + "\\.\\"}}.dump());
    writeFile(data + "\\foundation.sqlite", "db");
    writeFile(data + "\\foundation.sqlite-wal", "wal");
    writeFile(data + "\\my notes.txt", "mine");
    EXPECT_EQ(runLauncher({"--home", home, "--data-dir", root / "Other", "--uninstall", "remove"}), 0);
    EXPECT_FALSE(exists(data + "\\foundation.sqlite"));
    EXPECT_FALSE(exists(data + "\\foundation.sqlite-wal"));
    EXPECT_EQ(readFile(data + "\\my notes.txt"), "mine") << "a user's file stays, and so does its folder";
    EXPECT_FALSE(exists(home));
}

// ---- The normal start, as far as the launcher's first steps go ----

std::vector<std::string> logLines(const std::string& home) {
    std::vector<std::string> lines;
    std::string text = readFile(home + "\\logs\\launcher.log");
    static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    size_t start = 0;
    // Text after the last newline is left out: "a\nb\nc" gives two lines. The "." in the pattern
    // doesn't match a carriage return, so a line ending in CRLF would fail the check.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::smatch m;
        std::string line = text.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
        // After a failed match m[1] is empty, so a malformed line is reported and still takes its
        // place in the list as an empty string.
        lines.push_back(m[1]);
    }
    return lines;
}

bool logged(const std::string& home, const std::string& message) {
    // The message must equal the whole line after the time stamp; a longer line that contains it
    // doesn't count.
    for (const auto& line : logLines(home))
        if (line == message) return true;
    return false;
}

TEST(Start, SecondStartBringsTheRunningCopyToTheFront) {
    tempFolder root;
    std::string home = root / "home";
    child copy = startOtherCopy(instanceKey(home), "stays");
    EXPECT_EQ(runLauncher({"--home", home + "\\", "--smoke-test"}, {}, 90s), 0);
    // The exact list also shows what a second start leaves out: no "start: version" line and no
    // "end: code" line. The trailing backslash on the home must not change the key, or the
    // launcher would find no running copy.
    EXPECT_EQ(logLines(home),
              (std::vector<std::string>{"smoke test", "second start: the running window came to the front"}));
}

TEST(Start, SecondStartGivesUpWhenTheRunningCopyNeverAnswers) {
    tempFolder root;
    std::string home = root / "home";
    child copy = startOtherCopy(instanceKey(home), "silent");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runLauncher({"--home", home}, {}, 90s), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
    EXPECT_TRUE(logged(home, "second start: the running Kalnora did not answer"));
}

TEST(Start, FirstStartOwnsTheLockAndLogs) {
    tempFolder root;
    std::string home = root / "home";
    // A window of another home's copy does not matter.
    fakeInstance other(instanceKey(root / "other"), 1);
    EXPECT_EQ(runLauncher({"--home", home, "--smoke-test", "--browser"}), 0);
    EXPECT_EQ(other.activations(), 0);
    std::vector<std::string> lines = logLines(home);
    // An assertion, because the lines below index the first two entries and would read past the
    // end of a shorter list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "smoke test");
    EXPECT_TRUE(lines[1].starts_with("start: version 1.8.0")) << lines[1];
    EXPECT_EQ(lines.back(), "end: code 0");
}

TEST(Start, LockedLogFileIsSkippedSilently) {
    tempFolder root;
    std::string home = root / "home";
    writeFile(home + "\\logs\\launcher.log", "");
    // Share mode 0 makes every other attempt to open the file fail while this handle is open.
    // OPEN_EXISTING is why the empty file is written first.
    uniqueHandle locked(CreateFileW(utf16(home + "\\logs\\launcher.log").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked);
    EXPECT_EQ(runLauncher({"--home", home, "--smoke-test", "--browser"}), 0);
    // The handle must be closed before the file is read back, since the lock would shut out the
    // test's own read too.
    locked.reset();
    EXPECT_EQ(readFile(home + "\\logs\\launcher.log"), "");
}

TEST(Start, HomeThatCannotHoldTheLogsFolderFails) {
    tempFolder root;
    writeFile(root / "home", "a file, not a folder");
    // Unlike a log file that is merely locked, a home where the logs folder can't be created ends
    // the start with 1.
    EXPECT_EQ(runLauncher({"--home", root / "home"}), 1);
}

} // namespace
} // namespace kalnora::testing
