// Local dates and times as the launcher writes them: the stamps of log lines.
// The shell reads the clock (GetLocalTime) and hands over its fields.
#pragma once

#include <string>
#include <string_view>

namespace kalnora {

// A calendar date and time of day, as SYSTEMTIME gives them (month 1 to 12).
struct dateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;

    bool operator==(const dateTime&) const = default;
};

// "YYYY/MM/DD hh:mm:ss message\n" for a local time: a line of launcher.log.
std::string stampLine(const dateTime& local, std::string_view message);

// "YYYY-MM-DD hh:mm:ss" of a local time, appended: the stamp of server.log.
void appendStamp(std::string& out, const dateTime& local);

} // namespace kalnora
