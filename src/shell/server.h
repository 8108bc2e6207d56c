// One budget server as a child process: started with three pipes, its output
// read line by line into the server log and interpreted (ready, updating,
// start errors, the last lines), its end noticed, and stopped on request.
#pragma once

#include "contract.h"
#include "error.h"
#include "line_reader.h"
#include "logs.h"
#include "server_lines.h"
#include "win32.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kalnora {

// A port of 127.0.0.1 that was free a moment ago.
result<int> freePort();

// What a start of the server is given.
struct serverOptions {
    std::string node;         // runtime\node.exe
    std::string main;         // app\dist\main.js
    std::string dataDir;      // the data folder
    std::string locationFile; // location.json in the home folder
    int port = 0;             // the port to ask for
    std::shared_ptr<writer> log;      // the server log; absent: output is only interpreted
    std::function<void()> onUpdating; // at every updating line, on a reader's thread; may be absent
    // Starts the server below normal priority, up to its ready line or
    // catchUp(): while the web view's browser starts beside it on few cores,
    // the browser is the slower of the two and goes first.
    bool yields = false;
};

// What is known once the server has ended.
struct serverResult {
    long long exitCode = 0; // unsigned 32-bit exit status; -1 when the wait failed
    std::string errorCode;  // the last start-error code; empty if none
    std::vector<std::string> tail; // the last ordinary lines, oldest first, as read
};

// One started server. Two readers, one per output stream, run in the
// background and keep it alive until the process has ended and both streams
// are read to their end: the one that finishes last waits for the process's
// end and reports it (no thread is kept only to wait).
class serverProcess {
public:
    serverProcess(const serverProcess&) = delete;
    serverProcess& operator=(const serverProcess&) = delete;

    // True once the server is ready. Waits up to `first`; if by then the
    // server has said that it is moving its data, up to `second` in all,
    // both counted from the call. False when it ends first or time runs out.
    bool waitReady(std::chrono::milliseconds first, std::chrono::milliseconds second);

    long long listening() const; // the port of the last ready line, 0 before one
    bool isUpdating() const;
    bool isStopping() const;
    // Final once exitedEvent() is set.
    serverResult result() const;

    // Ends standard input, which asks the server to stop, and waits for its
    // end up to `grace`; then terminates it and waits on. True when it
    // stopped by itself with exit code 0. Safe to call again or after the end.
    bool stop(std::chrono::milliseconds grace);

    // A manual-reset event, set once the process has ended and its output
    // is read to the end; for waits together with other handles.
    HANDLE exitedEvent() const { return exited_.get(); }
    // Calls `then` once, when exitedEvent() is set: on the reader's thread
    // that noticed the end, or at once when the server has ended already.
    // A later call replaces a callback not yet called.
    void whenEnded(std::function<void()> then);

    // A server started with `yields` runs at normal priority from now on
    // (at the latest from its ready line). Safe to call again.
    void catchUp();
    // The process's priority class as the system reports it; 0 when it cannot tell.
    DWORD priorityClass() const;

private:
    friend kalnora::result<std::shared_ptr<serverProcess>> launchServer(const serverOptions& opts);

    serverProcess(uniqueHandle cmd, uniqueHandle stdinPipe, uniqueHandle ready, uniqueHandle exited,
                  std::shared_ptr<writer> log, std::function<void()> onUpdating);

    class streamReader;
    void readStream(uniqueHandle pipe, std::string_view name);
    void addToTail(std::string_view line); // under mu_
    // Called once per reader, when it has read its stream to the end or could not start.
    void readerDone();
    void finish();

    const uniqueHandle cmd_;
    uniqueHandle stdin_; // guarded by mu_: taken by the first stop
    const uniqueHandle ready_;
    const uniqueHandle exited_;
    std::shared_ptr<writer> log_; // may be null; dropped by finish() after the end line
    const std::function<void()> onUpdating_;
    std::atomic<int> readersLeft_{2};
    std::atomic<bool> yielding_{false};

    mutable std::mutex mu_;
    long long port_ = 0;
    long long exitCode_ = 0;
    std::string errorCode_;
    std::array<std::string, contract::tailLines> tail_; // a ring: tailCount_ lines ending before tailNext_
    size_t tailNext_ = 0;
    size_t tailCount_ = 0;
    bool stopping_ = false;
    bool updating_ = false;
    bool ended_ = false;
    std::function<void()> onEnded_;
};

// Starts the server: node main --listen 127.0.0.1:<port> --data-dir <dataDir>
// --launcher <locationFile>, in the folder two levels above main, without a
// window, with the launcher's environment. Returns at once.
result<std::shared_ptr<serverProcess>> launchServer(const serverOptions& opts);

} // namespace kalnora
