// The update request as the launcher carries it out: a signed copy of this
// program runs the application's installUpdate with the real Authenticode
// check (see update_support.h), and the test installer records how it was
// started; the replies are recorded as the page would receive them. One test
// takes the whole road: a signed Kalnora.exe with its web view, asked by its page.
#include "update_support.h"

#include "browser_driver.h"
#include "cleanup.h"
#include "files.h"
#include "format.h"
#include "instance.h"
#include "paths.h"
#include "update.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Where the test installer reports, and the signal that it ran.
class installerWatch {
public:
    installerWatch() {
        static std::atomic<int> counter{0};
        name_ = sprintf("Local\\KalnoraTestInstaller-%d-%d-%d", GetCurrentProcessId(), ++counter, GetTickCount64());
        marker_ = "marker " + name_;
        started_.reset(CreateEventW(nullptr, TRUE, FALSE, utf16(name_).c_str()));
    }
    std::map<std::string, std::string> environment() const {
        return {{"KALNORA_TEST_INSTALLER_RECORD", record_},
                {"KALNORA_TEST_INSTALLER_EVENT", name_},
                {"KALNORA_TEST_MARKER", marker_}};
    }
    const std::string& marker() const { return marker_; }
    bool started(std::chrono::milliseconds limit) const {
        return WaitForSingleObject(started_.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    }
    json record() const { return json::parse(readFile(record_), nullptr, false); }
    bool recorded() const { return exists(record_); }

private:
    tempFolder scratch_;
    std::string record_ = scratch_ / "installer.json";
    std::string name_, marker_;
    uniqueHandle started_;
};

// The current environment with additions, which replace variables of their
// names, as a CreateProcessW block.
std::wstring environmentWith(const std::map<std::string, std::string>& additions) {
    auto replaced = [&](std::wstring_view entry) {
        std::string name = utf8(entry.substr(0, entry.find(L'=', 1)));
        for (const auto& added : additions)
            if (sameIgnoringCase(added.first, name)) return true;
        return false;
    };
    std::wstring block;
    wchar_t* current = GetEnvironmentStringsW();
    for (const wchar_t* p = current; *p; p += wcslen(p) + 1)
        if (!replaced(p)) block += std::wstring(p) + L'\0';
    FreeEnvironmentStringsW(current);
    for (const auto& [name, value] : additions) block += utf16(name + "=" + value) + L'\0';
    return block + L'\0';
}

// A started program, optionally inside a job from its first instruction on.
class process {
public:
    process(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, HANDLE job = nullptr) {
        std::wstring line = utf16(commandLine(program, args));
        std::wstring block = environmentWith(env);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(utf16(program).c_str(), line.data(), nullptr, nullptr, FALSE,
                            CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, block.data(), nullptr, &si, &pi)) {
            ADD_FAILURE() << "cannot start " << program << ": " << systemMessage(GetLastError());
            return;
        }
        handle_.reset(pi.hProcess);
        if (job && !AssignProcessToJobObject(job, pi.hProcess))
            ADD_FAILURE() << "not assigned to the job: " << systemMessage(GetLastError());
        ResumeThread(pi.hThread);
        CloseHandle(pi.hThread);
    }
    ~process() {
        if (handle_ && WaitForSingleObject(handle_.get(), 0) == WAIT_TIMEOUT) TerminateProcess(handle_.get(), 1);
    }
    // The exit code, -1 when it did not end within the limit.
    long long wait(std::chrono::milliseconds limit) {
        if (!handle_ || WaitForSingleObject(handle_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(handle_.get(), &code);
        return code;
    }

private:
    uniqueHandle handle_;
};

// A home (with a space in its name), a data folder and a temporary folder
// of its own for one host run.
struct updateRun {
    tempFolder root;
    std::string home = root / "home with space";
    std::string data = root / "data";
    std::string updates = data + "\\updates";
    std::string temp = root / "temp";

    updateRun() { makeFolder(temp); }
    // The environment of a run: the installer's watch, the temporary folder, and more.
    std::map<std::string, std::string> environment(const installerWatch& watch,
                                                   std::map<std::string, std::string> more = {}) const {
        more.merge(watch.environment());
        more["TMP"] = temp;
        more["TEMP"] = temp;
        return more;
    }
    // The installer copies in the run's temporary folder.
    std::vector<std::string> copies() const {
        std::vector<std::string> found;
        for (const folderEntry& entry : listFolder(temp).value)
            if (entry.name.starts_with(installerCopyPrefix)) found.push_back(entry.name);
        return found;
    }

    // Copies a signed test file into the updates folder under an installer's name.
    std::string place(const std::string& signedFile, const std::string& name = "Kalnora-1.9.0-setup.exe") const {
        std::string path = updates + "\\" + name;
        writeFile(path, readFile(signedPath(signedFile)));
        return path;
    }
    std::vector<std::string> hostArgs(const std::vector<std::string>& phases) const {
        std::vector<std::string> args{"--host", home, data};
        args.insert(args.end(), phases.begin(), phases.end());
        return args;
    }
    std::vector<json> replies() const {
        std::vector<json> lines;
        std::istringstream in(readFile(home + "\\replies.jsonl"));
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
        return lines;
    }
    std::string log() const { return readFile(home + "\\logs\\launcher.log"); }
    bool logged(const std::string& message) const { return log().find(" " + message + "\n") != std::string::npos; }
    std::string setupLog() const { return home + "\\logs\\update-setup.log"; }
};

json reply(long long id, const json& value, bool closing) {
    return {{"reply", {{"type", "host-reply"}, {"id", id}, {"value", value}}}, {"closing", closing}};
}
json refused(const std::string& code) { return {{"ok", false}, {"error", code}}; }
const json started = {{"ok", true}};

std::string folderKey(std::string path) {
    while (path.size() > 3 && path.back() == '\\') path.pop_back();
    return lowerPath(path);
}

std::vector<std::string> switchesFor(const std::string& logPath) {
    return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/RELAUNCH=1", "/LOG=" + logPath};
}

// The program that ran was the signed file's copy, named as the installer,
// in a folder of its own in the temporary folder, started with the switches.
void expectCheckedCopy(const json& record, const std::string& temp, const std::string& name,
                       const std::string& signedFile, const std::string& setupLog) {
    EXPECT_EQ(record["sha256"], sha256Hex(readFile(signedPath(signedFile)))) << "another program ran";
    std::vector<std::string> args = record["args"].get<std::vector<std::string>>();
    ASSERT_FALSE(args.empty());
    std::string copyFolder = parentPath(args[0]);
    EXPECT_EQ(folderKey(parentPath(copyFolder)), folderKey(temp)) << args[0];
    EXPECT_TRUE(isInstallerCopyFolder(baseName(copyFolder))) << args[0];
    EXPECT_EQ(baseName(args[0]), name);
    std::vector<std::string> expected{args[0]};
    for (const std::string& s : switchesFor(setupLog)) expected.push_back(s);
    EXPECT_EQ(args, expected);
}

// A job for the host, which may allow breakaway or not.
class hostJob {
public:
    explicit hostJob(bool breakawayAllowed) {
        // Wine starts the desktop's explorer.exe from the first program that
        // needs it: here, so that it is not the host, inside the job.
        GetDesktopWindow();
        job_.reset(CreateJobObjectW(nullptr, nullptr));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = breakawayAllowed ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0;
        if (!job_ || !SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
            ADD_FAILURE() << "no job: " << systemMessage(GetLastError());
    }
    HANDLE get() const { return job_.get(); }
    // How many processes were ever in the job.
    unsigned long processesEver() const {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (!QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &accounting,
                                       sizeof accounting, nullptr))
            ADD_FAILURE() << "no accounting: " << systemMessage(GetLastError());
        return accounting.TotalProcesses;
    }

private:
    uniqueHandle job_;
};

TEST(UpdateFlow, StartsAnInstallerOfARenewedCertificateThenCloses) {
    updateRun run;
    std::string installer = run.place("installer-renewed.exe");
    installerWatch watch;
    // Left by earlier updates: an installer's copy goes, a folder of someone else's file stays.
    std::string stale = run.temp + "\\Kalnora-update-0123456789abcdef";
    std::string foreign = run.temp + "\\Kalnora-update-fedcba9876543210";
    writeFile(stale + "\\Kalnora-1.8.0-setup.exe", "MZ");
    writeFile(foreign + "\\notes.txt", "mine");
    // Left empty by a launcher that crashed before its copy was made: it goes too.
    makeFolder(run.temp + "\\Kalnora-update-00000000000000ee");
    // Two requests at once (the second arrives while the first is examined), then one after the start.
    process host(signedPath("host-signed.exe"), run.hostArgs({installer + "|" + installer, installer}),
                 run.environment(watch));
    ASSERT_TRUE(watch.started(60s)) << run.log();
    EXPECT_EQ(host.wait(60s), 0) << run.log();

    EXPECT_EQ(run.replies(), (std::vector<json>{reply(2, refused("updateBusy"), false), reply(1, started, false),
                                                reply(3, refused("updateBusy"), true)}));
    // The shutdown began after the answer (the replies above carry whether closing had begun) and ended the host.
    EXPECT_TRUE(run.logged("update: checking Kalnora-1.9.0-setup.exe")) << run.log();
    EXPECT_TRUE(run.logged(sprintf("update: installer signed by %q (%s) started; Kalnora closes for it",
                                   publisherName, thumbprintOf("renewed"))))
        << run.log();

    json record = watch.record();
    expectCheckedCopy(record, run.temp, "Kalnora-1.9.0-setup.exe", "installer-renewed.exe", run.setupLog());
    // The started copy stays for the installer; the earlier ones are gone.
    std::string started = std::string(baseName(parentPath(record["args"][0].get<std::string>())));
    std::vector<std::string> left = run.copies(), want{started, std::string(baseName(foreign))};
    std::sort(left.begin(), left.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);
    EXPECT_EQ(readFile(foreign + "\\notes.txt"), "mine");
    // The log path holds a space: quoted as one argument.
    EXPECT_NE(record["commandLine"].get<std::string>().find(quoteArgument("/LOG=" + run.setupLog())),
              std::string::npos)
        << record["commandLine"];
    EXPECT_EQ(folderKey(record["folder"]), folderKey(record["temp"]));
    EXPECT_EQ(record["marker"], watch.marker());
    EXPECT_EQ(record["inJob"], false);
}

TEST(UpdateFlow, ARefusalLeavesTheNextRequestFree) {
    updateRun run;
    std::string lookalike = run.place("installer-lookalike.exe");
    std::string renewed = run.place("installer-renewed.exe", "Kalnora-1.9.1-setup.exe");
    installerWatch watch;
    process host(signedPath("host-signed.exe"),
                 run.hostArgs({"", run.updates + "\\Kalnora-1.9.0-setup.exe.part", lookalike, renewed}),
                 run.environment(watch));
    ASSERT_TRUE(watch.started(60s)) << run.log();
    EXPECT_EQ(host.wait(60s), 0) << run.log();

    EXPECT_EQ(run.replies(), (std::vector<json>{reply(1, refused("updatePath"), false),
                                                reply(2, refused("updatePath"), false),
                                                reply(3, refused("updateSignature"), false),
                                                reply(4, started, false)}));
    for (const std::string& line : {
             std::string("update: checking ."),
             std::string("update refused: updatePath: not an absolute path"),
             std::string("update: checking Kalnora-1.9.0-setup.exe.part"),
             std::string("update refused: updatePath: not an installer's name"),
             sprintf("update refused: updateSignature: signed by %q, this program by %q", publisherName,
                     publisherName),
         })
        EXPECT_TRUE(run.logged(line)) << line << "\n" << run.log();
    // Only the renewed installer ran, and the refused one's copy is gone.
    expectCheckedCopy(watch.record(), run.temp, "Kalnora-1.9.1-setup.exe", "installer-renewed.exe", run.setupLog());
    EXPECT_EQ(run.copies().size(), 1u);
}

TEST(UpdateFlow, AnUnsignedLauncherRefusesEveryRequest) {
    updateRun run;
    std::string installer = run.place("installer-renewed.exe");
    installerWatch watch;
    process host(signedPath("host-unsigned.exe"), run.hostArgs({installer, installer}), run.environment(watch));
    EXPECT_EQ(host.wait(60s), 0) << run.log();

    EXPECT_EQ(run.replies(), (std::vector<json>{reply(1, refused("updateUnsigned"), false),
                                                reply(2, refused("updateUnsigned"), false)}));
    std::string line =
        "update refused: updateUnsigned: this program: signature not valid: " + systemMessage(0x800B0100);
    std::string log = run.log();
    size_t first = log.find(" " + line + "\n");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(" " + line + "\n", first + 1), std::string::npos) << log;
    EXPECT_FALSE(watch.recorded());
    EXPECT_EQ(run.copies(), std::vector<std::string>{});
    // Nothing started, so no shutdown through beginClose, which would have saved the placement.
    EXPECT_FALSE(exists(run.home + "\\window.json"));
}

TEST(UpdateFlow, StartsTheInstallerFromInsideAJob) {
    struct {
        bool breakawayAllowed;
        bool installerInJob;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.breakawayAllowed ? "breakaway allowed" : "breakaway forbidden");
        hostJob job(c.breakawayAllowed);

        updateRun run;
        std::string installer = run.place("installer-publisher.exe");
        installerWatch watch;
        process host(signedPath("host-signed.exe"), run.hostArgs({installer}), run.environment(watch), job.get());
        ASSERT_TRUE(watch.started(60s)) << run.log();
        EXPECT_EQ(host.wait(60s), 0) << run.log();
        EXPECT_EQ(run.replies(), (std::vector<json>{reply(1, started, false)}));
        EXPECT_EQ(watch.record()["inJob"], c.installerInJob);
        EXPECT_EQ(job.processesEver(), c.installerInJob ? 2u : 1u);
        EXPECT_TRUE(run.logged(sprintf("update: installer signed by %q (%s) started; Kalnora closes for it",
                                       publisherName, thumbprintOf("publisher"))))
            << run.log();
    }
}

TEST(UpdateFlow, StartsTheCheckedFileThoughTheUpdatesFolderIsRetargetedAfterTheCheck) {
    // The updates folder is a link. Right after the check the host points it
    // at a folder where a file of the same name is another, unsigned program.
    updateRun run;
    const std::string name = "Kalnora-1.9.0-setup.exe";
    std::string checked = run.data + "\\checked", other = run.data + "\\other";
    writeFile(checked + "\\" + name, readFile(signedPath("installer-renewed.exe")));
    writeFile(other + "\\" + name, readFile(signedPath("installer-unsigned.exe")));
    if (auto why = linkUnavailable(run.updates, checked)) GTEST_SKIP() << *why;
    installerWatch watch;
    process host(signedPath("host-signed.exe"), run.hostArgs({run.updates + "\\" + name}),
                 run.environment(watch, {{"KALNORA_TEST_RETARGET_AFTER_CHECK", run.updates + "|" + other}}));
    ASSERT_TRUE(watch.started(60s)) << run.log();
    EXPECT_EQ(host.wait(60s), 0) << run.log() << readFile(run.data + "\\retarget-failed.txt");

    // The link was retargeted before the start: by its name, the installer is the other program now.
    EXPECT_EQ(readFile(run.updates + "\\" + name), readFile(signedPath("installer-unsigned.exe")));
    // Yet the program that ran is the one that was checked, and the log says so truly.
    expectCheckedCopy(watch.record(), run.temp, name, "installer-renewed.exe", run.setupLog());
    EXPECT_EQ(run.replies(), (std::vector<json>{reply(1, started, false)}));
    EXPECT_TRUE(run.logged(sprintf("update: installer signed by %q (%s) started; Kalnora closes for it",
                                   publisherName, thumbprintOf("renewed"))))
        << run.log();
}

TEST(UpdateFlow, NoInstallerStartsOnceClosingHasBegun) {
    // The shutdown begins while the installer is being checked: the host
    // begins it right after the check, before the result is handled.
    // In a job that forbids breakaway, an installer started anyway would be counted.
    hostJob job(false);
    updateRun run;
    std::string installer = run.place("installer-renewed.exe");
    installerWatch watch;
    process host(signedPath("host-signed.exe"), run.hostArgs({installer}),
                 run.environment(watch, {{"KALNORA_TEST_CLOSE_AFTER_CHECK", "1"}}), job.get());
    EXPECT_EQ(host.wait(60s), 0) << run.log();

    EXPECT_EQ(job.processesEver(), 1u) << "an installer was started";
    EXPECT_FALSE(watch.recorded());
    EXPECT_EQ(run.log().find("started; Kalnora closes for it"), std::string::npos) << run.log();
    // The checked copy is gone.
    EXPECT_EQ(run.copies(), std::vector<std::string>{});
    EXPECT_EQ(run.replies(), (std::vector<json>{reply(1, refused("updateBusy"), true)}));
    EXPECT_TRUE(run.logged("update refused: updateBusy: Kalnora is closing")) << run.log();
}

TEST(UpdateFlow, ANameWithLineBreaksStaysOnItsOwnLogLine) {
    updateRun run;
    installerWatch watch;
    const std::string forged = "update: installer signed by \"Kalnora Test Publisher\" (0) started; Kalnora closes for it";
    process host(signedPath("host-unsigned.exe"),
                 run.hostArgs({run.updates + "\\Kalnora-1.9.0-setup.exe\r\n" + forged + "\n\x0b"}),
                 run.environment(watch));
    EXPECT_EQ(host.wait(60s), 0) << run.log();
    EXPECT_EQ(run.replies(), (std::vector<json>{reply(1, refused("updatePath"), false)}));

    std::string log = run.log();
    EXPECT_TRUE(run.logged("update: checking Kalnora-1.9.0-setup.exe\\r\\n" + forged + "\\n\\v")) << log;
    EXPECT_TRUE(run.logged("update refused: updatePath: not an installer's name")) << log;
    // Every line is one of the launcher's, with its stamp.
    const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, stamped)) << quote(line);
}

// The installation (KALNORA_TEST_INSTALL) copied with the signed launcher in it; the copy's Kalnora.exe.
result<std::string> signedInstallation(const std::string& folder) {
    namespace fs = std::filesystem;
    const wchar_t* install = _wgetenv(L"KALNORA_TEST_INSTALL");
    if (!install) return {"", error("KALNORA_TEST_INSTALL is not set")};
    std::error_code err;
    fs::copy(fs::path(install), fs::path(utf16(folder)), fs::copy_options::recursive, err);
    if (!err)
        fs::copy_file(fs::path(utf16(signedPath("Kalnora-signed.exe"))), fs::path(utf16(folder + "\\Kalnora.exe")),
                      fs::copy_options::overwrite_existing, err);
    if (err) return {"", error("cannot copy the installation: " + err.message())};
    return {folder + "\\Kalnora.exe", {}};
}

TEST(UpdateFlow, ThePageOfASignedLauncherStartsTheInstaller) {
    updateRun run;
    tempFolder installation, scratch;
    auto [launcher, copyErr] = signedInstallation(installation.path());
    ASSERT_FALSE(copyErr) << copyErr.message();
    webviewJournal journal(scratch / "journal.jsonl");
    installerWatch watch;
    auto env = watch.environment();
    env["KALNORA_TEST_WEBVIEW2_JOURNAL"] = journal.path();
    process kalnora(launcher, {"--home", run.home, "--data-dir", run.data}, env);
    ASSERT_TRUE(journal.waitFor(
        [](const json& e) {
            return e.value("event", "") == "NavigationCompleted" && e.value("success", false) &&
                   e.value("uri", "").ends_with("/app");
        },
        90s))
        << run.log();
    auto [driver, err] = browserDriver::connect(journal);
    ASSERT_FALSE(err) << err.message();
    auto [page, pageErr] = driver->pageOf(journal, findInstanceWindow(instanceKey(run.home)));
    ASSERT_FALSE(pageErr) << pageErr.message();

    std::string installer = run.place("installer-renewed.exe");
    auto [answer, callErr] = page.evaluate("kalnoraDesktop.installUpdate(" + json(installer).dump() + ")");
    ASSERT_FALSE(callErr) << callErr.message();
    // The page has its answer while the launcher is still there to give it; then it closes by itself.
    EXPECT_EQ(answer, started);
    ASSERT_TRUE(watch.started(60s)) << run.log();
    EXPECT_EQ(kalnora.wait(60s), 0) << run.log();

    EXPECT_TRUE(run.logged(sprintf("update: installer signed by %q (%s) started; Kalnora closes for it",
                                   publisherName, thumbprintOf("renewed"))))
        << run.log();
    json record = watch.record();
    expectCheckedCopy(record, record["temp"], "Kalnora-1.9.0-setup.exe", "installer-renewed.exe", run.setupLog());
}

TEST(StartDetached, StartsTheProgramWithQuotedArgumentsInTheTemporaryFolder) {
    installerWatch watch;
    for (const auto& [name, value] : watch.environment())
        SetEnvironmentVariableW(utf16(name).c_str(), utf16(value).c_str());
    std::string program = signedPath("installer-unsigned.exe");
    std::vector<std::string> args{"/VERYSILENT", "/LOG=C:\\a folder\\update-setup.log", "say \"hi\"", "tab\there",
                                  "ends\\", ""};
    error err = startDetached(program, args);
    for (const auto& [name, value] : watch.environment()) SetEnvironmentVariableW(utf16(name).c_str(), nullptr);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(watch.started(60s));

    json record = watch.record();
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(record["args"].get<std::vector<std::string>>(), expected);
    EXPECT_EQ(folderKey(record["folder"]), folderKey(record["temp"]));
    EXPECT_EQ(record["marker"], watch.marker());
    EXPECT_EQ(record["inJob"], false);

    error missing = startDetached(signedPath("no-such-installer.exe"), args);
    EXPECT_EQ(missing.systemCode(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(missing.message(), systemMessage(ERROR_FILE_NOT_FOUND));
}

} // namespace
} // namespace kalnora::testing
