// The command line: the launcher's own (its options, their parser, its exit
// codes) and the quoting of a child's, as Windows programs read theirs.
#pragma once

#include "error.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kalnora {

// The parsed command line as the application sees it.
struct options {
    std::string home;
    std::string dataDir;
    std::string node;
    std::string main;
    bool debug = false;
    bool browser = false;
    bool smoke = false;
    std::chrono::milliseconds smokeHold{1000};
    long long devtoolsPort = 0;
};

// Everything the command line can say, commands included.
struct arguments {
    options opts;
    std::string programDir;
    std::string setDataDir;
    std::string checkDataDir;
    std::string uninstall;
    bool quit = false;
    long long smokeHoldSeconds = 1;
};

// Parses the arguments after the program's name over the given defaults. A
// refusal comes with the defaults unchanged, never a half-parsed line.
// Node, main and the program folder stay empty unless given: run fills them.
result<arguments> parseCommandLine(const std::vector<std::string>& args, arguments defaults = {});

// Exit codes of the launcher process.
namespace exitCode {
inline constexpr int ok = 0;
inline constexpr int failed = 1;
inline constexpr int notLocal = 2;
inline constexpr int insideProgram = 3;
inline constexpr int insideSynced = 4;
inline constexpr int notWritable = 5;
inline constexpr int usage = 64;
} // namespace exitCode

// One argument quoted for a Windows command line so that the program's
// CommandLineToArgvW or C runtime reads it back as exactly that argument.
std::string quoteArgument(std::string_view arg);
// The program and its arguments as one command line.
std::string commandLine(std::string_view program, const std::vector<std::string>& args);

} // namespace kalnora
