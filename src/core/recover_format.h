// The recovery exchange as text: the server's answer read from its output,
// and the date, count and folder-name texts of the recovery and fresh-start
// dialogs.
#pragma once

#include "date_time.h"
#include "error.h"
#include "text.h"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The answer of the first line that, trimmed, begins with the marker; none
// when no line does.
std::optional<std::string> parseRecoverLine(std::string_view output);

// A check's answer read: a copy, none for "null", or an error for anything
// else ("an answer that is not a copy: %s").
result<std::optional<recoverable>> copyFromAnswer(std::string_view answer);

// An RFC 3339 time ("2025-03-05T13:07:00.5+01:00"; 't' and 'z' allowed) as
// the moment it names; none when the text is not one.
std::optional<std::chrono::sys_seconds> parseRFC3339(std::string_view text);
// A local time as the dialogs show it: "5 Mar 2025, 14:07".
std::string momentText(const dateTime& local, lang language);
// "12,345 transactions", "12 345 transakcji" (no-break space), "1 transakcja".
std::string transactionsText(long long count, lang language);

// The sibling folder for a data folder set aside: "<dir>-old-version-2025-03-05"
// (Polish "-stara-wersja-"), from the local date `now`, with "-2", "-3", ...
// appended while `taken` says the name is in use.
std::string oldDataName(std::string_view dir, const dateTime& now, lang language,
                        const std::function<bool(const std::string&)>& taken);

} // namespace kalnora
