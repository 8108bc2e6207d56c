// What the budget server's output lines say (ready, updating, a start
// error); line_reader.h cuts its streams into lines.
#pragma once

#include "contract.h"

#include <optional>
#include <string>
#include <string_view>

namespace kalnora {

// The port of a ready line; none for any other line, or for a number that
// does not fit 64 bits.
std::optional<long long> parseReady(std::string_view line);
// Whether the line says that the server is moving the data to this version.
bool isUpdatingLine(std::string_view line);
// The code of a start-error line; empty for any other line, and for the
// prefix with nothing after it.
std::string parseStartError(std::string_view line);

// What one line of the server's output says, read as the server's readers
// read it: the first of ready, updating and a start error that fits, else an
// ordinary line (for the last lines kept).
struct serverLine {
    enum kind { ordinary, ready, updating, startError };
    kind is = ordinary;
    long long port = 0;    // of a ready line
    std::string_view code; // of a start-error line: never empty, a part of the line
};
serverLine readServerLine(std::string_view line);

} // namespace kalnora
