// The recovery exchange with the budget server: one run in its recovery mode
// to find the newest automatic copy that opens, or to restore it. What its
// output says and the dialogs' texts are the core's (recover_format.h).
#pragma once

#include "error.h"
#include "recover_format.h"
#include "text.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kalnora {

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

// When a copy was made, in the local time zone; an unreadable time unchanged.
std::string copyMoment(const std::string& createdAt, lang language);

// Whether anything (file, folder, link, even a dangling one) is at the path;
// false when it cannot be examined.
bool pathTaken(const std::string& path);

} // namespace kalnora
