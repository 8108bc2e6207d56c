#include "server.h"

#include "format.h"
#include "paths.h"

#include <winsock2.h>

#include <algorithm>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

namespace kalnora {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A duration as a Windows time-out, never INFINITE.
DWORD waitMillis(milliseconds d) { return static_cast<DWORD>(std::clamp<long long>(d.count(), 0, INFINITE - 1)); }

class uniqueSocket {
public:
    explicit uniqueSocket(SOCKET s) : s_(s) {}
    ~uniqueSocket() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    uniqueSocket(const uniqueSocket&) = delete;
    uniqueSocket& operator=(const uniqueSocket&) = delete;
    SOCKET get() const { return s_; }

private:
    SOCKET s_;
};

} // namespace

result<int> freePort() {
    static const int startup = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (startup != 0) return {0, winError(startup)};
    uniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (listener.get() == INVALID_SOCKET) return {0, winError(WSAGetLastError())};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {0, winError(WSAGetLastError())};
    return {ntohs(address.sin_port), {}};
}

serverProcess::serverProcess(uniqueHandle cmd, uniqueHandle stdinPipe, uniqueHandle ready, uniqueHandle exited,
                             std::shared_ptr<writer> log, std::function<void()> onUpdating)
    : cmd_(std::move(cmd)), stdin_(std::move(stdinPipe)), ready_(std::move(ready)), exited_(std::move(exited)),
      log_(std::move(log)), onUpdating_(std::move(onUpdating)) {}

result<std::shared_ptr<serverProcess>> launchServer(const serverOptions& opts) {
    if (GetFileAttributesW(utf16(opts.node).c_str()) == INVALID_FILE_ATTRIBUTES)
        return {nullptr, errorf("node runtime not found: %w", winError())};
    if (GetFileAttributesW(utf16(opts.main).c_str()) == INVALID_FILE_ATTRIBUTES)
        return {nullptr, errorf("application not found: %w", winError())};

    auto [input, inputErr] = makePipe(true);
    if (inputErr) return {nullptr, inputErr};
    auto [output, outputErr] = makePipe(false);
    if (outputErr) return {nullptr, outputErr};
    auto [errors, errorsErr] = makePipe(false);
    if (errorsErr) return {nullptr, errorsErr};
    uniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    uniqueHandle exited(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ready || !exited) return {nullptr, winError()};

    auto [process, startErr] =
        startHidden(opts.node,
                    {opts.main, contract::listenSwitch, sprintf(contract::listenAddress, opts.port),
                     contract::dataDirSwitch, opts.dataDir, contract::launcherSwitch, opts.locationFile},
                    parentPath(parentPath(opts.main)), {input.child.get(), output.child.get(), errors.child.get()});
    if (startErr) return {nullptr, startErr};
    // Set once it runs (Wine ignores a class given to CreateProcessW); its
    // first moments at normal priority cost the browser nothing measurable.
    if (opts.yields) SetPriorityClass(process.get(), BELOW_NORMAL_PRIORITY_CLASS);
    // Only the child holds its ends now: its exit ends our reads.
    input.child.reset();
    output.child.reset();
    errors.child.reset();

    std::shared_ptr<serverProcess> server(new serverProcess(std::move(process), std::move(input.ours),
                                                            std::move(ready), std::move(exited), opts.log,
                                                            opts.onUpdating));
    server->yielding_ = opts.yields;
    std::pair<uniqueHandle, std::string_view> streams[] = {{std::move(output.ours), "out"},
                                                           {std::move(errors.ours), "err"}};
    int started = 0;
    try {
        for (auto& [pipe, name] : streams) {
            std::thread(&serverProcess::readStream, server, std::move(pipe), name).detach();
            ++started;
        }
    } catch (const std::system_error& e) {
        // A reader that did start ends with the process's pipes.
        TerminateProcess(server->cmd_.get(), 1);
        for (int notStarted = 2 - started; notStarted > 0; --notStarted) server->readerDone();
        return {nullptr, errorf("cannot watch the server: %s", e.what())};
    }
    return {std::move(server), {}};
}

// One stream's reader between two reads: the server log's lines of the
// current read, gathered into one write, and its ordinary lines, handed to
// the tail under one lock. Every byte of the server's output passes here,
// so a line costs a copy into the batch and a look at its first byte.
class serverProcess::streamReader {
public:
    streamReader(serverProcess& server, std::string_view name) : server_(server), out_(server.log_.get()), name_(name) {}

    // One line, in the order read: logged, then interpreted.
    void line(std::string_view text) {
        if (out_) log(text);
        serverLine said = readServerLine(text);
        switch (said.is) {
        case serverLine::ordinary:
            recent_[recentNext_] = text; // valid until readDone: the read loop's promise
            recentNext_ = (recentNext_ + 1) % recent_.size();
            recentCount_ = std::min(recentCount_ + 1, recent_.size());
            return;
        case serverLine::ready:
            {
                std::lock_guard lock(server_.mu_);
                server_.port_ = said.port;
            }
            flushLog(); // whoever hears of the line finds it in the log
            server_.catchUp();
            SetEvent(server_.ready_.get());
            return;
        case serverLine::updating:
            {
                std::lock_guard lock(server_.mu_);
                server_.updating_ = true;
            }
            flushLog();
            if (server_.onUpdating_) server_.onUpdating_();
            return;
        case serverLine::startError: {
            std::lock_guard lock(server_.mu_);
            server_.errorCode_.assign(said.code);
            return;
        }
        }
    }

    // The lines of a read are all handed over: one write for the log, one
    // lock for the tail, before the reader waits for more.
    void readDone() {
        flushLog();
        stamped_ = false;
        if (recentCount_ == 0) return;
        std::lock_guard lock(server_.mu_);
        for (size_t i = recent_.size() - recentCount_; i < recent_.size(); ++i)
            server_.addToTail(recent_[(recentNext_ + i) % recent_.size()]);
        recentCount_ = 0;
    }

private:
    // "%s %s %s\n": the local time, the stream's name, the line as read. The
    // lines of one read came at the same moment: they share one time stamp.
    void log(std::string_view text) {
        if (!stamped_) {
            prefix_.assign(stamp()).append(1, ' ').append(name_).append(1, ' ');
            stamped_ = true;
        }
        batch_.append(prefix_).append(text).append(1, '\n');
        if (batch_.size() >= batchBytes) flushLog();
    }

    void flushLog() {
        if (batch_.empty()) return;
        // A server.log that cannot be written loses these lines; the server goes on.
        (void)out_->write(batch_);
        batch_.clear();
    }

    // A read brings 64 KiB, or one line of up to 1 MiB: one write each. Many
    // short lines in one read are written in parts of about this size.
    static constexpr size_t batchBytes = 256 * 1024;
    static constexpr ULONGLONG tickResolution = 16; // milliseconds, at most

    // The local time is read once per second, not once per read: the stamp
    // is kept until the tick count says that the second may have ended.
    std::string_view stamp() {
        ULONGLONG tick = GetTickCount64();
        if (tick >= stampUntil_) {
            SYSTEMTIME now{};
            GetLocalTime(&now);
            stamp_.clear();
            appendStamp(stamp_, dateTimeOf(now));
            stampUntil_ = tick + 1000 - now.wMilliseconds - tickResolution;
        }
        return stamp_;
    }

    serverProcess& server_;
    writer* out_;
    std::string_view name_;
    std::string batch_;
    std::string prefix_; // the stamp and the stream's name of the current read
    bool stamped_ = false;
    std::string stamp_;
    ULONGLONG stampUntil_ = 0;
    std::array<std::string_view, contract::tailLines> recent_; // this read's last ordinary lines, a ring
    size_t recentNext_ = 0;
    size_t recentCount_ = 0;
};

void serverProcess::readStream(uniqueHandle pipe, std::string_view name) {
    streamReader reader(*this, name);
    // The end of the stream and a read that failed end the reading alike.
    auto read = [&](std::span<char> room) -> std::optional<size_t> {
        DWORD n = 0;
        DWORD wanted = static_cast<DWORD>(std::min<size_t>(room.size(), MAXDWORD));
        if (!ReadFile(pipe.get(), room.data(), wanted, &n, nullptr)) return std::nullopt;
        return n;
    };
    readLines(read, [&](std::string_view line) { reader.line(line); }, [&] { reader.readDone(); });
    readerDone();
}

void serverProcess::readerDone() {
    if (--readersLeft_ == 0) finish();
}

void serverProcess::addToTail(std::string_view line) {
    tail_[tailNext_].assign(line);
    tailNext_ = (tailNext_ + 1) % tail_.size();
    tailCount_ = std::min(tailCount_ + 1, tail_.size());
}

void serverProcess::finish() {
    long long code = -1;
    DWORD status = 0;
    if (WaitForSingleObject(cmd_.get(), INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(cmd_.get(), &status))
        code = status;
    {
        std::lock_guard lock(mu_);
        exitCode_ = code;
    }
    if (log_) {
        std::string stamp;
        appendStamp(stamp, localNow());
        (void)log_->write(sprintf("%s server ended with code %d\n", stamp, code)); // as every log line: never stops us
        log_.reset(); // the log of this start is complete
    }
    SetEvent(exited_.get());
    std::function<void()> then;
    {
        std::lock_guard lock(mu_);
        ended_ = true;
        then = std::move(onEnded_);
    }
    if (then) then();
}

void serverProcess::whenEnded(std::function<void()> then) {
    {
        std::lock_guard lock(mu_);
        if (!ended_) {
            onEnded_ = std::move(then);
            return;
        }
    }
    then();
}

void serverProcess::catchUp() {
    if (yielding_.exchange(false)) SetPriorityClass(cmd_.get(), NORMAL_PRIORITY_CLASS);
}

DWORD serverProcess::priorityClass() const { return GetPriorityClass(cmd_.get()); }

bool serverProcess::waitReady(milliseconds first, milliseconds second) {
    const steady_clock::time_point start = steady_clock::now();
    const HANDLE signals[] = {ready_.get(), exited_.get()};
    auto waitUntil = [&](milliseconds limit) {
        auto waited = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
        return WaitForMultipleObjects(2, signals, FALSE, waitMillis(limit - waited));
    };
    DWORD signal = waitUntil(first);
    if (signal != WAIT_TIMEOUT) return signal == WAIT_OBJECT_0;
    // Moving the data to a new version may take much longer than a start.
    return isUpdating() && waitUntil(second) == WAIT_OBJECT_0;
}

long long serverProcess::listening() const {
    std::lock_guard lock(mu_);
    return port_;
}

bool serverProcess::isUpdating() const {
    std::lock_guard lock(mu_);
    return updating_;
}

bool serverProcess::isStopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
}

serverResult serverProcess::result() const {
    std::lock_guard lock(mu_);
    serverResult r{exitCode_, errorCode_, {}};
    r.tail.reserve(tailCount_);
    for (size_t i = tail_.size() - tailCount_; i < tail_.size(); ++i)
        r.tail.push_back(tail_[(tailNext_ + i) % tail_.size()]);
    return r;
}

bool serverProcess::stop(milliseconds grace) {
    uniqueHandle input;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        input = std::move(stdin_);
    }
    input.reset(); // the end of its input asks the server to stop
    if (WaitForSingleObject(exited_.get(), waitMillis(grace)) == WAIT_OBJECT_0) return result().exitCode == 0;
    TerminateProcess(cmd_.get(), 1);
    WaitForSingleObject(exited_.get(), INFINITE);
    return false;
}

} // namespace kalnora
