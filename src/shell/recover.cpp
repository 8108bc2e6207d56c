#include "recover.h"

#include "contract.h"
#include "format.h"
#include "paths.h"
#include "win32.h"

#include <algorithm>
#include <climits>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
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

// Reads `width` decimal digits at `at` and moves past them.
std::optional<int> digitsAt(std::string_view s, size_t& at, size_t width) {
    if (s.size() - at < width) return std::nullopt;
    int value = 0;
    for (size_t end = at + width; at < end; ++at) {
        if (s[at] < '0' || s[at] > '9') return std::nullopt;
        value = value * 10 + (s[at] - '0');
    }
    return value;
}

// Takes one of the characters at `at` and moves past it.
bool charAt(std::string_view s, size_t& at, std::string_view choices) {
    if (at >= s.size() || choices.find(s[at]) == std::string_view::npos) return false;
    ++at;
    return true;
}

std::optional<SYSTEMTIME> localTime(sys_seconds moment) {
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
    return local;
}

using json = nlohmann::ordered_json;

// The value for a field: its key exactly, else the first key that differs
// from it only in letter case; null when there is none.
const json& fieldValue(const json& object, const std::string& key) {
    static const json absent;
    if (auto exact = object.find(key); exact != object.end()) return *exact;
    for (const auto& item : object.items())
        if (sameIgnoringCase(item.key(), key)) return item.value();
    return absent;
}

// Fields are read as a typed JSON decoder fills a record: null leaves the
// field as it is, a value of another type fails the whole answer.
bool readText(const json& value, std::string& field) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    field = value.get<std::string>();
    return true;
}

bool readInteger(const json& value, long long& field) {
    if (value.is_null()) return true;
    if (value.is_number_unsigned()) {
        if (value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) return false;
        field = static_cast<long long>(value.get<unsigned long long>());
        return true;
    }
    if (!value.is_number_integer()) return false; // fractions and exponents included
    field = value.get<long long>();
    return true;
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

std::optional<std::string> parseRecoverLine(std::string_view output) {
    constexpr std::string_view marker = contract::recoverMarker;
    while (!output.empty()) {
        size_t feed = output.find('\n');
        std::string_view line = trimSpace(output.substr(0, feed));
        if (line.starts_with(marker)) return std::string(line.substr(marker.size()));
        output = feed == std::string_view::npos ? std::string_view() : output.substr(feed + 1);
    }
    return std::nullopt;
}

result<std::optional<recoverable>> copyFromAnswer(std::string_view answer) {
    if (answer == contract::recoverNone) return {};
    json object = json::parse(answer, nullptr, false); // discarded, not thrown, when it is not JSON
    recoverable copy;
    if (object.is_object() && readText(fieldValue(object, "name"), copy.Name) &&
        readText(fieldValue(object, "createdAt"), copy.CreatedAt) &&
        readInteger(fieldValue(object, "transactions"), copy.Transactions) && !copy.Name.empty())
        return {std::move(copy), {}};
    return {std::nullopt, errorf("an answer that is not a copy: %s", answer)};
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

std::optional<sys_seconds> parseRFC3339(std::string_view text) {
    size_t at = 0;
    auto number = [&](size_t width) { return digitsAt(text, at, width); };
    auto take = [&](std::string_view choices) { return charAt(text, at, choices); };

    auto y = number(4);
    if (!y || !take("-")) return std::nullopt;
    auto mo = number(2);
    if (!mo || !take("-")) return std::nullopt;
    auto d = number(2);
    if (!d || !take("Tt")) return std::nullopt;
    auto h = number(2);
    if (!h || !take(":")) return std::nullopt;
    auto mi = number(2);
    if (!mi || !take(":")) return std::nullopt;
    auto s = number(2);
    if (!s) return std::nullopt;
    if (take(".")) { // at least one digit; a display in minutes needs none of them
        size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == first) return std::nullopt;
    }
    minutes offset{0};
    if (!take("Zz")) {
        bool behind = at < text.size() && text[at] == '-';
        if (!take("+-")) return std::nullopt;
        auto oh = number(2);
        if (!oh || !take(":")) return std::nullopt;
        auto om = number(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = (behind ? -1 : 1) * (hours(*oh) + minutes(*om));
    }
    year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    if (at != text.size() || !date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) - offset;
}

std::string momentText(const SYSTEMTIME& local, lang language) {
    const char* name = local.wMonth >= 1 && local.wMonth <= 12 ? monthNames[language][local.wMonth - 1] : "?";
    return fmt::format("{} {} {}, {:02}:{:02}", local.wDay, name, local.wYear, local.wHour, local.wMinute);
}

std::string copyMoment(const std::string& createdAt, lang language) {
    auto moment = parseRFC3339(createdAt);
    auto local = moment ? localTime(*moment) : std::nullopt;
    return local ? momentText(*local, language) : createdAt;
}

std::string transactionsText(long long count, lang language) {
    bool english = language != polish;
    std::string digits = std::to_string(count);
    std::string text;
    if (count >= (english ? 1000 : 10000)) {
        for (size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && (digits.size() - i) % 3 == 0) text += english ? "," : "\xC2\xA0";
            text += digits[i];
        }
    } else {
        text = digits;
    }
    if (english) return text + (count == 1 ? " transaction" : " transactions");
    unsigned long long magnitude = count < 0 ? 0 - static_cast<unsigned long long>(count) : count;
    unsigned lastDigit = magnitude % 10, lastTwo = magnitude % 100;
    if (count == 1) return text + " transakcja";
    if (lastDigit >= 2 && lastDigit <= 4 && (lastTwo < 12 || lastTwo > 14)) return text + " transakcje";
    return text + " transakcji";
}

std::string oldDataName(std::string_view dir, const SYSTEMTIME& now, lang language,
                        const std::function<bool(const std::string&)>& taken) {
    std::string base = cleanPath(dir) + (language == polish ? "-stara-wersja-" : "-old-version-") +
                       fmt::format("{:04}-{:02}-{:02}", now.wYear, now.wMonth, now.wDay);
    if (!taken(base)) return base;
    for (int n = 2;; ++n)
        if (std::string name = sprintf("%s-%d", base, n); !taken(name)) return name;
}

bool pathTaken(const std::string& path) {
    // GetFileAttributesW reports a link itself, without following it, so a
    // dangling link counts as taken.
    return GetFileAttributesW(utf16(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace kalnora
