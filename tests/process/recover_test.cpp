// The recovery exchange against the real Node.js runtime and the stand-in
// server: its real check and restore on a real data folder, and its made-up
// answers (STANDIN_RECOVER_*).
#include "harness.h"

#include "recover.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Splits at each newline and keeps empty pieces, so the count shows how the text ends: "a\r\nb"
// gives {"a", "b"}, "a\n" gives {"a", ""} and empty text gives {""}.
std::vector<std::string> lines(const std::string& output) {
    std::vector<std::string> out;
    for (size_t start = 0; start <= output.size();) {
        // Without a further newline, find returns npos, the largest size_t, so min picks the end
        // of the text. The next start is then size + 1, which ends the loop.
        size_t feed = std::min(output.find('\n', start), output.size());
        std::string line = output.substr(start, feed - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        start = feed + 1;
    }
    return out;
}

// The arguments after the script's path as the stand-in received them: its
// "args: [...]" line.
std::vector<std::string> receivedArgs(const std::string& output) {
    // The first matching line wins, and 6 is the length of "args: ". JSON writes a newline inside
    // an argument as an escape, so even such an argument stays on this one line.
    for (const auto& line : lines(output))
        if (line.starts_with("args: ")) return nlohmann::json::parse(line.substr(6)).get<std::vector<std::string>>();
    // ADD_FAILURE records the failure and goes on. The ASSERT macros return without a value, so
    // they can't be used in a function that returns a vector.
    ADD_FAILURE() << "no args line in: " << output;
    return {};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The names in a folder that begin with the prefix.
std::vector<std::string> filesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> found;
    // The iterator throws when the folder doesn't exist, and it promises no order, so callers
    // shouldn't rely on which name comes first.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(utf16(folder))))
        if (std::string name = utf8(entry.path().filename().wstring()); name.starts_with(prefix)) found.push_back(name);
    return found;
}

// One data folder goes through the whole story and each step needs the one before: the empty
// budget made first supplies the bytes of the good copy, and the check's answer names the copy to
// restore.
TEST(RecoverRealData, CheckFindsTheNewestCopyThatOpensAndApplyRestoresIt) {
    tempFolder dir;
    const std::string data = dir / "data";

    // Without a copy name the server makes an empty budget, here in a folder
    // that does not exist yet.
    auto [emptyOutput, emptyErr] = applyRecover(runtimePath(), applicationPath(), data, "");
    ASSERT_FALSE(emptyErr) << emptyErr.message() << "\n" << emptyOutput;
    // Kept as the reference: these bytes become the older copy below, and the restored file must
    // equal them exactly.
    const std::string budget = readFile(data + "\\foundation.sqlite");
    ASSERT_FALSE(budget.empty());

    // Having no copy is a normal result and not an error: err and copy are both empty, and only
    // the output gives the reason.
    auto none = checkRecover(runtimePath(), applicationPath(), data);
    EXPECT_FALSE(none.err) << none.err.message();
    EXPECT_FALSE(none.copy);
    EXPECT_TRUE(contains(none.output, "no copy opens")) << none.output;

    // An older copy that opens and a newer one that does not.
    writeFile(data + "\\backups\\kalnora-auto-20240102-030405-678.sqlite", budget);
    writeFile(data + "\\backups\\kalnora-auto-20250101-000000-000.sqlite", "not a database");
    auto found = checkRecover(runtimePath(), applicationPath(), data);
    ASSERT_FALSE(found.err) << found.err.message() << "\n" << found.output;
    ASSERT_TRUE(found.copy) << found.output;
    EXPECT_EQ(found.copy->Name, "kalnora-auto-20240102-030405-678.sqlite");
    // The time comes from the digits in the name, 20240102-030405-678, and not from the file's own
    // time, as the file was written only a moment ago.
    EXPECT_EQ(found.copy->CreatedAt, "2024-01-02T03:04:05.678Z");
    EXPECT_EQ(found.copy->Transactions, 0);
    EXPECT_TRUE(contains(found.output, "kalnora-auto-20250101-000000-000.sqlite: does not open")) << found.output;

    // The text differs from both the budget and the broken copy, so the checks below can tell
    // which file ended up where.
    writeFile(data + "\\foundation.sqlite", "damaged");
    auto [output, err] = applyRecover(runtimePath(), applicationPath(), data, found.copy->Name);
    ASSERT_FALSE(err) << err.message() << "\n" << output;
    EXPECT_EQ(readFile(data + "\\foundation.sqlite"), budget);
    // The name goes on after "damaged-" with a part the test doesn't know, so the file is found by
    // its prefix. The size check must stay fatal, because setAside[0] is read next.
    auto setAside = filesStartingWith(data, "foundation.sqlite.damaged-");
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_EQ(readFile(data + "\\" + setAside[0]), "damaged");

    // A copy that is not there: the server fails and says why.
    auto [missingOutput, missingErr] = applyRecover(runtimePath(), applicationPath(), data, "kalnora-none.sqlite");
    EXPECT_EQ(missingErr.message(), "the server ended with code 1");
    EXPECT_TRUE(contains(missingOutput, "recover apply failed")) << missingOutput;
}

// "null" is an answer that means no copy, while "none" is the lack of an answer, which is an
// error. The answer isn't trimmed: "blank-null" sends a space before null, hence the two spaces in
// its expected message.
TEST(RecoverCheck, AnswersBecomeACopyNoneOrAnError) {
    struct testCase {
        std::string control;
        std::optional<std::string> name; // the copy found
        std::string err;                 // empty for none
    } const cases[] = {
        {"copy", "kalnora-auto-20250305-130700-000.sqlite", ""},
        {"null", std::nullopt, ""},
        {"blank-null", std::nullopt, "an answer that is not a copy:  null"},
        {"garbage", std::nullopt, "an answer that is not a copy: not json"},
        {"fail", std::nullopt, "the server ended with code 1"},
        {"none", std::nullopt, "the server gave no answer"},
    };
    tempFolder dir;
    for (const auto& c : cases) {
        // This must be a named object: a temporary would be destroyed at the end of its own
        // statement, before checkRecover starts the server.
        scopedEnvironment steer(environment{{"STANDIN_RECOVER_CHECK", c.control}});
        auto check = checkRecover(runtimePath(), applicationPath(), dir / "data");
        EXPECT_EQ(check.err ? check.err.message() : "", c.err) << c.control;
        // Compares presence and name in one step, without reading the name of a copy that isn't
        // there.
        EXPECT_EQ(check.copy ? std::optional(check.copy->Name) : std::nullopt, c.name) << c.control;
        // The output comes back in every case, for the log and the details.
        EXPECT_TRUE(contains(check.output, "recover check: data folder")) << c.control << ": " << check.output;
        if (check.copy) {
            EXPECT_EQ(check.copy->CreatedAt, "2025-03-05T13:07:00Z");
            EXPECT_EQ(check.copy->Transactions, 1234);
        }
    }
}

// Success needs both the exact answer "done" and exit code 0; each of the other rows breaks one of
// these and must give its own message.
TEST(RecoverApply, OnlyDoneWithCodeZeroSucceeds) {
    struct testCase {
        std::string control, err;
    } const cases[] = {
        {"done", ""},
        {"other", "an unexpected answer: restored"},
        {"fail", "the server ended with code 1"},
        {"none", "the server gave no answer"},
    };
    tempFolder dir;
    for (const auto& c : cases) {
        scopedEnvironment steer(environment{{"STANDIN_RECOVER_APPLY", c.control}});
        auto [output, err] = applyRecover(runtimePath(), applicationPath(), dir / "data", "some-copy.sqlite");
        EXPECT_EQ(err ? err.message() : "", c.err) << c.control;
        EXPECT_TRUE(contains(output, "recover apply: data folder")) << c.control << ": " << output;
    }
}

// Calls runRecover directly, because checkRecover and applyRecover don't hand back the raw answer.
// A failed exit code sets err but must not discard the answer that came before it.
TEST(RecoverRun, BothStreamsComeBackInOrderWithTheAnswerOfAFailedRun) {
    tempFolder dir;
    scopedEnvironment steer(environment{{"STANDIN_RECOVER_CHECK", "fail"}});
    auto run = runRecover(runtimePath(), applicationPath(), dir / "data", {"check"});
    EXPECT_EQ(run.err.message(), "the server ended with code 1");
    EXPECT_EQ(run.answer, "null");
    // The arguments line goes to standard error before the rest goes to standard output.
    auto said = lines(run.output);
    // lines() would add a fourth, empty entry if the output ended with a newline, so the count
    // also pins down that it doesn't.
    ASSERT_EQ(said.size(), 3u) << run.output;
    EXPECT_TRUE(said[0].starts_with("args: ")) << said[0];
    EXPECT_TRUE(said[1].starts_with("recover check: data folder ")) << said[1];
    EXPECT_EQ(said[2], "kalnora:recover:null");
}

TEST(RecoverRun, ApplyPassesTheCopyNameOnlyWhenThereIsOne) {
    tempFolder dir;
    scopedEnvironment steer(environment{{"STANDIN_RECOVER_APPLY", "done"}});
    // The part both calls share. The vectors are compared whole, so order matters, and an empty
    // name must leave out the --recover-copy option itself, not pass it with an empty value.
    const std::vector<std::string> start = {"--data-dir", dir / "data", "--recover", "apply"};

    auto [named, namedErr] = applyRecover(runtimePath(), applicationPath(), dir / "data", "copy.sqlite");
    EXPECT_FALSE(namedErr) << namedErr.message();
    auto want = start;
    want.insert(want.end(), {"--recover-copy", "copy.sqlite"});
    EXPECT_EQ(receivedArgs(named), want);

    auto [unnamed, unnamedErr] = applyRecover(runtimePath(), applicationPath(), dir / "data", "");
    EXPECT_FALSE(unnamedErr) << unnamedErr.message();
    EXPECT_EQ(receivedArgs(unnamed), start);
}

// A data folder and a copy's name come from files and the server's own
// answer: each must reach the server as exactly one argument, whatever it holds.
TEST(RecoverRun, HostileFoldersAndNamesArriveAsOneArgumentEach) {
    tempFolder dir;
    struct testCase {
        // A Windows process gets its arguments as one string and splits it itself, so quotes and
        // backslashes before them need escaping. With plain quotes around it, the last row's
        // folder would become "x" --recover-copy "y", three arguments instead of one. Likewise,
        // the final backslash of the first row would swallow the closing quote. Other rows hold
        // values that look like options, or characters a shell would expand.
        std::string dataDir, name;
    } const cases[] = {
        {dir / "Kalnora data\\", "copy with spaces.sqlite"},
        {dir / "\"quoted\"\\", "\"\""},
        {"C:\\a\\\\\"b c\\\\", "ends with a backslash\\"},
        {"\\\\", "\\"},
        {"-leading dash", "--recover"},
        {"--data-dir", "-"},
        {"tab\there", "line\nfeed"},
        {"zażółć gęślą jaźń", "日本語 \"kopia\".sqlite"},
        {"%PATH% ^& | < > !x!", "$(echo hi) `x` 'y' *?"},
        {"x\" --recover-copy \"y", "a\\\" b"},
    };
    scopedEnvironment steer(environment{{"STANDIN_RECOVER_APPLY", "done"}});
    for (const auto& c : cases) {
        auto [output, err] = applyRecover(runtimePath(), applicationPath(), c.dataDir, c.name);
        EXPECT_FALSE(err) << c.dataDir << ": " << err.message() << "\n" << output;
        const std::vector<std::string> want = {"--data-dir", c.dataDir, "--recover", "apply", "--recover-copy", c.name};
        EXPECT_EQ(receivedArgs(output), want) << c.dataDir;
    }
}

TEST(RecoverRun, AServerPastTheTimeLimitIsTerminated) {
    tempFolder dir;
    // The check itself would succeed with "null"; only the sleep of 60 s, far beyond the 4 s limit
    // passed below, makes this run fail.
    scopedEnvironment steer(environment{{"STANDIN_RECOVER_CHECK", "null"}, {"STANDIN_RECOVER_SLEEP_MS", "60000"}});
    auto started = steady_clock::now();
    auto run = runRecover(runtimePath(), applicationPath(), dir / "data", {"check"}, 4s);
    auto took = steady_clock::now() - started;
    EXPECT_EQ(run.err.message(), "the server did not finish within 4 seconds and was terminated");
    EXPECT_EQ(run.answer, "");
    // The clock starts before the call, so a run given its full limit can't measure less than 4 s.
    // The upper bound leaves a slow machine plenty of room, yet stays below the 60 s sleep.
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 50s) << "terminated, not waited for to the end of its 60 s";
    // What it said before it was stopped still comes back.
    EXPECT_TRUE(contains(run.output, "recover check: data folder")) << run.output;
}

TEST(RecoverRun, AServerThatCannotStartGivesTheSystemsReason) {
    tempFolder dir;
    struct testCase {
        std::string node, main;
    } const cases[] = {
        {dir / "runtime\\node.exe", applicationPath()},
        {runtimePath(), dir / "missing\\dist\\main.js"}, // its working folder is missing
    };
    for (const auto& c : cases) {
        auto run = runRecover(c.node, c.main, dir / "data", {"check"});
        EXPECT_TRUE(run.err.message().starts_with("the server did not start: ")) << run.err.message();
        // The system's error code must be kept beside the message. No process ran, so output and
        // answer stay empty.
        EXPECT_NE(run.err.systemCode(), 0u);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.answer, "");
    }
}

// A trailing backslash on a folder is accepted, and a missing parent or an empty path counts as
// not taken.
TEST(RecoverPaths, PathTakenSeesFilesAndFoldersWithoutOpeningThem) {
    tempFolder dir;
    writeFile(dir / "file", "x");
    makeFolder(dir / "folder");
    struct testCase {
        std::string path;
        bool taken;
    } const cases[] = {
        {dir / "file", true},    {dir / "folder", true},      {dir / "folder\\", true},
        {dir / "missing", false}, {dir / "missing\\x", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pathTaken(c.path), c.taken) << c.path;
}

TEST(RecoverPaths, OldDataNameSkipsFoldersAndFilesThatExist) {
    tempFolder dir;
    // Read once and used for both the expected name and the calls, so a change of date at midnight
    // can't make them differ.
    dateTime now = localNow();
    const std::string base = dir / fmt::format("data-stara-wersja-{:04}-{:02}-{:02}", now.year, now.month, now.day);
    // The trailing backslash must be dropped before the suffix is added, so that the result lies
    // beside the data folder and not inside it. For 5 March 2025 it ends in
    // data-stara-wersja-2025-03-05.
    EXPECT_EQ(oldDataName(dir / "data\\", now, polish, pathTaken), base);
    makeFolder(base);
    // The plain name counts as the first, so numbering starts at -2. With a folder on the plain
    // name and a file on -2, the next free name is -3.
    writeFile(base + "-2", "a file takes the name too");
    EXPECT_EQ(oldDataName(dir / "data\\", now, polish, pathTaken), base + "-3");
}

} // namespace
} // namespace kalnora::testing
