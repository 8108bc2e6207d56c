/*
 * Writes the fields of a time as zero-padded text, either as a whole log line or appended to the
 * caller's buffer. The fields are printed as given, with no range check.
 */
#include "date_time.h"

#include <fmt/format.h>

#include <iterator>

namespace kalnora {

std::string stampLine(const dateTime& t, std::string_view message) {
    std::string out =
        fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.year, t.month, t.day, t.hour, t.minute, t.second);
    out += message;
    // The stamp is already in the text, so back() has a character to read even when the message is
    // empty.
    if (out.back() != '\n') out += '\n';
    return out;
}

void appendStamp(std::string& out, const dateTime& t) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                   t.minute, t.second);
}

} // namespace kalnora
