// The command line an installer, a shortcut or a script hands over: any
// argument list is parsed, or refused with the parse error and nothing
// parsed; and the command line built for a child reads back, by Windows'
// rules, as exactly the arguments it was built from.
#include "command_line.h"
#include "property.h"

#include <tuple>

using namespace kalnora;

namespace {

auto fields(const arguments& a) {
    return std::tie(a.opts.home, a.opts.dataDir, a.opts.node, a.opts.main, a.opts.debug, a.opts.browser,
                    a.opts.smoke, a.opts.smokeHold, a.opts.devtoolsPort, a.programDir, a.setDataDir,
                    a.checkDataDir, a.uninstall, a.quit, a.smokeHoldSeconds);
}

// The arguments after the program's name, as the C runtime and
// CommandLineToArgvW read a command line.
std::vector<std::string> windowsArguments(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    // The program's name: up to white space, or between quotes, no escapes.
    if (i < line.size() && line[i] == '"') {
        size_t end = line.find('"', i + 1);
        i = end == std::string_view::npos ? line.size() : end + 1;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    }
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) return out;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        out.push_back(std::move(arg));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The arguments, separated by NUL bytes as no Windows argument can hold one.
    std::vector<std::string> args;
    std::string_view rest = fuzz::bytes(data, size);
    while (!rest.empty() && args.size() < 64) {
        size_t nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }

    arguments defaults;
    defaults.opts.home = "C:\\Users\\a";
    defaults.smokeHoldSeconds = 7;
    auto [parsed, err] = parseCommandLine(args, defaults);
    if (err) {
        REQUIRE(!err.message().empty());
        REQUIRE(fields(parsed) == fields(defaults));
    } else {
        // Parsing what was parsed again changes nothing.
        auto [again, againErr] = parseCommandLine(args, defaults);
        REQUIRE(!againErr && fields(again) == fields(parsed));
    }

    REQUIRE(windowsArguments(commandLine("C:\\Program Files\\Kalnora\\runtime\\node.exe", args)) == args);
    return 0;
}
