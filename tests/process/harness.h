// Running the built launcher as a real process under Wine, in a temporary
// home, and the small stand-ins a test needs around it.
#pragma once

#include "dialog_driver.h"
#include "files.h"
#include "instance.h"
#include "paths.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalnora::testing {

// The assembled installation: Kalnora.exe, runtime\node.exe, app\dist\main.js.
std::string installDir();
std::string launcherPath();
std::string runtimePath();     // runtime\node.exe
std::string applicationPath(); // app\dist\main.js

// Environment changes for a child: a value, or none to remove the variable.
using environment = std::map<std::string, std::optional<std::string>>;

// Variables set in this process's environment, which every child started
// meanwhile inherits; removed again at the end of the scope.
class scopedEnvironment {
public:
    explicit scopedEnvironment(environment values);
    ~scopedEnvironment();
    scopedEnvironment(const scopedEnvironment&) = delete;
    scopedEnvironment& operator=(const scopedEnvironment&) = delete;

private:
    environment values_;
};

// The token a child runs with: this process's (under Wine an elevated one),
// or the limited token linked to it, as a user of an administrator account
// starts programs while UAC splits its token.
enum class elevation { inherited, limited };

// A started child process.
class child {
public:
    child(const std::string& program, const std::vector<std::string>& args, const environment& env = {},
          elevation token = elevation::inherited);
    child(child&&) = default;
    ~child();
    // The exit code, or -1 when it did not end within the limit (it is then terminated).
    long long wait(std::chrono::milliseconds limit = std::chrono::seconds(90));
    DWORD id() const { return id_; }

private:
    uniqueHandle process_;
    DWORD id_ = 0;
};

// Runs Kalnora.exe to its end; the exit code (-1 on a time-out).
long long runLauncher(const std::vector<std::string>& args, const environment& env = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(90));

// A window of the launcher's class for a key, on its own thread, answering
// the two registered messages as a running copy would.
class fakeInstance {
public:
    fakeInstance(const std::string& key, LRESULT activateAnswer, LRESULT quitAnswer = 2);
    ~fakeInstance();
    int activations() const { return activations_; }

private:
    static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
    std::string key_;
    LRESULT activateAnswer_, quitAnswer_;
    std::atomic<int> activations_{0};
    std::atomic<HWND> window_{nullptr};
    std::thread thread_;
};

// This test program started again as a separate running copy for a key
// (see main.cpp): it holds the key's mutex and shows a window of its class.
// behaviour: "quits" (ends on the Quit message), "stays" (answers, never ends),
// "silent" (answers nothing).
child startOtherCopy(const std::string& key, const std::string& behaviour);
// The entry of that copy; returns its exit code.
int otherCopyMain(const std::string& key, const std::string& behaviour);

// What the launcher opened with the shell (web addresses, folders): the test
// prefix's "open" commands for them run this program, which appends each
// address to the file named by KALNORA_TEST_OPENED in its environment.
void registerOpenRecorder();
int recordOpened(const std::string& address);
// The addresses recorded in a file, one per line.
std::vector<std::string> openedAddresses(const std::string& recordFile);

// One run of the launcher on a fresh home folder.
class launcherRun {
public:
    explicit launcherRun(std::vector<std::string> args = {}, environment env = {}) : env_(std::move(env)) {
        env_["KALNORA_TEST_OPENED"] = opened_;
        env_["OneDrive"] = env_["OneDriveConsumer"] = env_["OneDriveCommercial"] = std::nullopt;
        args.insert(args.begin(), {"--home", home()});
        args_ = std::move(args);
    }
    void start() { start(launcherPath()); }
    // Starts another copy of the launcher, such as one in a copied installation.
    void start(const std::string& program) { process_.emplace(program, args_, env_); }
    // Starts it without elevation, as a user of a split administrator token does.
    void startUnelevated(const std::string& program = launcherPath()) {
        process_.emplace(program, args_, env_, elevation::limited);
    }
    const std::string& home() const { return home_.path(); }
    std::string data() const { return home() + "\\data"; }
    std::string file(std::string_view name) const { return home() + "\\" + std::string(name); }
    environment& env() { return env_; }

    // The next dialog of this run, read; fails the test when none comes.
    HWND nextDialog(dialogView& view, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        HWND d = findDialog(limit, process_->id());
        EXPECT_NE(d, nullptr) << "no dialog came; log:\n" << log();
        if (d) view = readDialog(d);
        return d;
    }
    // Presses a button and waits for that dialog to close.
    void press(HWND d, int id) {
        ASSERT_TRUE(pressButton(d, id));
        ASSERT_TRUE(waitDialogClosed(d, std::chrono::seconds(60)));
    }
    long long wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) { return process_->wait(limit); }
    std::vector<std::string> opened() const { return openedAddresses(opened_); }
    std::string log() const { return readFile(home() + "\\logs\\launcher.log"); }
    bool logged(const std::string& message) const { return log().find(" " + message + "\n") != std::string::npos; }
    // Waits up to 60 s until the log holds `count` lines that begin with `start`.
    bool waitLogged(const std::string& start, size_t count = 1) const {
        for (int i = 0; i < 3000; ++i, Sleep(20)) {
            std::string text = log();
            size_t found = 0;
            for (size_t at = 0; (at = text.find(" " + start, at)) != std::string::npos; ++at) ++found;
            if (found >= count) return true;
        }
        return false;
    }
    HWND window() const { return findInstanceWindow(instanceKey(home())); }
    DWORD processId() const { return process_ ? process_->id() : 0; }

private:
    tempFolder home_;
    tempFolder scratch_;
    std::string opened_ = scratch_ / "opened.txt";
    std::vector<std::string> args_;
    environment env_;
    std::optional<child> process_;
};

// Waits until the launcher has opened `count` addresses; the last of them.
inline std::string waitForOpened(launcherRun& run, size_t count = 1) {
    for (int i = 0; i < 3000 && run.opened().size() < count; ++i) Sleep(20);
    auto opened = run.opened();
    return opened.size() >= count ? opened[count - 1] : "";
}

} // namespace kalnora::testing
