// One benchmark run of the launcher against plain baselines, printed as
// plain text tables on standard output (progress goes to standard error):
//  1. the server's output pipeline (lines read, interpreted and logged)
//     against a drain of the same server's pipes that appends what it reads
//     to a file, as the launcher must write it to server.log;
//  2. this process's memory while the server writes 1 MiB lines, for two
//     amounts, against its idle figures;
//  3. the time from launchServer to the ready signal against the server's
//     own time from its process start to its ready line;
//  4. Kalnora.exe's start-up and memory against a minimal Win32 program that
//     shows one task dialog, as the launcher's first window is one;
//  5. Kalnora.exe with its embedded web view, from its start to the first
//     application page, against Chromium started alone through the same
//     WebView2 runtime plus the server started alone, with the launcher's own
//     steps on the way (its start-up timeline); and its own memory with the
//     web view against browser mode.
// The named figures go to a JSON file as well, for runs to be compared.
//
// Usage: benchmark.exe [installation folder [figures file]]; without it, the "install"
// folder beside this program's folder. minimal.exe lies beside this program.
// The web view needs a WebView2 runtime in the prefix (tests/webview2's,
// installed per machine). benchmark.exe --webview-host ADDRESS FOLDER is the
// plain web view host that the benchmark starts as a baseline.
#include "browser_driver.h"
#include "dialog_driver.h"
#include "files.h"
#include "minimal.h"
#include "process_figures.h"
#include "step_watch.h"

#include "contract.h"
#include "embedding.h"
#include "instance.h"
#include "line_reader.h"
#include "logs.h"
#include "paths.h"
#include "server.h"
#include "webview.h"
#include "webview_loader.h"
#include "win32.h"

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kalnora::bench {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr double mebibyte = 1024.0 * 1024.0;
constexpr auto serverLimit = 120s;  // for a ready line, also after a long flood
constexpr auto stopGrace = 15s;     // as the launcher's own shutdown gives the server
constexpr auto startLimit = 60s;    // for a program's first window or page
constexpr DWORD pollMs = 10;        // windows and processes of others give no signal
constexpr DWORD settleMs = 250;     // after a first window, before its memory is read
constexpr int removeTries = 40;     // a scratch folder's removal, 250 ms apart
constexpr DWORD removeWaitMs = 250;

constexpr int floodRuns = 7;
constexpr const char* floodMiB = "100";
constexpr int longLineBytes = 1'048'000;
constexpr int longLineMiB[] = {64, 256};
// The sampled peak moves by about 5 MiB between runs of the same amount; a
// memory that grew with the amount would add about 190 MiB.
constexpr double growthToleranceMiB = 8;
constexpr int readyRuns = 5;
constexpr int startRuns = 3;

// The figures by name, for the JSON file.
nlohmann::json recorded = nlohmann::json::object();

// The stand-in's line right after its ready line, on standard error:
// "standin: ready after <ms> ms since process start".
constexpr std::string_view standinReadyText = "standin: ready after ";

// Each step of the run is printed as it begins, and one that runs past
// stepLimit ends the run naming it. A step is one run of one path: its own
// waits are limited too, and add up to less than that under a heavy load.
constexpr auto stepLimit = std::chrono::seconds(300);
testing::stepWatch* steps = nullptr;

void progress(std::string line) { steps->begin(std::move(line), stepLimit); }

// Each goal, the figure it is judged on, that figure, and whether it was met:
// the report's last section.
struct goal {
    std::string name, judgedOn, figure;
    bool met = false;
};
std::vector<goal> goals;

void judge(std::string name, std::string judgedOn, std::string figure, bool met) {
    recorded["goals"].push_back({{"goal", name}, {"judgedOn", judgedOn}, {"figure", figure}, {"met", met}});
    goals.push_back({std::move(name), std::move(judgedOn), std::move(figure), met});
}

double millisBetween(steady::time_point from, steady::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// One figure of several runs, its median and its least value.
template <class Run, class Figure>
std::vector<double> figuresOf(const std::vector<Run>& runs, Figure figure) {
    std::vector<double> values;
    for (const Run& r : runs) values.push_back(figure(r));
    return values;
}
template <class Run, class Figure>
double medianOf(const std::vector<Run>& runs, Figure figure) { return median(figuresOf(runs, figure)); }
template <class Run, class Figure>
double minimumOf(const std::vector<Run>& runs, Figure figure) { return minimum(figuresOf(runs, figure)); }

std::string number(double value, int decimals = 1) { return fmt::format("{:.{}f}", value, decimals); }
std::string signedNumber(double value) { return fmt::format("{:+.1f}", value); }
std::string goalMet(bool met) { return met ? "met" : "NOT met"; }

// A plain text table: the first column left-aligned, the others right-aligned.
class table {
public:
    explicit table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

    std::string render() const {
        std::vector<size_t> widths;
        for (const auto& row : rows_)
            for (size_t i = 0; i < row.size(); ++i) {
                if (widths.size() <= i) widths.push_back(0);
                widths[i] = std::max(widths[i], row[i].size());
            }
        std::string out;
        for (const auto& row : rows_) {
            std::string line = "   ";
            for (size_t i = 0; i < row.size(); ++i)
                line += i == 0 ? fmt::format("{:<{}}", row[i], widths[i]) : fmt::format("  {:>{}}", row[i], widths[i]);
            line.erase(line.find_last_not_of(' ') + 1); // empty cells at the end
            out += line + "\n";
        }
        return out;
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

// A fresh folder under the temporary folder, removed with everything in it.
class scratchFolder {
public:
    scratchFolder() {
        static int counter = 0;
        wchar_t base[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, base);
        path_ = joinPath(utf8(base), sprintf("kalnora-bench-%d-%d-%d", GetCurrentProcessId(), ++counter,
                                             GetTickCount64()));
        // Every measurement works in it: without it there is nothing to measure.
        if (error err = createFolders(path_)) {
            std::fputs(fmt::format("benchmark: {}\n", err.message()).c_str(), stderr);
            std::exit(1);
        }
    }
    ~scratchFolder() {
        // A browser whose web view process has ended is stopped a moment
        // later and may write into its profile until then. The Windows calls
        // of removeFolder, not std::filesystem: under Wine its remove_all
        // never returns on the links a browser profile holds (SingletonSocket,
        // a link to a Unix socket), which once held a run for good.
        for (int tries = 1; testing::removeFolder(path_), testing::exists(path_) && tries < removeTries; ++tries)
            Sleep(removeWaitMs);
    }
    scratchFolder(const scratchFolder&) = delete;
    scratchFolder& operator=(const scratchFolder&) = delete;

    std::string operator/(std::string_view name) const { return joinPath(path_, name); }

private:
    std::string path_;
};

// An environment variable of this process, and so of the servers it starts,
// set for a while and then put back as it was.
class scopedVariable {
public:
    scopedVariable(std::string name, std::string_view value) : name_(std::move(name)) {
        std::wstring wide = utf16(name_);
        if (DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0)) {
            std::wstring old(size, L'\0');
            old.resize(GetEnvironmentVariableW(wide.c_str(), old.data(), size));
            old_ = utf8(old);
        }
        SetEnvironmentVariableW(wide.c_str(), utf16(value).c_str());
    }
    ~scopedVariable() { SetEnvironmentVariableW(utf16(name_).c_str(), old_ ? utf16(*old_).c_str() : nullptr); }
    scopedVariable(const scopedVariable&) = delete;
    scopedVariable& operator=(const scopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// ---- Memory ----

// Wine 8 leaves PrivateUsage at 0; its PagefileUsage, the same commit
// charge as PrivateUsage on Windows, is the process's resident anonymous
// memory there, and PeakPagefileUsage is only the current figure.
// PeakWorkingSetSize is the high-water mark of resident memory.
struct memoryFigures {
    double privateMiB = 0;        // PrivateUsage, or PagefileUsage where that is 0
    double workingSetMiB = 0;     // WorkingSetSize
    double peakWorkingSetMiB = 0; // PeakWorkingSetSize
};

result<memoryFigures> memoryOf(HANDLE process) {
    PROCESS_MEMORY_COUNTERS_EX c{};
    c.cb = sizeof c;
    if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c))
        return {{}, errorf("cannot read the memory figures: %w", winError())};
    SIZE_T privateBytes = c.PrivateUsage ? c.PrivateUsage : c.PagefileUsage;
    return {{privateBytes / mebibyte, c.WorkingSetSize / mebibyte, c.PeakWorkingSetSize / mebibyte}, {}};
}

// Committed pages of a process by kind, as VirtualQueryEx sees its address
// space: what it allocated itself, and its program and DLL images.
struct committedMemory {
    double privateMiB = 0;
    double imageMiB = 0;
};

committedMemory committedOf(HANDLE process) {
    committedMemory out;
    MEMORY_BASIC_INFORMATION region{};
    for (const char* at = nullptr; VirtualQueryEx(process, at, &region, sizeof region);) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) out.privateMiB += region.RegionSize / mebibyte;
        if (region.State == MEM_COMMIT && region.Type == MEM_IMAGE) out.imageMiB += region.RegionSize / mebibyte;
        const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break; // the top of the address space: never start over from 0
        at = next;
    }
    return out;
}

// The highest figures of this process, sampled every 10 ms on a thread of
// its own from construction to stop(): Wine keeps no peak of private bytes.
class memorySampler {
public:
    memorySampler() : thread_([this] { sample(); }) {}
    ~memorySampler() { stop(); }
    memorySampler(const memorySampler&) = delete;
    memorySampler& operator=(const memorySampler&) = delete;

    memoryFigures stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    void sample() {
        for (bool last = false; !last; Sleep(pollMs)) {
            last = done_;
            memoryFigures now = memoryOf(GetCurrentProcess()).value;
            peak_.privateMiB = std::max(peak_.privateMiB, now.privateMiB);
            peak_.workingSetMiB = std::max(peak_.workingSetMiB, now.workingSetMiB);
            peak_.peakWorkingSetMiB = std::max(peak_.peakWorkingSetMiB, now.peakWorkingSetMiB);
        }
    }

    std::atomic<bool> done_{false};
    memoryFigures peak_; // written by the thread until it is joined
    std::thread thread_;
};

// ---- Servers ----

struct installation {
    std::string folder;
    std::string launcher() const { return joinPath(folder, "Kalnora.exe"); }
    std::string node() const { return joinPath(folder, "runtime\\node.exe"); }
    std::string script() const { return joinPath(folder, "app\\dist\\main.js"); }
};

// A server start with its data folder and location file in a scratch folder.
result<serverOptions> serverIn(const installation& install, const scratchFolder& scratch,
                               std::shared_ptr<writer> log) {
    auto [port, err] = freePort();
    if (err) return {{}, err};
    serverOptions opts;
    opts.node = install.node();
    opts.main = install.script();
    opts.dataDir = scratch / "data";
    opts.locationFile = scratch / locationFileName;
    opts.port = port;
    opts.log = std::move(log);
    if (error e = createFolders(opts.dataDir)) return {{}, e};
    return {std::move(opts), {}};
}

steady::rep ticksNow() { return steady::now().time_since_epoch().count(); }
steady::time_point fromTicks(steady::rep ticks) { return steady::time_point(steady::duration(ticks)); }

// The server log, with two moments noted as the readers write: the first
// batch of standard-output lines, and the stand-in's line after its ready
// line. A reader's write holds lines of its own stream only, whose name
// follows the first line's time stamp; only standard error's are searched,
// as the drain searches only standard error: the flood is not read twice.
class timedLog final : public writer {
public:
    explicit timedLog(std::shared_ptr<writer> file) : file_(std::move(file)) {}

    error write(std::string_view bytes) override {
        steady::rep now = ticksNow();
        constexpr size_t stampBytes = 19; // "YYYY-MM-DD hh:mm:ss"
        std::string_view stream = bytes.substr(std::min(bytes.size(), stampBytes), 5);
        if (!firstOutput_.load() && stream == " out ") firstOutput_ = now;
        if (!readyNoted_.load() && stream == " err " && bytes.find(standinReadyText) != std::string_view::npos)
            readyNoted_ = now;
        return file_->write(bytes);
    }

    std::optional<double> floodMillis() const {
        if (!firstOutput_.load() || !readyNoted_.load()) return std::nullopt;
        return millisBetween(fromTicks(firstOutput_), fromTicks(readyNoted_));
    }

private:
    std::shared_ptr<writer> file_;
    std::atomic<steady::rep> firstOutput_{0};
    std::atomic<steady::rep> readyNoted_{0};
};

// ---- 1. Output pipeline ----

// One flood of output: from its first bytes to the stand-in's line after
// its ready line.
struct floodRun {
    double millis = 0;
    unsigned long long bytes = 0; // standard output read; only the drain counts it
    double cpuMillis = 0;         // this process's processor time over the whole run, start and stop included
};

// This process's processor time so far, user and kernel: on a loaded
// machine a steadier figure of the work done than the time on the clock.
double processorMillis() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](FILETIME t) { return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return (ticks(kernel) + ticks(user)) / 10'000.0;
}

result<floodRun> floodThroughLauncher(const installation& install) {
    double cpuBefore = processorMillis();
    scratchFolder scratch;
    auto log = std::make_shared<timedLog>(rotatingLog(scratch / "server.log"));
    auto [opts, err] = serverIn(install, scratch, log);
    if (err) return {{}, err};
    auto [server, launchErr] = launchServer(opts);
    if (launchErr) return {{}, launchErr};
    bool ready = server->waitReady(serverLimit, serverLimit);
    server->stop(stopGrace);
    if (!ready) return {{}, errorf("the server did not get ready (exit code %d)", server->result().exitCode)};
    std::optional<double> millis = log->floodMillis();
    if (!millis) return {{}, error("the server log missed the flood or the line after the ready line")};
    return {{*millis, 0, processorMillis() - cpuBefore}, {}};
}

// Reads a pipe to its end on a thread of its own; every read is handed over.
class pipeReader {
public:
    pipeReader(uniqueHandle pipe, std::function<void(std::string_view)> onRead)
        : pipe_(std::move(pipe)), thread_([this, onRead = std::move(onRead)] {
              std::vector<char> buffer(lineBuffer::initialBytes);
              DWORD n = 0;
              while (ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
                  onRead(std::string_view(buffer.data(), n));
          }) {}
    ~pipeReader() { thread_.join(); }
    pipeReader(const pipeReader&) = delete;
    pipeReader& operator=(const pipeReader&) = delete;

private:
    uniqueHandle pipe_;
    std::thread thread_;
};

// The server started as launchServer starts it, without any of its reading:
// its output pipes are ours to read, and `seen` is for a reader to set when
// it has found what the measurement waits for.
struct directServer {
    pipeEnds input, output, errors;
    uniqueHandle process;
    uniqueHandle seen;

    // Waits for `seen` or the server's end, then ends its input, which stops it.
    void waitThenStop() {
        const HANDLE signals[] = {seen.get(), process.get()};
        WaitForMultipleObjects(2, signals, FALSE, static_cast<DWORD>(std::chrono::milliseconds(serverLimit).count()));
        input.ours.reset();
        if (WaitForSingleObject(process.get(), static_cast<DWORD>(std::chrono::milliseconds(stopGrace).count())) !=
            WAIT_OBJECT_0)
            TerminateProcess(process.get(), 1);
    }
};

result<std::unique_ptr<directServer>> startDirectServer(const serverOptions& opts) {
    auto server = std::make_unique<directServer>();
    for (auto [ends, childReads] : {std::pair{&server->input, true}, {&server->output, false}, {&server->errors, false}}) {
        auto [pipe, err] = makePipe(childReads);
        if (err) return {nullptr, err};
        *ends = std::move(pipe);
    }
    server->seen.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!server->seen) return {nullptr, winError()};
    auto [process, err] = startHidden(opts.node,
                                      {opts.main, contract::listenSwitch, sprintf(contract::listenAddress, opts.port),
                                       contract::dataDirSwitch, opts.dataDir, contract::launcherSwitch,
                                       opts.locationFile},
                                      parentPath(parentPath(opts.main)),
                                      {server->input.child.get(), server->output.child.get(), server->errors.child.get()});
    if (err) return {nullptr, errorf("cannot start the server: %w", err)};
    server->process = std::move(process);
    server->input.child.reset();
    server->output.child.reset();
    server->errors.child.reset();
    return {std::move(server), {}};
}

// The same server started directly, as launchServer starts it, with its
// standard output read and appended to a file as it comes, the least the
// launcher must do with it; only standard error, a few lines, is searched
// for the line after the ready line.
result<floodRun> floodThroughDrain(const installation& install) {
    double cpuBefore = processorMillis();
    scratchFolder scratch;
    auto [opts, err] = serverIn(install, scratch, nullptr);
    if (err) return {{}, err};
    auto [server, startErr] = startDirectServer(opts);
    if (startErr) return {{}, startErr};

    uniqueHandle file(CreateFileW(utf16(scratch / "drain.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {{}, errorf("cannot open the drain's file: %w", winError())};
    unsigned long long bytes = 0;
    steady::time_point firstOutput, readyAt;
    {
        pipeReader drain(std::move(server->output.ours), [&](std::string_view read) {
            if (bytes == 0) firstOutput = steady::now();
            bytes += read.size();
            DWORD written = 0;
            WriteFile(file.get(), read.data(), static_cast<DWORD>(read.size()), &written, nullptr);
        });
        std::string errorText;
        pipeReader errorLines(std::move(server->errors.ours), [&](std::string_view read) {
            errorText += read;
            if (readyAt == steady::time_point() && errorText.find(standinReadyText) != std::string::npos) {
                readyAt = steady::now();
                SetEvent(server->seen.get());
            }
        });
        server->waitThenStop();
    } // both pipes read to their end
    if (readyAt == steady::time_point() || bytes == 0)
        return {{}, error("the drained server did not write its flood and the line after its ready line")};
    return {{millisBetween(firstOutput, readyAt), bytes, processorMillis() - cpuBefore}, {}};
}

result<std::string> throughputSection(const installation& install) {
    scopedVariable flood("STANDIN_FLOOD_MB", floodMiB);
    std::vector<double> launcherMillis, drainMillis, ratios, launcherCpu, drainCpu;
    unsigned long long bytes = 0;
    // The two paths run in pairs, one right after the other, so that a
    // change in the machine's load touches both figures of a pair.
    for (int run = 1; run <= floodRuns; ++run) {
        progress(sprintf("output pipeline, run %d of %d: the launcher's readers", run, floodRuns));
        auto [viaLauncher, err] = floodThroughLauncher(install);
        if (err) return {{}, errorf("launcher flood: %w", err)};
        progress(sprintf("output pipeline, run %d of %d: the drain", run, floodRuns));
        auto [drained, drainErr] = floodThroughDrain(install);
        if (drainErr) return {{}, errorf("drained flood: %w", drainErr)};
        launcherMillis.push_back(viaLauncher.millis);
        drainMillis.push_back(drained.millis);
        launcherCpu.push_back(viaLauncher.cpuMillis);
        drainCpu.push_back(drained.cpuMillis);
        ratios.push_back(drained.millis / viaLauncher.millis);
        bytes = drained.bytes;
    }
    auto megabytesPerSecond = [&](double millis) { return bytes / 1e6 / (millis / 1000); };
    double ratio = median(ratios);
    recorded["pipelineRatio"] = std::round(ratio * 100) / 100;
    judge("output pipeline at least 0.9 of the drain", sprintf("the median of the %d paired runs' ratios, drain ms /"
          " launcher ms (section 1)", floodRuns), number(ratio, 2), ratio >= 0.9);
    std::string eachRatio;
    for (double r : ratios) eachRatio += (eachRatio.empty() ? "" : ", ") + number(r, 2);

    recorded["pipelineCpuRatio"] = std::round(median(drainCpu) / median(launcherCpu) * 100) / 100;
    table t({"path", "MB/s", "best MB/s", "median ms", "median CPU ms"});
    auto row = [&](std::string label, const std::vector<double>& millis, const std::vector<double>& cpu) {
        t.add({std::move(label), number(megabytesPerSecond(median(millis))),
               number(megabytesPerSecond(minimum(millis))), number(median(millis), 0), number(median(cpu), 0)});
    };
    row("launcher: launchServer, lines read, interpreted, logged", launcherMillis, launcherCpu);
    row("baseline: CreateProcessW, pipes drained and appended to a file", drainMillis, drainCpu);
    return {fmt::format("1. Server output pipeline: {:.1f} MB of 100-byte lines on standard output\n"
                        "   (MB = 10^6 bytes; from the first output to the line after the ready line;"
                        " median of {} runs each;\n"
                        "   CPU: this process's processor time over each whole run, its server's start and stop"
                        " included, steadier than the clock under load)\n{}"
                        "   ratio launcher / baseline: {:.2f}, the median of the paired runs' {} (goal >= 0.9: {});"
                        " of the best runs: {:.2f}\n",
                        bytes / 1e6, floodRuns, t.render(), ratio, eachRatio, goalMet(ratio >= 0.9),
                        minimum(drainMillis) / minimum(launcherMillis)),
            {}};
}

// ---- 2. Memory under long lines ----

struct memoryRun {
    memoryFigures idle;    // before the start
    memoryFigures sampled; // the highest figures while the server ran
    memoryFigures after;   // once it has ended
};

result<memoryRun> memoryUnderLongLines(const installation& install, int mib) {
    scopedVariable flood("STANDIN_FLOOD_MB", std::to_string(mib));
    scopedVariable lineBytes("STANDIN_FLOOD_LINE_BYTES", std::to_string(longLineBytes));
    scratchFolder scratch;
    auto [opts, err] = serverIn(install, scratch, rotatingLog(scratch / "server.log"));
    if (err) return {{}, err};
    memoryRun run;
    auto [idle, idleErr] = memoryOf(GetCurrentProcess());
    if (idleErr) return {{}, idleErr};
    run.idle = idle;
    memorySampler sampler;
    auto [server, launchErr] = launchServer(opts);
    if (launchErr) return {{}, launchErr};
    bool ready = server->waitReady(serverLimit, serverLimit);
    server->stop(stopGrace);
    run.sampled = sampler.stop();
    if (!ready) return {{}, errorf("the server did not get ready (exit code %d)", server->result().exitCode)};
    run.after = memoryOf(GetCurrentProcess()).value;
    return {run, {}};
}

result<std::string> memorySection(const installation& install) {
    table t({"written", "peak private", "peak working set", "PeakWorkingSetSize", "private after, server kept"});
    std::vector<double> peaks;
    memoryFigures idle;
    for (int mib : longLineMiB) {
        progress(sprintf("memory, %d MiB in 1 MiB lines", mib));
        auto [run, err] = memoryUnderLongLines(install, mib);
        if (err) return {{}, errorf("%d MiB of long lines: %w", mib, err)};
        if (peaks.empty()) idle = run.idle;
        peaks.push_back(run.sampled.privateMiB - run.idle.privateMiB);
        t.add({sprintf("%d MiB", mib), signedNumber(run.sampled.privateMiB - run.idle.privateMiB),
               signedNumber(run.sampled.workingSetMiB - run.idle.workingSetMiB),
               fmt::format("{:.1f} -> {:.1f}", run.idle.peakWorkingSetMiB, run.after.peakWorkingSetMiB),
               signedNumber(run.after.privateMiB - run.idle.privateMiB)});
    }
    double growth = peaks.back() - peaks.front();
    judge(fmt::format("memory under long lines does not grow with the amount (within {:.0f} MiB)", growthToleranceMiB),
          fmt::format("peak private above idle, {} MiB written minus {} MiB (section 2)", longLineMiB[1], longLineMiB[0]),
          signedNumber(growth) + " MiB", growth <= growthToleranceMiB);
    return {fmt::format("2. Memory of this process while the server writes lines of {} bytes\n"
                        "   (MiB above idle: private {:.1f} MiB, working set {:.1f} MiB; peaks sampled every {} ms;"
                        " PeakWorkingSetSize before -> after)\n{}"
                        "   peak private, {} MiB against {} MiB written: {} MiB"
                        " (goal: no growth with the amount, within {:.0f} MiB: {})\n",
                        longLineBytes, idle.privateMiB, idle.workingSetMiB, pollMs, t.render(), longLineMiB[1],
                        longLineMiB[0], signedNumber(growth), growthToleranceMiB,
                        goalMet(growth <= growthToleranceMiB)),
            {}};
}

// ---- 3. Time to ready ----

struct readyRun {
    double launcherMillis = 0; // launchServer to waitReady returning
    double serverMillis = 0;   // the stand-in's own: its process start to its ready line
};

// The stand-in's own start-up time from its line after the ready line.
std::optional<double> standinReadyMillis(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        size_t at = line.find(standinReadyText);
        if (at == std::string::npos) continue;
        const char* digits = line.data() + at + standinReadyText.size();
        long long millis = 0;
        if (std::from_chars(digits, line.data() + line.size(), millis).ec == std::errc()) return double(millis);
    }
    return std::nullopt;
}

result<readyRun> timeToReady(const installation& install) {
    scratchFolder scratch;
    auto [opts, err] = serverIn(install, scratch, rotatingLog(scratch / "server.log"));
    if (err) return {{}, err};
    steady::time_point start = steady::now();
    auto [server, launchErr] = launchServer(opts);
    if (launchErr) return {{}, launchErr};
    bool ready = server->waitReady(serverLimit, serverLimit);
    double launcherMillis = millisBetween(start, steady::now());
    // After the stop every line is read, the one after the ready line too.
    server->stop(stopGrace);
    if (!ready) return {{}, errorf("the server did not get ready (exit code %d)", server->result().exitCode)};
    std::optional<double> own = standinReadyMillis(server->result().tail);
    if (!own) return {{}, error("the server did not write its own start-up time")};
    return {{launcherMillis, *own}, {}};
}

// Baseline: the server started directly, its standard output searched for
// the ready line with nothing else done; milliseconds from the start.
result<double> timeToReadyDirectly(const installation& install) {
    scratchFolder scratch;
    auto [opts, err] = serverIn(install, scratch, nullptr);
    if (err) return {{}, err};
    steady::time_point start = steady::now(), readyAt;
    auto [server, startErr] = startDirectServer(opts);
    if (startErr) return {{}, startErr};
    {
        std::string text;
        pipeReader lines(std::move(server->output.ours), [&](std::string_view read) {
            text += read;
            if (readyAt == steady::time_point() && text.find("Budget foundation: ") != std::string::npos) {
                readyAt = steady::now();
                SetEvent(server->seen.get());
            }
        });
        pipeReader drain(std::move(server->errors.ours), [](std::string_view) {});
        server->waitThenStop();
    }
    if (readyAt == steady::time_point()) return {{}, error("the directly started server wrote no ready line")};
    return {millisBetween(start, readyAt), {}};
}

result<std::string> readySection(const installation& install) {
    std::vector<double> launcher, server, difference, direct;
    for (int run = 1; run <= readyRuns; ++run) {
        progress(sprintf("time to ready, run %d of %d", run, readyRuns));
        auto [r, err] = timeToReady(install);
        if (err) return {{}, errorf("time to ready: %w", err)};
        launcher.push_back(r.launcherMillis);
        server.push_back(r.serverMillis);
        difference.push_back(r.launcherMillis - r.serverMillis);
        auto [plain, plainErr] = timeToReadyDirectly(install);
        if (plainErr) return {{}, errorf("time to ready, started directly: %w", plainErr)};
        direct.push_back(plain);
    }
    table t({"ms", "median", "min"});
    t.add({"launchServer to waitReady returning", number(median(launcher), 0), number(minimum(launcher), 0)});
    t.add({"baseline: CreateProcessW to the ready line read", number(median(direct), 0), number(minimum(direct), 0)});
    t.add({"stand-in's own: process start to ready line", number(median(server), 0), number(minimum(server), 0)});
    t.add({"launcher minus the stand-in's own", number(median(difference), 0), number(minimum(difference), 0)});
    return {fmt::format("3. Time from launchServer to the ready signal ({} runs, server log on)\n{}", readyRuns,
                        t.render()),
            {}};
}

// ---- 4. Launcher start-up against a minimal program ----

// A started program, terminated if it still runs when this ends.
struct program {
    uniqueHandle process;
    DWORD id = 0;

    program() = default;
    program(program&&) = default;
    ~program() {
        if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 5000);
        }
    }
    bool ended(DWORD waitMs) const { return WaitForSingleObject(process.get(), waitMs) == WAIT_OBJECT_0; }
    long long exitCode() const {
        DWORD code = 0;
        return GetExitCodeProcess(process.get(), &code) ? code : -1;
    }
};

result<program> startProgram(const std::string& path, const std::vector<std::string>& args) {
    std::wstring line = utf16(commandLine(path, args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(utf16(path).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return {{}, errorf("cannot start %s: %w", path, winError())};
    uniqueHandle mainThread(pi.hThread);
    program p;
    p.process.reset(pi.hProcess);
    p.id = pi.dwProcessId;
    return {std::move(p), {}};
}

// System time in 100-nanosecond units, the unit of process creation times.
long long fileTimeTicks(FILETIME t) { return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

long long systemTicks() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return fileTimeTicks(now);
}

double ticksToMillis(long long ticks) { return ticks / 10'000.0; }

// The creation time of the node.exe that a process started; none before it has.
std::optional<long long> serverCreation(DWORD parentId) {
    for (DWORD server : testing::runningChildrenOf(parentId, L"node.exe")) {
        uniqueHandle child(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server));
        FILETIME created{}, exited{}, kernel{}, user{};
        if (child && GetProcessTimes(child.get(), &created, &exited, &kernel, &user)) return fileTimeTicks(created);
    }
    return std::nullopt;
}

// The minimal program's task dialog, once it is shown.
HWND minimalDialog(DWORD processId) { return testing::findDialog(0ms, processId, minimalDialogTitle); }

struct startRun {
    double serverMillis = 0; // to the creation of the server process (the launcher only)
    double windowMillis = 0; // to the first visible window: the launcher's dialog, the minimal window
    memoryFigures memory;    // once that window is up
    committedMemory committed;
};

// The figures of a program whose first window (or page) is up, after it settled.
error readMemory(const program& p, memoryFigures& figures, committedMemory& committed) {
    Sleep(settleMs);
    auto [memory, err] = memoryOf(p.process.get());
    if (err) return err;
    figures = memory;
    committed = committedOf(p.process.get());
    return {};
}

// Polls every 10 ms until `done` is true; an error when the program ends
// or time runs out first. `awaited` names what it should show.
error pollProgram(const program& p, std::string_view name, const std::function<bool()>& done,
                  std::string_view awaited = "window") {
    steady::time_point deadline = steady::now() + startLimit;
    while (!done()) {
        // A program may end right after what is awaited (the web view host does): one last look.
        if (p.ended(pollMs)) {
            if (done()) break;
            return errorf("%s ended with code %d before its %s", name, p.exitCode(), awaited);
        }
        if (steady::now() > deadline) return errorf("%s showed no %s within %d s", name, awaited, startLimit.count());
    }
    return {};
}

result<startRun> startLauncher(const installation& install) {
    scratchFolder scratch;
    std::string home = scratch / "home";
    long long start = systemTicks();
    auto [launcher, err] = startProgram(install.launcher(), {"--browser", "--home", home});
    if (err) return {{}, err};
    startRun run;
    std::optional<long long> serverCreated;
    HWND dialog = nullptr;
    // The server is looked for only once the dialog is up: its creation time
    // does not depend on when it is read, and a process list taken every few
    // milliseconds would load the machine (and Wine's server) under the start.
    error waited = pollProgram(launcher, "Kalnora.exe", [&] {
        if (!dialog && (dialog = testing::findDialog(0ms, launcher.id)))
            run.windowMillis = ticksToMillis(systemTicks() - start);
        if (dialog && !serverCreated) serverCreated = serverCreation(launcher.id);
        return serverCreated && dialog;
    });
    if (waited) return {{}, waited};
    run.serverMillis = ticksToMillis(*serverCreated - start);
    if (error e = readMemory(launcher, run.memory, run.committed)) return {{}, e};
    if (!quitInstance(instanceKey(home), stopGrace + 15s)) return {{}, error("Kalnora.exe did not quit when asked")};
    return {run, {}};
}

result<startRun> startMinimal(const std::string& minimalPath) {
    long long start = systemTicks();
    auto [minimal, err] = startProgram(minimalPath, {});
    if (err) return {{}, err};
    startRun run;
    HWND window = nullptr;
    error waited = pollProgram(minimal, "minimal.exe", [&] { return (window = minimalDialog(minimal.id)) != nullptr; });
    if (waited) return {{}, waited};
    run.windowMillis = ticksToMillis(systemTicks() - start);
    if (error e = readMemory(minimal, run.memory, run.committed)) return {{}, e};
    testing::dismissDialog(window);
    if (!minimal.ended(10'000)) return {{}, error("minimal.exe did not end when its dialog closed")};
    return {run, {}};
}

// How long CreateProcessW itself takes for the server's runtime: under Wine
// it returns only once the new process has loaded, so no launcher can have
// its server created sooner after its own start than this.
result<double> nodeCreation(const installation& install) {
    steady::time_point before = steady::now();
    auto [node, err] = startProgram(install.node(), {"-e", "0"});
    double millis = millisBetween(before, steady::now());
    if (err) return {0, err};
    if (!node.ended(30'000)) return {0, error("node.exe -e 0 did not end")};
    return {millis, {}};
}

struct startupFigures {
    std::string text;
    std::vector<startRun> browserMode; // the launcher's runs
};

result<startupFigures> startupSection(const installation& install, const std::string& minimalPath) {
    std::vector<startRun> launcher, minimal;
    std::vector<double> nodeCreations;
    for (int run = 1; run <= startRuns; ++run) {
        progress(sprintf("start-up, run %d of %d: Kalnora.exe --browser", run, startRuns));
        auto [l, err] = startLauncher(install);
        if (err) return {{}, errorf("Kalnora.exe: %w", err)};
        progress(sprintf("start-up, run %d of %d: minimal.exe and node.exe", run, startRuns));
        auto [m, minimalErr] = startMinimal(minimalPath);
        if (minimalErr) return {{}, errorf("minimal.exe: %w", minimalErr)};
        auto [node, nodeErr] = nodeCreation(install);
        if (nodeErr) return {{}, errorf("node.exe: %w", nodeErr)};
        launcher.push_back(l);
        minimal.push_back(m);
        nodeCreations.push_back(node);
    }
    table t({"median of runs", "Kalnora.exe --browser", "minimal.exe", "ratio", "goal"});
    t.add({"CreateProcessW to server process created (ms)",
           number(medianOf(launcher, [](const startRun& r) { return r.serverMillis; }), 0), "-", "", ""});
    t.add({"CreateProcessW of node.exe alone, the call itself (ms)", number(median(nodeCreations), 0), "-", "", ""});
    // A figure of both programs side by side; `goal`, when not 0, is the ratio it should stay within.
    auto compare = [&](std::string label, double (*figure)(const startRun&), int decimals, double goal) {
        double ours = medianOf(launcher, figure), theirs = medianOf(minimal, figure);
        if (goal)
            judge(fmt::format("{} within {}x the minimal program's", label, goal),
                  sprintf("the medians of %d runs each, Kalnora.exe --browser / minimal.exe, after the first window"
                          " (section 4)", startRuns),
                  number(ours / theirs, 2) + "x", ours <= goal * theirs);
        t.add({std::move(label), number(ours, decimals), number(theirs, decimals), number(ours / theirs, 2),
               goal ? fmt::format("<= {}: {}", goal, goalMet(ours <= goal * theirs)) : ""});
    };
    auto ratioOf = [&](double (*figure)(const startRun&)) {
        return std::round(medianOf(launcher, figure) / medianOf(minimal, figure) * 100) / 100;
    };
    recorded["minimalFirstWindowMs"] = std::round(medianOf(minimal, [](const startRun& r) { return r.windowMillis; }));
    recorded["browserModeServerCreatedMs"] =
        std::round(medianOf(launcher, [](const startRun& r) { return r.serverMillis; }));
    recorded["nodeCreateProcessMs"] = std::round(median(nodeCreations));
    recorded["privateRatio"] = ratioOf([](const startRun& r) { return r.memory.privateMiB; });
    recorded["peakWorkingSetRatio"] = ratioOf([](const startRun& r) { return r.memory.peakWorkingSetMiB; });
    compare("CreateProcessW to first window (ms)", [](const startRun& r) { return r.windowMillis; }, 0, 0);
    compare("PeakWorkingSetSize (MiB)", [](const startRun& r) { return r.memory.peakWorkingSetMiB; }, 1, 1.5);
    compare("PrivateUsage (MiB)", [](const startRun& r) { return r.memory.privateMiB; }, 1, 2);
    compare("committed private pages (MiB)", [](const startRun& r) { return r.committed.privateMiB; }, 1, 0);
    compare("committed image pages: program, DLLs (MiB)", [](const startRun& r) { return r.committed.imageMiB; }, 1,
            0);
    return {{fmt::format("4. Launcher start-up and memory against a minimal Win32 program that shows one task dialog"
                         " ({} runs each)\n"
                         "   (the launcher's first window is its running-in-the-browser dialog, shown once the"
                         " server is ready and the browser was asked to open;\n"
                         "   memory read {} ms after the first window; under Wine PrivateUsage is PagefileUsage, the"
                         " resident anonymous memory;\n"
                         "   committed pages as VirtualQueryEx counts them)\n{}",
                         startRuns, settleMs, t.render()),
             std::move(launcher)},
            {}};
}

std::string ownPath() {
    std::wstring path(32'768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return utf8(path);
}

int fail(const error& err) {
    std::fputs(fmt::format("benchmark: {}\n", err.message()).c_str(), stderr);
    return 1;
}

// ---- 5. The launcher with its web view ----

constexpr char journalVariable[] = "KALNORA_TEST_WEBVIEW2_JOURNAL";
// The launcher's debugging aid: each step of its start, with the milliseconds
// since its process was created, one "<ms> <step>" line each (src/shell/timeline.h).
constexpr char timelineVariable[] = "KALNORA_DEBUG_TIMELINE";

using timeline = std::vector<std::pair<std::string, double>>;

timeline readTimeline(const std::string& path) {
    timeline steps;
    std::string text = testing::readFile(path);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        steps.emplace_back(line.substr(space + 1), std::atof(line.substr(0, space).c_str()));
    }
    return steps;
}
constexpr char hostSwitch[] = "--webview-host";
// The launcher's start may add this much to Chromium's and the server's starts together.
constexpr double webViewOverheadGoal = 0.10;
// The first application page within this many times the slower of Chromium alone and the server alone.
constexpr double firstPageGoal = 1.3;

// What the WebView2 runtime's journal of one run has shown so far, each with
// the system time at which it was first seen.
struct journalMoments {
    std::optional<long long> called;    // the first call into the runtime: the environment asked for
    std::optional<long long> browserUp; // Chromium is up and connected
    std::optional<long long> viewMade;  // a controller's page exists
    std::optional<long long> completed; // a successful navigation to the awaited page
    std::string failure;                // the runtime's error entry
};

// Reads the journal again whenever it has grown, for the moments of one run.
class journalWatch {
public:
    journalWatch(std::string path, std::string page) : journal_(std::move(path)), page_(std::move(page)) {}
    const std::string& path() const { return journal_.path(); }
    const journalMoments& moments() const { return seen_; }
    bool done() const { return seen_.completed || !seen_.failure.empty(); }

    void look() {
        WIN32_FILE_ATTRIBUTE_DATA file{};
        if (!GetFileAttributesExW(utf16(journal_.path()).c_str(), GetFileExInfoStandard, &file)) return;
        unsigned long long size = (static_cast<unsigned long long>(file.nFileSizeHigh) << 32) | file.nFileSizeLow;
        if (size == size_) return;
        size_ = size;
        long long now = systemTicks();
        std::vector<nlohmann::json> entries = journal_.entries();
        if (!entries.empty() && !seen_.called) seen_.called = now;
        for (const nlohmann::json& e : entries) {
            if (e.contains("browser") && !seen_.browserUp) seen_.browserUp = now;
            if (e.contains("target") && !seen_.viewMade) seen_.viewMade = now;
            if (e.contains("error") && seen_.failure.empty()) seen_.failure = e["error"].dump();
            std::string uri = e.value("uri", "");
            if (!seen_.completed && e.value("event", "") == "NavigationCompleted" && e.value("success", false) &&
                uri.ends_with(page_))
                seen_.completed = now;
        }
    }

private:
    testing::webviewJournal journal_;
    std::string page_;
    unsigned long long size_ = 0;
    journalMoments seen_;
};

// Polls the program and the journal until the page has completed.
error pollPage(const program& p, std::string_view name, journalWatch& watch) {
    error waited = pollProgram(p, name, [&] {
        watch.look();
        return watch.done();
    }, "page");
    if (waited && !watch.moments().called) return errorf("%w; the WebView2 runtime was never called", waited);
    if (waited) return waited;
    if (!watch.moments().failure.empty()) return errorf("the WebView2 runtime reported %s", watch.moments().failure);
    return {};
}

struct webViewRun {
    double calledMillis = 0;  // from CreateProcessW to the runtime's first call
    double browserMillis = 0; // to Chromium up
    double viewMillis = 0;    // to the web view's page created
    double serverMillis = 0;  // to the server process created (the launcher only)
    double pageMillis = 0;    // to the application page completed
    memoryFigures memory;     // once the page is up (the launcher only)
    timeline steps;           // the launcher's own steps (the launcher only)
    committedMemory committed;

    // The journal's moments, from the system time of the CreateProcessW.
    void note(const journalMoments& seen, long long start) {
        auto since = [start](const std::optional<long long>& at) { return at ? ticksToMillis(*at - start) : 0.0; };
        calledMillis = since(seen.called);
        browserMillis = since(seen.browserUp);
        viewMillis = since(seen.viewMade);
        pageMillis = since(seen.completed);
    }
};

result<webViewRun> startWithWebView(const installation& install) {
    scratchFolder scratch;
    std::string home = scratch / "home";
    journalWatch watch(scratch / "journal.jsonl", contract::appPage);
    scopedVariable journal(journalVariable, watch.path());
    std::string timelineFile = scratch / "timeline.txt";
    scopedVariable timelineOn(timelineVariable, timelineFile);
    long long start = systemTicks();
    auto [launcher, err] = startProgram(install.launcher(), {"--home", home});
    if (err) return {{}, err};
    if (error waited = pollPage(launcher, "Kalnora.exe", watch)) return {{}, waited};
    // The server served the page, so it is there once the page is: its
    // creation time is read then, not by taking process lists under the start.
    std::optional<long long> serverCreated = serverCreation(launcher.id);
    if (!serverCreated) return {{}, error("Kalnora.exe showed its page, but no server process of it was found")};
    webViewRun run;
    run.note(watch.moments(), start);
    run.serverMillis = ticksToMillis(*serverCreated - start);
    if (error e = readMemory(launcher, run.memory, run.committed)) return {{}, e};
    run.steps = readTimeline(timelineFile);
    if (!quitInstance(instanceKey(home), stopGrace + 15s)) return {{}, error("Kalnora.exe did not quit when asked")};
    return {run, {}};
}

// The median of each step of the launcher's start over the runs, in the order of the first run.
timeline medianTimeline(const std::vector<webViewRun>& runs) {
    timeline steps;
    for (const auto& first : runs.front().steps) {
        const std::string& step = first.first;
        std::vector<double> at;
        for (const webViewRun& r : runs)
            for (const auto& [name, ms] : r.steps)
                if (name == step) {
                    at.push_back(ms);
                    break;
                }
        if (at.size() == runs.size()) steps.emplace_back(step, median(at));
    }
    return steps;
}

// A server that is stopped when this ends.
struct serverStopper {
    std::shared_ptr<serverProcess> server;
    ~serverStopper() {
        if (server) server->stop(stopGrace);
    }
};

// Baseline: Chromium started through the same runtime by a plain web view
// host (this program with hostSwitch), loading the application page of a
// server that is already ready; from CreateProcessW to that page completed.
result<webViewRun> chromiumAlone(const installation& install, const std::string& self) {
    scratchFolder scratch;
    auto [opts, err] = serverIn(install, scratch, rotatingLog(scratch / "server.log"));
    if (err) return {{}, err};
    auto [server, launchErr] = launchServer(opts);
    if (launchErr) return {{}, launchErr};
    serverStopper stopper{server};
    if (!server->waitReady(serverLimit, serverLimit))
        return {{}, errorf("the server did not get ready (exit code %d)", server->result().exitCode)};
    std::string address = sprintf(contract::originFormat, server->listening()) + contract::appPage;

    journalWatch watch(scratch / "journal.jsonl", contract::appPage);
    scopedVariable journal(journalVariable, watch.path());
    long long start = systemTicks();
    auto [host, startErr] = startProgram(self, {hostSwitch, address, scratch / "WebView2"});
    if (startErr) return {{}, startErr};
    if (error waited = pollPage(host, "the web view host", watch)) return {{}, waited};
    webViewRun run;
    run.note(watch.moments(), start);
    if (!host.ended(10'000) || host.exitCode() != 0)
        return {{}, errorf("the web view host did not end cleanly (code %d)", host.exitCode())};
    return {run, {}};
}

result<std::string> webViewSection(const installation& install, const std::string& self,
                                   const std::vector<startRun>& browserMode) {
    std::vector<webViewRun> launcher, alone;
    std::vector<double> serverAlone;
    // The three side by side in every run, so that a change in load touches all of them.
    for (int run = 1; run <= startRuns; ++run) {
        std::string step = sprintf("web view, run %d of %d: ", run, startRuns);
        progress(step + "Kalnora.exe to /app");
        auto [l, err] = startWithWebView(install);
        if (err) return {{}, errorf("Kalnora.exe with its web view: %w", err)};
        progress(step + "Chromium alone");
        auto [a, aloneErr] = chromiumAlone(install, self);
        if (aloneErr) return {{}, errorf("Chromium alone: %w", aloneErr)};
        progress(step + "the server alone");
        auto [b, serverErr] = timeToReadyDirectly(install);
        if (serverErr) return {{}, errorf("the server alone: %w", serverErr)};
        launcher.push_back(l);
        alone.push_back(a);
        serverAlone.push_back(b);
    }
    auto page = [](const webViewRun& r) { return r.pageMillis; };
    double ours = medianOf(launcher, page), chromium = medianOf(alone, page);
    double server = median(serverAlone), serverBest = minimum(serverAlone);
    double floor = chromium + server;
    double floorBest = minimumOf(alone, page) + serverBest;
    double overhead = (ours - floor) / floor;

    table times({"ms", "median", "min"});
    auto row = [&](std::string label, const std::vector<webViewRun>& runs, double (*figure)(const webViewRun&)) {
        times.add({std::move(label), number(medianOf(runs, figure), 0), number(minimumOf(runs, figure), 0)});
    };
    row("Kalnora.exe: CreateProcessW to /app completed in its web view", launcher, [](const webViewRun& r) {
        return r.pageMillis;
    });
    // Where the time goes, as the journal shows it.
    auto steps = [&](const std::vector<webViewRun>& runs) {
        row("  to the WebView2 runtime's first call", runs, [](const webViewRun& r) { return r.calledMillis; });
        row("  to Chromium up", runs, [](const webViewRun& r) { return r.browserMillis; });
        row("  to the web view's page created", runs, [](const webViewRun& r) { return r.viewMillis; });
    };
    steps(launcher);
    row("  to the server process created", launcher, [](const webViewRun& r) { return r.serverMillis; });
    row("(a) Chromium alone: CreateProcessW to /app completed", alone, [](const webViewRun& r) {
        return r.pageMillis;
    });
    steps(alone);
    times.add({"(b) server alone: CreateProcessW to the ready line read", number(server, 0), number(serverBest, 0)});
    times.add({"floor (a) + (b)", number(floor, 0), number(floorBest, 0)});
    double slower = std::max(chromium, server);
    times.add({"slower of (a), (b)", number(slower, 0),
               number(std::max(minimumOf(alone, page), serverBest), 0)});

    double serverCreated = std::round(medianOf(launcher, [](const webViewRun& r) { return r.serverMillis; }));
    // Section 4's figures, when it ran.
    std::optional<double> minimalWindow, nodeCreation;
    if (recorded.contains("minimalFirstWindowMs")) minimalWindow = recorded["minimalFirstWindowMs"].get<double>();
    if (recorded.contains("nodeCreateProcessMs")) nodeCreation = recorded["nodeCreateProcessMs"].get<double>();
    double slowerRatio = std::round(ours / slower * 100) / 100;
    recorded["serverCreatedMs"] = serverCreated;
    recorded["firstRuntimeCallMs"] = std::round(medianOf(launcher, [](const webViewRun& r) { return r.calledMillis; }));
    recorded["firstPageMs"] = std::round(ours);
    recorded["chromiumAloneMs"] = std::round(chromium);
    recorded["serverAloneMs"] = std::round(server);
    recorded["firstPageOverSlowerAlone"] = slowerRatio;

    // The launcher's own steps, from its process's creation as it measures it.
    table ownSteps({"launcher's step (from its process created)", "median ms", "since the step before"});
    nlohmann::json timelineFigures = nlohmann::json::array();
    double before = 0;
    for (const auto& [step, ms] : medianTimeline(launcher)) {
        ownSteps.add({step, number(ms, 0), signedNumber(ms - before)});
        timelineFigures.push_back({{"step", step}, {"ms", std::round(ms * 10) / 10}});
        before = ms;
    }
    recorded["timeline"] = timelineFigures;

    table memory({"median of runs", "with its web view", "--browser (section 4)", "difference"});
    auto compare = [&](std::string label, auto figure) {
        double web = medianOf(launcher, figure);
        if (browserMode.empty()) return memory.add({std::move(label), number(web), "-", "-"});
        double browser = medianOf(browserMode, figure);
        memory.add({std::move(label), number(web), number(browser), signedNumber(web - browser)});
    };
    compare("WorkingSetSize (MiB)", [](const auto& r) { return r.memory.workingSetMiB; });
    compare("PeakWorkingSetSize (MiB)", [](const auto& r) { return r.memory.peakWorkingSetMiB; });
    compare("PrivateUsage (MiB)", [](const auto& r) { return r.memory.privateMiB; });
    compare("committed private pages (MiB)", [](const auto& r) { return r.committed.privateMiB; });
    compare("committed image pages: program, DLLs (MiB)", [](const auto& r) { return r.committed.imageMiB; });

    std::string pairing = sprintf("the medians of %d paired runs: Kalnora.exe, (a) and (b) one after the other in"
                                  " each run (section 5)", startRuns);
    judge(fmt::format("first page within {}x the slower of Chromium alone and the server alone", firstPageGoal),
          pairing + ": Kalnora.exe / max((a), (b))", number(slowerRatio, 2) + "x", slowerRatio <= firstPageGoal);
    judge(fmt::format("first page adds at most {:.0f}% to Chromium alone plus the server alone", webViewOverheadGoal * 100),
          pairing + ": Kalnora.exe / ((a) + (b)) - 1", fmt::format("{:+.1f}%", overhead * 100),
          overhead <= webViewOverheadGoal);
    std::string serverGoal = "section 4 did not run";
    if (minimalWindow) {
        serverGoal = fmt::format("server process created at {:.0f} ms, the minimal program's first window at {:.0f} ms"
                                 " (goal: no later: {}); under Wine the CreateProcessW call of node.exe alone takes"
                                 " {:.0f} ms", serverCreated, *minimalWindow, goalMet(serverCreated <= *minimalWindow),
                                 nodeCreation.value_or(0));
        judge("server process created no later than the minimal program's first window",
              "the median of section 5's runs against the median of section 4's minimal.exe runs",
              fmt::format("{:.0f} ms / {:.0f} ms", serverCreated, *minimalWindow), serverCreated <= *minimalWindow);
    }
    return {fmt::format("5. Launcher with its embedded web view against Chromium and the server started alone"
                        " ({} runs each, paired)\n"
                        "   (the page counts as completed when the WebView2 runtime's journal shows its successful"
                        " NavigationCompleted, polled every {} ms;\n"
                        "   (a): a plain window hosting one web view on the same installed runtime, loading /app of"
                        " a server already ready; (b): the server started alone as in section 3, in the same runs)\n{}"
                        "   Start-up timeline of Kalnora.exe with its web view (its {} journal; steps run on the UI"
                        " thread except the port, the server process and its ready line, on a background task)\n{}"
                        "   Kalnora.exe over the floor: {:+.1f}% (goal: adds at most {:.0f}% to the sum: {})\n"
                        "   Kalnora.exe over the slower of (a), (b): {:.2f} (goal <= {}: {})\n"
                        "   {}\n\n"
                        "   Memory of Kalnora.exe itself (not Chromium or node), read {} ms after /app completed,"
                        " against browser mode after its first window\n"
                        "   (the runtime's part inside the process is the test runtime's client DLL, not"
                        " Microsoft's)\n{}",
                        startRuns, pollMs, times.render(), timelineVariable, ownSteps.render(), overhead * 100, webViewOverheadGoal * 100,
                        goalMet(overhead <= webViewOverheadGoal), slowerRatio, firstPageGoal,
                        goalMet(slowerRatio <= firstPageGoal), serverGoal, settleMs, memory.render()),
            {}};
}

// ---- The baseline's web view host ----

// One plain window with one web view on the runtime that the launcher would
// find, loading one address; ends when that navigation has completed, with
// 0 when it succeeded.
int hostWebView(const std::string& address, const std::string& userDataFolder) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const webviewRuntime* runtime = processRuntime();
    if (!runtime) return fail(error("no usable WebView2 runtime"));
    HWND window = CreateWindowExW(0, L"STATIC", L"web view host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 1024, 768,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!window) return fail(errorf("cannot create the window: %w", winError()));

    comPtr<wv2::ICoreWebView2Environment> environment;
    comPtr<wv2::ICoreWebView2Controller> controller;
    comPtr<wv2::ICoreWebView2> view;
    int outcome = 1;
    auto failed = [](std::string_view step, HRESULT hr) {
        std::fputs(fmt::format("benchmark: web view host: {}: {}\n", step, webviewError(hr).message()).c_str(), stderr);
        PostQuitMessage(1);
        return S_OK;
    };
    auto* completed = makeHandler<navigationCompletedHandler, wv2::ICoreWebView2*,
                                  wv2::ICoreWebView2NavigationCompletedEventArgs*>(
        [&](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            args->get_IsSuccess(&success);
            outcome = success ? 0 : 1;
            PostQuitMessage(outcome);
            return S_OK;
        });
    auto* controllerCreated = makeHandler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                          wv2::ICoreWebView2Controller*>(
        [&](HRESULT hr, wv2::ICoreWebView2Controller* made) -> HRESULT {
            if (FAILED(hr) || !made) return failed("controller", FAILED(hr) ? hr : E_POINTER);
            controller = comPtr<wv2::ICoreWebView2Controller>::shared(made);
            RECT bounds{};
            GetClientRect(window, &bounds);
            made->put_Bounds(bounds);
            if (HRESULT got = made->get_CoreWebView2(view.put()); FAILED(got) || !view)
                return failed("core web view", FAILED(got) ? got : E_POINTER);
            wv2::registrationToken token{};
            if (HRESULT added = view->add_NavigationCompleted(completed, &token); FAILED(added))
                return failed("NavigationCompleted", added);
            if (HRESULT navigated = view->Navigate(utf16(address).c_str()); FAILED(navigated))
                return failed("navigation", navigated);
            return S_OK;
        });
    auto* environmentCreated = makeHandler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                           wv2::ICoreWebView2Environment*>(
        [&](HRESULT hr, wv2::ICoreWebView2Environment* made) -> HRESULT {
            if (FAILED(hr) || !made) return failed("environment", FAILED(hr) ? hr : E_POINTER);
            environment = comPtr<wv2::ICoreWebView2Environment>::shared(made);
            if (HRESULT asked = made->CreateCoreWebView2Controller(window, controllerCreated); FAILED(asked))
                return failed("controller", asked);
            return S_OK;
        });
    comPtr<wv2::ICoreWebView2EnvironmentOptions> options(new environmentOptions(L""));
    if (HRESULT hr = runtime->createEnvironment(utf16(userDataFolder), options.get(), environmentCreated); FAILED(hr)) {
        failed("environment", hr);
        return 1;
    }

    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return outcome;
}

} // namespace

// The machine's load average (its first three figures) where Wine shows
// Linux's /proc; empty elsewhere.
std::string loadAverage() {
    std::string text = testing::readFile("Z:\\proc\\loadavg");
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + (field > 0));
    return end == std::string::npos ? "" : text.substr(0, end);
}

// The processors this process may run on (the machine's, or fewer when its affinity says so).
unsigned processorCount() {
    DWORD_PTR mine = 0, machine = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &machine)) return 0;
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(mine)));
}

std::string goalSection(const std::string& loadBefore, const std::string& loadAfter) {
    table t({"goal", "judged on", "figure", ""});
    for (const goal& g : goals) t.add({g.name, g.judgedOn, g.figure, goalMet(g.met)});
    // The starts overlap on several processors and take turns on few: the
    // first page's figures depend on how many there are.
    std::string machine = fmt::format("   processors: {}\n", processorCount());
    std::string load = loadBefore.empty() ? ""
                                          : fmt::format("   load average before the run: {}; after it: {} (figures"
                                                        " taken under load are not comparable)\n",
                                                        loadBefore, loadAfter);
    return fmt::format("Goals: each judged on one figure of this run\n{}{}{}", t.render(), machine, load);
}

int run(int argc, wchar_t** argv) {
    if (argc == 4 && utf8(argv[1]) == hostSwitch) return hostWebView(utf8(argv[2]), utf8(argv[3]));
    // benchmark.exe [--only SECTION]... [installation folder [figures file]]
    const std::set<std::string> sections = {"pipeline", "memory", "ready", "startup", "webview"};
    std::set<std::string> only;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = utf8(argv[i]);
        if (arg != "--only") {
            positional.push_back(arg);
            continue;
        }
        if (i + 1 == argc || !sections.contains(utf8(argv[i + 1])))
            return fail(error("--only takes one of pipeline, memory, ready, startup, webview"));
        only.insert(utf8(argv[++i]));
    }
    auto wanted = [&](const std::string& section) { return only.empty() || only.contains(section); };
    std::string self = ownPath();
    installation install{!positional.empty() ? cleanPath(positional[0])
                                             : joinPath(parentPath(parentPath(self)), "install")};
    std::string minimal = joinPath(parentPath(self), "minimal.exe");
    for (const std::string& file : {install.launcher(), install.node(), install.script(), minimal})
        if (GetFileAttributesW(utf16(file).c_str()) == INVALID_FILE_ATTRIBUTES)
            return fail(errorf("%s: %w", file, winError()));

    testing::stepWatch watch("benchmark");
    steps = &watch;
    std::string loadBefore = loadAverage();
    recorded["loadBefore"] = loadBefore;
    recorded["processors"] = processorCount();
    std::string report = fmt::format("Kalnora benchmark, installation {}\n\n", install.folder);
    std::vector<std::string> parts;
    // Memory first, while this process's high-water marks are still those of idle.
    if (wanted("memory")) {
        auto [memory, err] = memorySection(install);
        if (err) return fail(err);
        parts.push_back(memory);
    }
    if (wanted("pipeline")) {
        auto [throughput, err] = throughputSection(install);
        if (err) return fail(err);
        parts.insert(parts.begin(), throughput); // the report shows it first
    }
    if (wanted("ready")) {
        auto [ready, err] = readySection(install);
        if (err) return fail(err);
        parts.push_back(ready);
    }
    startupFigures startup;
    if (wanted("startup")) {
        auto [figures, err] = startupSection(install, minimal);
        if (err) return fail(err);
        startup = std::move(figures);
        parts.push_back(startup.text);
    }
    if (wanted("webview")) {
        auto [webView, err] = webViewSection(install, self, startup.browserMode);
        if (err) return fail(err);
        parts.push_back(webView);
    }
    std::string loadAfter = loadAverage();
    recorded["loadAfter"] = loadAfter;
    watch.say("done");
    for (const std::string& part : parts) report += part + "\n";
    report += goalSection(loadBefore, loadAfter);
    std::fputs(report.c_str(), stdout);
    if (positional.size() > 1) testing::writeFile(positional[1], recorded.dump(2) + "\n");
    return 0;
}

} // namespace kalnora::bench

int wmain(int argc, wchar_t** argv) { return kalnora::bench::run(argc, argv); }
