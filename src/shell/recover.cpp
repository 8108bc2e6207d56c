#include "recover.h"

#include "contract.h"
#include "format.h"
#include "paths.h"
#include "win32.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace kalnora {

namespace {

using namespace std::chrono;

// A duration as a Windows time-out, never INFINITE.
DWORD waitMillis(milliseconds d) { return static_cast<DWORD>(std::clamp<long long>(d.count(), 0, INFINITE - 1)); }

// Reads the pipe to its end; keeps the first recoverOutputLimit bytes.
void collect(HANDLE pipe, std::string& out) {
    char chunk[16 * 1024];
    DWORD n = 0;
    // A read of 0 bytes is an empty write, not the end: only a failed read
    // (the pipe broken once every writer is gone) is.
    while (ReadFile(pipe, chunk, sizeof chunk, &n, nullptr))
        out.append(chunk, std::min<size_t>(n, recoverOutputLimit - out.size()));
}

// Runs the program hidden in `folder` with standard input at the null device
// and standard output and error into one pipe. The value is everything it
// wrote; the error says why the run failed, if it did.
result<std::string> runCollected(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& folder, milliseconds limit) {
    auto notStarted = [](unsigned long code) { return errorf("the server did not start: %w", winError(code)); };
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    uniqueHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                   OPEN_EXISTING, 0, nullptr));
    if (!input) return {{}, notStarted(GetLastError())};
    auto [pipe, pipeErr] = makePipe(false);
    if (pipeErr) return {{}, notStarted(pipeErr.systemCode())};
    // One pipe for both output streams keeps the order of the lines.
    auto [process, startErr] = startHidden(program, args, folder, {input.get(), pipe.child.get(), pipe.child.get()}, true);
    if (startErr) return {{}, notStarted(startErr.systemCode())};
    // Only the server holds the write end now: its end ends our reads.
    pipe.child.reset();
    input.reset();
    std::string output;
    std::thread reader;
    try {
        reader = std::thread(collect, pipe.ours.get(), std::ref(output));
    } catch (const std::system_error& e) {
        TerminateProcess(process.get(), 1);
        return {{}, errorf("cannot read the server's output: %s", e.what())};
    }

    error err;
    DWORD waited = WaitForSingleObject(process.get(), waitMillis(limit));
    if (waited != WAIT_OBJECT_0) {
        err = waited == WAIT_TIMEOUT ? errorf("the server did not finish within %v seconds and was terminated",
                                              duration<double>(limit).count())
                                     : errorf("cannot wait for the server: %w", winError());
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
    } else if (DWORD code = 0; !GetExitCodeProcess(process.get(), &code)) {
        err = errorf("cannot read the server's exit code: %w", winError());
    } else if (code != 0) {
        err = errorf("the server ended with code %d", code);
    }
    reader.join();
    return {std::move(output), err};
}

std::optional<dateTime> localTime(sys_seconds moment) {
    // A FILETIME counts 100-nanosecond steps from 1601-01-01 UTC.
    using ticks = duration<long long, std::ratio<1, 10'000'000>>;
    long long count = duration_cast<ticks>(moment - sys_days(year(1601) / 1 / 1)).count();
    if (count < 0) return std::nullopt;
    FILETIME file{static_cast<DWORD>(count), static_cast<DWORD>(count >> 32)};
    SYSTEMTIME utc{}, local{};
    // The zone's rules for that year, so that summer time is right for dates
    // of other years too. (SystemTimeToTzSpecificLocalTimeEx does the same in
    // one call, but Wine does not implement it.)
    TIME_ZONE_INFORMATION zone{};
    if (!FileTimeToSystemTime(&file, &utc) || !GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) ||
        !SystemTimeToTzSpecificLocalTime(&zone, &utc, &local))
        return std::nullopt;
    return dateTimeOf(local);
}

} // namespace

recoverRun runRecover(const std::string& node, const std::string& main, const std::string& dataDir,
                      const std::vector<std::string>& args, milliseconds limit) {
    std::vector<std::string> line = {main, contract::dataDirSwitch, dataDir, contract::recoverSwitch};
    line.insert(line.end(), args.begin(), args.end());
    auto [output, err] = runCollected(node, line, parentPath(parentPath(main)), limit);
    recoverRun run{{}, std::string(trimSpace(output)), err};
    if (auto answer = parseRecoverLine(run.output)) run.answer = std::move(*answer);
    else if (!run.err) run.err = error("the server gave no answer");
    return run;
}

recoverCheck checkRecover(const std::string& node, const std::string& main, const std::string& dataDir) {
    recoverRun run = runRecover(node, main, dataDir, {contract::recoverCheck});
    if (run.err) return {std::nullopt, std::move(run.output), run.err};
    auto [copy, err] = copyFromAnswer(run.answer);
    return {std::move(copy), std::move(run.output), err};
}

result<std::string> applyRecover(const std::string& node, const std::string& main, const std::string& dataDir,
                                 const std::string& name) {
    std::vector<std::string> args = {contract::recoverApply};
    if (!name.empty()) args.insert(args.end(), {contract::recoverCopySwitch, name});
    recoverRun run = runRecover(node, main, dataDir, args);
    if (!run.err && run.answer != contract::recoverDone)
        run.err = errorf("an unexpected answer: %s", run.answer);
    return {std::move(run.output), run.err};
}

std::string copyMoment(const std::string& createdAt, lang language) {
    auto moment = parseRFC3339(createdAt);
    auto local = moment ? localTime(*moment) : std::nullopt;
    return local ? momentText(*local, language) : createdAt;
}

bool pathTaken(const std::string& path) {
    // GetFileAttributesW reports a link itself, without following it, so a
    // dangling link counts as taken.
    return GetFileAttributesW(utf16(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace kalnora
