#include "server.h"

#include "format.h"
#include "paths.h"

#include <winsock2.h>

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <system_error>

namespace kalnora {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The other Unicode white space, as UTF-8.
constexpr std::string_view wideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Byte length of the white-space character that starts the text, 0 if none.
size_t spaceAtFront(std::string_view s) {
    if (isAsciiSpace(s.front())) return 1;
    if (static_cast<unsigned char>(s.front()) < 0x80) return 0;
    for (std::string_view w : wideSpaces)
        if (s.starts_with(w)) return w.size();
    return 0;
}

// Byte length of the white-space character that ends the text, 0 if none.
size_t spaceAtBack(std::string_view s) {
    if (isAsciiSpace(s.back())) return 1;
    if (static_cast<unsigned char>(s.back()) < 0x80) return 0;
    for (std::string_view w : wideSpaces)
        if (s.ends_with(w)) return w.size();
    return 0;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty())
        if (size_t n = spaceAtFront(s)) s.remove_prefix(n);
        else break;
    while (!s.empty())
        if (size_t n = spaceAtBack(s)) s.remove_suffix(n);
        else break;
    return s;
}

// The ready line's pattern is "^", a fixed text and "(\d+)\s*$". It is
// matched by hand: std::regex recurses once per character and runs out of
// stack on a long line of digits. The fixed text is read out of the pattern
// at compile time, so the two cannot drift apart.
constexpr std::string_view readyNumber = R"((\d+)\s*$)";

struct fixedText {
    char text[64]{};
    size_t size = 0;
    bool valid = true;
    std::string_view view() const { return {text, size}; }
};

constexpr fixedText readyTextOf(std::string_view pattern) {
    fixedText out;
    if (!pattern.starts_with('^') || !pattern.ends_with(readyNumber)) return {.valid = false};
    pattern = pattern.substr(1, pattern.size() - 1 - readyNumber.size());
    constexpr std::string_view special = "\\^$.|?*+()[]{}";
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            if (++i == pattern.size() || special.find(pattern[i]) == std::string_view::npos) return {.valid = false};
            c = pattern[i];
        } else if (special.find(c) != std::string_view::npos || out.size == sizeof out.text) {
            return {.valid = false};
        }
        out.text[out.size++] = c;
    }
    return out;
}

constexpr fixedText readyText = readyTextOf(contract::readyPattern);
static_assert(readyText.valid, "the ready line is a fixed text and a number");

constexpr std::string_view updatingText = contract::updatingLine;
constexpr std::string_view startErrorPrefix = contract::startErrorPrefix;

// Two readings of a line that is already trimmed.

std::optional<long long> readyPort(std::string_view text) {
    if (!text.starts_with(readyText.view())) return std::nullopt;
    std::string_view digits = text.substr(readyText.size);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long port = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc()) return std::nullopt;
    return port;
}

std::string_view startErrorCode(std::string_view text) {
    if (!text.starts_with(startErrorPrefix)) return {};
    return text.substr(startErrorPrefix.size());
}

// "YYYY-MM-DD hh:mm:ss" of the local time, appended.
void appendStamp(std::string& out, const SYSTEMTIME& t) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.wYear, t.wMonth, t.wDay,
                   t.wHour, t.wMinute, t.wSecond);
}

// A duration as a Windows time-out, never INFINITE.
DWORD waitMillis(milliseconds d) { return static_cast<DWORD>(std::clamp<long long>(d.count(), 0, INFINITE - 1)); }

struct pipeEnds {
    uniqueHandle ours;
    uniqueHandle child;
};

// A pipe of which only the child's end can be inherited.
result<pipeEnds> makePipe(bool childReads) {
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0)) return {{}, winError()};
    pipeEnds ends{uniqueHandle(childReads ? write : read), uniqueHandle(childReads ? read : write)};
    if (!SetHandleInformation(ends.child.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return {{}, winError()};
    return {std::move(ends), {}};
}

// A process attribute list that limits inheritance to the given handles, so
// that nothing else the launcher has open (log files, another server's pipes)
// reaches the child. get() is null when the system refuses the attribute;
// the child then inherits every inheritable handle.
class inheritOnly {
public:
    explicit inheritOnly(std::span<HANDLE> handles) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size_bytes(), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            return;
        }
        list_ = list;
    }
    ~inheritOnly() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    inheritOnly(const inheritOnly&) = delete;
    inheritOnly& operator=(const inheritOnly&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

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

std::optional<long long> parseReady(std::string_view line) { return readyPort(trimSpace(line)); }

bool isUpdatingLine(std::string_view line) { return trimSpace(line) == updatingText; }

std::string parseStartError(std::string_view line) { return std::string(startErrorCode(trimSpace(line))); }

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

    HANDLE inherited[] = {input.child.get(), output.child.get(), errors.child.get()};
    inheritOnly only(inherited);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = only.get() ? sizeof si : sizeof si.StartupInfo;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = input.child.get();
    si.StartupInfo.hStdOutput = output.child.get();
    si.StartupInfo.hStdError = errors.child.get();
    si.lpAttributeList = only.get();
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (only.get() ? EXTENDED_STARTUPINFO_PRESENT : 0);

    std::wstring line = utf16(commandLine(opts.node, {opts.main, contract::listenSwitch,
                                                      sprintf(contract::listenAddress, opts.port),
                                                      contract::dataDirSwitch, opts.dataDir,
                                                      contract::launcherSwitch, opts.locationFile}));
    std::wstring folder = utf16(parentPath(parentPath(opts.main)));
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(utf16(opts.node).c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        folder.c_str(), &si.StartupInfo, &pi))
        return {nullptr, winError()};
    uniqueHandle mainThread(pi.hThread);
    // Only the child holds its ends now: its exit ends our reads.
    input.child.reset();
    output.child.reset();
    errors.child.reset();

    std::shared_ptr<serverProcess> server(new serverProcess(uniqueHandle(pi.hProcess), std::move(input.ours),
                                                            std::move(ready), std::move(exited), opts.log,
                                                            opts.onUpdating));
    try {
        server->readers_[0] = std::thread(&serverProcess::readStream, server.get(), std::move(output.ours), "out");
        server->readers_[1] = std::thread(&serverProcess::readStream, server.get(), std::move(errors.ours), "err");
        std::thread(&serverProcess::waitForEnd, server).detach();
    } catch (const std::system_error& e) {
        TerminateProcess(server->cmd_.get(), 1);
        for (auto& reader : server->readers_)
            if (reader.joinable()) reader.join();
        return {nullptr, errorf("cannot watch the server: %s", e.what())};
    }
    return {std::move(server), {}};
}

// The server log lines of one stream, written in batches of whole lines:
// at the latest before the reader waits for more output, and before it
// reports what a line said.
class serverProcess::streamLog {
public:
    streamLog(writer* out, std::string_view name) : out_(out), name_(name) {}

    // "%s %s %s\n": the local time, the stream's name, the line as read.
    void add(std::string_view line) {
        if (!out_) return;
        batch_.append(stamp()).append(1, ' ').append(name_).append(1, ' ').append(line).append(1, '\n');
        if (batch_.size() >= batchBytes) flush();
    }

    void flush() {
        if (batch_.empty()) return;
        out_->write(batch_);
        batch_.clear();
    }

private:
    static constexpr size_t batchBytes = 64 * 1024;
    static constexpr ULONGLONG tickResolution = 16; // milliseconds, at most

    // The local time is read once per second, not once per line: the stamp
    // is kept until the tick count says that the second may have ended.
    std::string_view stamp() {
        ULONGLONG tick = GetTickCount64();
        if (tick >= stampUntil_) {
            SYSTEMTIME now{};
            GetLocalTime(&now);
            stamp_.clear();
            appendStamp(stamp_, now);
            stampUntil_ = tick + 1000 - now.wMilliseconds - tickResolution;
        }
        return stamp_;
    }

    writer* out_;
    std::string_view name_;
    std::string batch_;
    std::string stamp_;
    ULONGLONG stampUntil_ = 0;
};

void serverProcess::readStream(uniqueHandle pipe, std::string_view name) {
    streamLog log(log_.get(), name);
    lineBuffer lines;
    auto onLine = [&](std::string_view line) {
        log.add(line);
        interpret(line, log);
    };
    DWORD n = 0;
    for (std::span<char> room; !(room = lines.room()).empty();) {
        log.flush();
        if (!ReadFile(pipe.get(), room.data(), static_cast<DWORD>(room.size()), &n, nullptr)) {
            lines.finish(onLine); // the end of the stream, or a read that failed
            log.flush();
            return;
        }
        lines.filled(n, onLine);
    }
    // A line too long: the rest of the stream is read and dropped, so that
    // the server never blocks on a full pipe.
    log.flush();
    std::span<char> sink = lines.discardSpace();
    while (ReadFile(pipe.get(), sink.data(), static_cast<DWORD>(sink.size()), &n, nullptr)) {
    }
}

void serverProcess::interpret(std::string_view line, streamLog& log) {
    std::string_view text = trimSpace(line);
    if (std::optional<long long> port = readyPort(text)) {
        {
            std::lock_guard lock(mu_);
            port_ = *port;
        }
        log.flush();
        SetEvent(ready_.get());
        return;
    }
    if (text == updatingText) {
        {
            std::lock_guard lock(mu_);
            updating_ = true;
        }
        log.flush();
        if (onUpdating_) onUpdating_();
        return;
    }
    std::string_view code = startErrorCode(text);
    std::lock_guard lock(mu_);
    if (!code.empty()) {
        errorCode_.assign(code);
        return;
    }
    tail_[tailNext_].assign(line);
    tailNext_ = (tailNext_ + 1) % tail_.size();
    tailCount_ = std::min(tailCount_ + 1, tail_.size());
}

void serverProcess::waitForEnd() {
    for (auto& reader : readers_) reader.join();
    long long code = -1;
    DWORD status = 0;
    if (WaitForSingleObject(cmd_.get(), INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(cmd_.get(), &status))
        code = status;
    {
        std::lock_guard lock(mu_);
        exitCode_ = code;
    }
    if (log_) {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        std::string stamp;
        appendStamp(stamp, now);
        log_->write(sprintf("%s server ended with code %d\n", stamp, code));
        log_.reset(); // the log of this start is complete
    }
    SetEvent(exited_.get());
}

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
