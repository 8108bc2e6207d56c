// The launcher's command line as its parser reads it, and a child's command
// line as the launcher writes it.
#include "command_line.h"

#include <gtest/gtest.h>

namespace kalnora {
namespace {

using args = std::vector<std::string>;

// Checks both directions of command-line handling: parseCommandLine turns a list of arguments into
// fields plus an error, and quoteArgument with commandLine turns arguments back into one string.
// Parsing starts from the defaults passed in and reads left to right, so a later option overrides
// an earlier one and whatever was not given keeps its default. On a mistake the error carries the
// text and the fields fall back to those defaults. Most tests walk a table of inputs and wanted
// results.
TEST(CommandLine, OptionsTakeOneOrTwoDashesAndTheirValueEitherWay) {
    arguments defaults;
    // A home that is not empty lets the rows tell an option that was never given, which keeps this
    // path, from "--home=", which replaces it with an empty string.
    defaults.opts.home = "C:\\Users\\ola\\AppData\\Local\\Kalnora";
    struct testCase {
        args given;
        std::string home, dataDir;
        long long smokeHold, devtoolsPort;
    };
    // The prefixed ports are all the same number: 0x2406 is 8192 + 1024 + 6 = 9222, and the octal
    // and binary forms agree. The smallest value is written as a subtraction because
    // 9223372036854775808 does not fit a long long before the minus sign is applied.
    const testCase cases[] = {
        {{}, defaults.opts.home, "", 1, 0},
        {{"--home", "D:\\K"}, "D:\\K", "", 1, 0},
        {{"-home", "D:\\K"}, "D:\\K", "", 1, 0},
        {{"--home=D:\\K"}, "D:\\K", "", 1, 0},
        {{"-home=D:\\K=x"}, "D:\\K=x", "", 1, 0},           // the value runs to the end
        {{"--home="}, "", "", 1, 0},                      // an empty value is a value
        {{"--home", "-x"}, "-x", "", 1, 0},               // the next argument is the value, whatever it is
        {{"--home=a", "--home=b"}, "b", "", 1, 0},        // the last one counts
        {{"--data-dir", "E:\\Dane", "--home", "D:\\K"}, "D:\\K", "E:\\Dane", 1, 0},
        {{"--smoke-hold", "0"}, defaults.opts.home, "", 0, 0},
        {{"--smoke-hold=-3"}, defaults.opts.home, "", -3, 0},
        {{"--devtools-port=0x2406"}, defaults.opts.home, "", 1, 9222},
        {{"--devtools-port=0o22006"}, defaults.opts.home, "", 1, 9222},
        {{"--devtools-port=0b10010000000110"}, defaults.opts.home, "", 1, 9222},
        {{"--devtools-port=+9222"}, defaults.opts.home, "", 1, 9222},
        {{"--devtools-port=09222"}, defaults.opts.home, "", 1, 9222}, // a leading zero is still decimal
        {{"--devtools-port=9223372036854775807"}, defaults.opts.home, "", 1, 9223372036854775807},
        {{"--devtools-port=-9223372036854775808"}, defaults.opts.home, "", 1, -9223372036854775807 - 1},
        // Parsing stops at the first argument that is not an option, and after a lone "--".
        {{"budget.kalnora", "--home", "D:\\K"}, defaults.opts.home, "", 1, 0},
        {{"--home", "D:\\K", "-", "--data-dir=E:\\"}, "D:\\K", "", 1, 0},
        {{"--", "--home", "D:\\K"}, defaults.opts.home, "", 1, 0},
        {{"--home", "D:\\K", "--", "--help"}, "D:\\K", "", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.given));
        auto [parsed, err] = parseCommandLine(c.given, defaults);
        // ASSERT leaves the whole test at the first refused row, so the rows after it do not run;
        // the trace above names the row.
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(parsed.opts.home, c.home);
        EXPECT_EQ(parsed.opts.dataDir, c.dataDir);
        EXPECT_EQ(parsed.smokeHoldSeconds, c.smokeHold);
        // Parsing limits the port only to what a long long holds: negative and huge values come
        // back unchanged, so a valid port number cannot be assumed from a successful parse.
        EXPECT_EQ(parsed.opts.devtoolsPort, c.devtoolsPort);
    }
}

TEST(CommandLine, EveryOptionSetsItsOwnField) {
    // Each text option gets a different value, so one written into another's field shows up as a
    // mismatch.
    auto [parsed, err] = parseCommandLine({"--home=H", "--data-dir=D", "--node=n.exe", "--main=m.js", "--program-dir=P",
                                           "--set-data-dir=S", "--check-data-dir=C", "--uninstall=remove", "--quit",
                                           "--smoke-test", "--smoke-hold=7", "--browser", "--debug",
                                           "--devtools-port=9222"});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(parsed.opts.home, "H");
    EXPECT_EQ(parsed.opts.dataDir, "D");
    EXPECT_EQ(parsed.opts.node, "n.exe");
    EXPECT_EQ(parsed.opts.main, "m.js");
    EXPECT_EQ(parsed.programDir, "P");
    EXPECT_EQ(parsed.setDataDir, "S");
    EXPECT_EQ(parsed.checkDataDir, "C");
    EXPECT_EQ(parsed.uninstall, "remove");
    EXPECT_TRUE(parsed.quit);
    EXPECT_TRUE(parsed.opts.smoke);
    EXPECT_TRUE(parsed.opts.browser);
    EXPECT_TRUE(parsed.opts.debug);
    EXPECT_EQ(parsed.smokeHoldSeconds, 7) << "the hold is parsed in seconds; the run turns it into a duration";
    EXPECT_EQ(parsed.opts.devtoolsPort, 9222);

    // Without options every field keeps its default: the smoke hold's is one second.
    auto [none, noneErr] = parseCommandLine({});
    ASSERT_FALSE(noneErr) << noneErr.message();
    EXPECT_FALSE(none.quit || none.opts.smoke || none.opts.browser || none.opts.debug);
    // The joined text is empty only if all eight strings are, so one comparison covers them; a
    // failure shows the stray text but not which field held it.
    EXPECT_EQ(none.opts.home + none.opts.dataDir + none.opts.node + none.opts.main + none.programDir + none.setDataDir +
                  none.checkDataDir + none.uninstall,
              "");
    EXPECT_EQ(none.smokeHoldSeconds, 1);
    EXPECT_EQ(none.opts.devtoolsPort, 0);
}

TEST(CommandLine, SwitchesTakeAnExplicitTruthValue) {
    const std::pair<const char*, bool> cases[] = {
        {"--quit", true},        {"--quit=1", true},  {"--quit=t", true},      {"--quit=T", true},
        {"--quit=true", true},   {"--quit=TRUE", true}, {"--quit=True", true}, {"--quit=0", false},
        {"--quit=f", false},     {"--quit=F", false}, {"--quit=false", false}, {"--quit=FALSE", false},
        {"--quit=False", false},
    };
    for (const auto& [arg, want] : cases) {
        // The bare switch comes first and sets quit to true, so the rows with a false value show
        // that a later explicit value turns it off again.
        auto [parsed, err] = parseCommandLine({"--quit", arg});
        ASSERT_FALSE(err) << arg << ": " << err.message();
        EXPECT_EQ(parsed.quit, want) << arg;
    }
    // A switch never takes the next argument as its value.
    auto [parsed, err] = parseCommandLine({"--browser", "false", "--debug"});
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(parsed.opts.browser);
    EXPECT_FALSE(parsed.opts.debug) << "parsing stopped at \"false\"";
}

TEST(CommandLine, MistakesAreParseErrorsThatSayWhat) {
    // Messages name the option with one dash however it was typed, so "--help" is reported as
    // "-help"; only a syntax error repeats the argument unchanged. Names are case-sensitive, which
    // makes "--Home" an unknown option.
    const std::pair<args, std::string> cases[] = {
        {{"-h"}, "flag provided but not defined: -h"},
        {{"-help"}, "flag provided but not defined: -help"},
        {{"--help"}, "flag provided but not defined: -help"},
        {{"--no-such-option"}, "flag provided but not defined: -no-such-option"},
        {{"--Home=D:\\K"}, "flag provided but not defined: -Home"},
        {{"--home"}, "flag needs an argument: -home"},
        {{"--data-dir=E:\\", "--smoke-hold"}, "flag needs an argument: -smoke-hold"},
        {{"--smoke-hold=abc"}, "invalid value \"abc\" for flag -smoke-hold"},
        {{"--smoke-hold", "1.5"}, "invalid value \"1.5\" for flag -smoke-hold"},
        {{"--devtools-port="}, "invalid value \"\" for flag -devtools-port"},
        {{"--devtools-port=0x"}, "invalid value \"0x\" for flag -devtools-port"},
        {{"--devtools-port= 9222"}, "invalid value \" 9222\" for flag -devtools-port"},
        {{"--devtools-port=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -devtools-port"},
        {{"--devtools-port=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -devtools-port"},
        {{"--quit=maybe"}, "invalid boolean value \"maybe\" for -quit"},
        {{"--quit="}, "invalid boolean value \"\" for -quit"},
        {{"---home=x"}, "bad flag syntax: ---home=x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
    };
    arguments defaults;
    defaults.opts.home = "C:\\Users\\a";
    // The pair is taken by value because the loop inserts into the argument list, which the const
    // table would not allow.
    for (auto [given, message] : cases) {
        // Options before the mistake are parsed first; a refusal still gives back the defaults alone.
        given.insert(given.begin(), {"--data-dir=E:\\Dane", "--smoke-test"});
        auto [parsed, err] = parseCommandLine(given, defaults);
        EXPECT_EQ(err.message(), message) << ::testing::PrintToString(given);
        // The inserted "--data-dir" was valid and came before the mistake, yet its value must be
        // gone: a caller never sees half-applied options next to an error.
        EXPECT_EQ(parsed.opts.dataDir, "") << ::testing::PrintToString(given);
        EXPECT_FALSE(parsed.opts.smoke);
        EXPECT_EQ(parsed.opts.home, defaults.opts.home);
    }
}

TEST(CommandLine, ArgumentsAreQuotedAsWindowsProgramsReadThem) {
    // Quotes are added only for an empty argument or one with a space, tab or quote. Backslashes
    // matter only in front of a quote: in a\"b the one backslash doubles and the quote gets its
    // own, giving three. Without the doubling at the end of "C:\with space\", the last backslash
    // would escape the closing quote and the next argument would run into this one.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"C:\\Program Files\\Kalnora\\node.exe", "\"C:\\Program Files\\Kalnora\\node.exe\""},
        {"", "\"\""},
        {"a\tb", "\"a\tb\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\trailing\\", "C:\\trailing\\"},                 // nothing to quote: backslashes stay
        {"C:\\with space\\", "\"C:\\with space\\\\\""},       // before the closing quote they double
        {"a\\\"b", "\"a\\\\\\\"b\""},                          // before a quote: doubled, and the quote escaped
        {"a\\\\b c", "\"a\\\\b c\""},                          // elsewhere they stay as they are
        {"/LOG=C:\\Users\\Jan Nowak\\x.log", "\"/LOG=C:\\Users\\Jan Nowak\\x.log\""},
    };
    for (const auto& [arg, quoted] : cases) EXPECT_EQ(quoteArgument(arg), quoted) << arg;
    // The program and each argument are quoted on their own and joined by single spaces, so only
    // the part that holds a space gets quotes.
    EXPECT_EQ(commandLine("C:\\Kalnora\\runtime\\node.exe", {"main.js", "--data-dir", "D:\\My Budget"}),
              "C:\\Kalnora\\runtime\\node.exe main.js --data-dir \"D:\\My Budget\"");
    // With no arguments the line is the quoted program alone, without a trailing space.
    EXPECT_EQ(commandLine("C:\\Program Files\\x.exe", {}), "\"C:\\Program Files\\x.exe\"");
}

} // namespace
} // namespace kalnora
