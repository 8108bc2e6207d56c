// The process's run: the five ways it goes, from the parsed command line
// (command_line.h) to an exit code.
#pragma once

#include "command_line.h"

#include <string>
#include <vector>

namespace kalnora {

// The folder that holds the running executable, "." when it cannot be found.
std::string launcherFolder();

// Runs the launcher with the arguments after the program's name; the exit code.
int run(const std::vector<std::string>& args);

} // namespace kalnora
