// The recovery exchange with the budget server (one run in its recovery mode
// to find the newest automatic copy that opens, or to restore it) and the
// formatting helpers of the recovery and fresh-start dialogs.
#pragma once

#include "error.h"
#include "text.h"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace kalnora {

// A working copy, as the server describes it in its answer to a check.
struct recoverable {
    std::string Name;      // as the server wants it back in --recover-copy; never empty
    std::string CreatedAt; // an RFC 3339 time
    long long Transactions = 0;
};

// Short month names by language (polish, english), January first.
inline constexpr std::array<std::array<const char*, 12>, 2> monthNames = {{
    {"sty", "lut", "mar", "kwi", "maj", "cze", "lip", "sie", "wrz", "pa\xC5\xBA", "lis", "gru"},
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
}};

// How long one recovery run may take before the server is terminated.
inline constexpr std::chrono::milliseconds recoverTimeLimit = std::chrono::minutes(10);
// Recovery output is a few lines; beyond this much only the beginning is kept
// (the rest is still read, so the server never blocks on a full pipe).
inline constexpr size_t recoverOutputLimit = 4 * 1024 * 1024;

// What one recovery run gave. A failed run still carries what was said.
struct recoverRun {
    std::string answer; // what followed the first marker line, empty without one
    std::string output; // standard output and error in the order written, trimmed
    error err;
};

// Runs `node main --data-dir dataDir --recover args...` in the folder two
// levels above main, hidden, with standard input empty. Fails when the server
// does not start, ends with a code other than 0, outlives `limit` (it is then
// terminated) or writes no marker line. Blocks: background tasks only.
recoverRun runRecover(const std::string& node, const std::string& main, const std::string& dataDir,
                      const std::vector<std::string>& args, std::chrono::milliseconds limit = recoverTimeLimit);

// The answer of the first line that, trimmed, begins with the marker; none
// when no line does.
std::optional<std::string> parseRecoverLine(std::string_view output);

// A check's answer read: a copy, none for "null", or an error for anything
// else ("an answer that is not a copy: %s").
result<std::optional<recoverable>> copyFromAnswer(std::string_view answer);

struct recoverCheck {
    std::optional<recoverable> copy; // none when no copy opens, or on an error
    std::string output;
    error err;
};

// Asks the server for the newest automatic copy that opens.
recoverCheck checkRecover(const std::string& node, const std::string& main, const std::string& dataDir);

// Restores the named copy, or with an empty name sets the damaged budget
// aside for an empty one. The value is the server's output.
result<std::string> applyRecover(const std::string& node, const std::string& main, const std::string& dataDir,
                                 const std::string& name);

// An RFC 3339 time ("2025-03-05T13:07:00.5+01:00"; 't' and 'z' allowed) as
// the moment it names; none when the text is not one.
std::optional<std::chrono::sys_seconds> parseRFC3339(std::string_view text);
// A local time as the dialogs show it: "5 Mar 2025, 14:07".
std::string momentText(const SYSTEMTIME& local, lang language);
// When a copy was made, in the local time zone; an unreadable time unchanged.
std::string copyMoment(const std::string& createdAt, lang language);

// "12,345 transactions", "12 345 transakcji" (no-break space), "1 transakcja".
std::string transactionsText(long long count, lang language);

// The sibling folder for a data folder set aside: "<dir>-old-version-2025-03-05"
// (Polish "-stara-wersja-"), from the local date `now`, with "-2", "-3", ...
// appended while `taken` says the name is in use.
std::string oldDataName(std::string_view dir, const SYSTEMTIME& now, lang language,
                        const std::function<bool(const std::string&)>& taken);

// Whether anything (file, folder, link, even a dangling one) is at the path;
// false when it cannot be examined.
bool pathTaken(const std::string& path);

} // namespace kalnora
