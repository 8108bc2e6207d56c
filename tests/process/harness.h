// Running the built launcher as a real process under Wine, in a temporary
// home, and the small stand-ins a test needs around it.
#pragma once

#include "files.h"
#include "win32.h"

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

// A started child process.
class child {
public:
    child(const std::string& program, const std::vector<std::string>& args, const environment& env = {});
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

} // namespace kalnora::testing
