// The command line an installer, a shortcut or a script hands over.
//
// Argument lists are built from the table of options: each option with one
// or two dashes, its value after "=" or as the next argument, switches alone
// or with a truth value, integers in decimal or with a base prefix, at and
// past the 64-bit edges, repeats, unknown options and mistakes, a lone "--"
// or another argument that ends the options. Every item is built knowing
// what it means, so a model gives the parse: a repeated option keeps its
// last value, parsing stops at the first argument that is not an option or
// after "--", and any mistake refuses the whole line with the defaults
// unchanged. Any bytes at all, cut into arguments, parse or are refused the
// same way. The command line built for a child reads back, by Windows'
// rules, as exactly the arguments it was built from.
#include "command_line.h"
#include "generate.h"
#include "property.h"

#include <map>
#include <optional>
#include <tuple>

using namespace kalnora;
using namespace kalnora::fuzz;

namespace {

enum class optionKind { text, integer, toggle };

struct optionRule {
    const char* name;
    optionKind kind;
};

constexpr optionRule optionRules[] = {
    {"home", optionKind::text},         {"data-dir", optionKind::text},       {"node", optionKind::text},
    {"main", optionKind::text},         {"program-dir", optionKind::text},    {"set-data-dir", optionKind::text},
    {"check-data-dir", optionKind::text}, {"uninstall", optionKind::text},    {"quit", optionKind::toggle},
    {"smoke-test", optionKind::toggle}, {"smoke-hold", optionKind::integer},  {"browser", optionKind::toggle},
    {"debug", optionKind::toggle},      {"devtools-port", optionKind::integer},
};

// What the parse gives, by option name: the model's record.
struct modelLine {
    std::map<std::string, std::string> texts;
    std::map<std::string, long long> integers;
    std::map<std::string, bool> toggles;
};

// Each option's field in the parser's record.
modelLine fromParsed(const arguments& a) {
    return {{{"home", a.opts.home},
             {"data-dir", a.opts.dataDir},
             {"node", a.opts.node},
             {"main", a.opts.main},
             {"program-dir", a.programDir},
             {"set-data-dir", a.setDataDir},
             {"check-data-dir", a.checkDataDir},
             {"uninstall", a.uninstall}},
            {{"smoke-hold", a.smokeHoldSeconds}, {"devtools-port", a.opts.devtoolsPort}},
            {{"quit", a.quit}, {"smoke-test", a.opts.smoke}, {"browser", a.opts.browser}, {"debug", a.opts.debug}}};
}

bool operator==(const modelLine& a, const modelLine& b) {
    return std::tie(a.texts, a.integers, a.toggles) == std::tie(b.texts, b.integers, b.toggles);
}

std::string describe(const modelLine& m) {
    std::string out;
    for (const auto& [k, v] : m.texts) out += k + "=" + printable(v) + " ";
    for (const auto& [k, v] : m.integers) out += k + "=" + std::to_string(v) + " ";
    for (const auto& [k, v] : m.toggles) out += k + "=" + (v ? "true " : "false ");
    return out;
}

std::string join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += printable(a) + " ";
    return out;
}

// An integer's text in one of the forms the parser reads, and its value.
std::string integerText(source& in, long long value) {
    unsigned long long magnitude = value < 0 ? 0 - static_cast<unsigned long long>(value) : value;
    int base = in.pick({10, 10, 16, 8, 2});
    std::string digits;
    do {
        unsigned d = magnitude % base;
        digits.insert(digits.begin(), static_cast<char>(d < 10 ? '0' + d : (in.coin() ? 'a' : 'A') + d - 10));
        magnitude /= base;
    } while (magnitude > 0);
    std::string prefix = base == 16 ? in.pick({"0x", "0X"}) : base == 8 ? in.pick({"0o", "0O"}) : base == 2 ? in.pick({"0b", "0B"}) : "";
    if (base == 10 && in.below(4) == 0) digits.insert(0, in.pick({"0", "00"})); // leading zeros stay decimal
    std::string sign = value < 0 ? "-" : in.below(4) == 0 ? "+" : "";
    return sign + prefix + digits;
}

// Texts that are no integer, however read: forms and numbers out of range.
constexpr const char* notIntegers[] = {"",    "0x",  "+",   "-",   " 1",  "1 ",  "1.5",  "1e3", "abc",
                                       "1_000", "0o8", "0b2", "0xg", "--1", "+-1", "9223372036854775808",
                                       "-9223372036854775809", "0x8000000000000000", "18446744073709551616"};

constexpr const char* truths[] = {"1", "t", "T", "true", "TRUE", "True"};
constexpr const char* falsehoods[] = {"0", "f", "F", "false", "FALSE", "False"};
constexpr const char* notTruthValues[] = {"", "yes", "no", "tRUE", "2", "on", " true", "-1"};

// A text value: any bytes but NUL, which no Windows argument holds.
std::string anyText(source& in) {
    std::string value = in.coin() ? std::string(in.pick({"C:\\Users\\ola\\Kalnora", "D:\\K=x", "-x", "--home", "",
                                                         "remove", "keep", "C:\\Program Files\\Kalnora\\", "a \"b\""}))
                                  : in.text(24);
    std::erase(value, '\0');
    return value;
}

struct builtLine {
    std::vector<std::string> args;
    modelLine want;
    bool refused = false;
};

builtLine buildLine(source& in, const modelLine& defaults) {
    builtLine line{{}, defaults};
    bool stopped = false;
    auto apply = [&](auto&& effect) {
        if (!stopped && !line.refused) effect();
    };
    for (size_t items = in.below(12); items > 0; --items) {
        switch (in.below(12)) {
        case 0: { // the end of the options, and whatever follows
            line.args.push_back(in.pick({"--", "-", "", "budget.kalnora", "C:\\x"}));
            apply([&] { stopped = true; });
            break;
        }
        case 1: { // an option that does not exist, or a mistake of form
            static const char* const wrong[] = {"-h", "-help", "--help", "--Home=D:\\K", "--HOME", "--home ",
                                                "--no-such-option", "---home=x", "-=x", "--=x", "--smoke_test"};
            line.args.push_back(in.pick(wrong));
            apply([&] { line.refused = true; });
            break;
        }
        default: {
            const optionRule& rule = in.pick(optionRules);
            std::string option = std::string(in.coin() ? "--" : "-") + rule.name;
            bool inline_ = in.coin();
            std::string value;
            std::optional<long long> number;
            std::optional<bool> truth;
            bool wellFormed = true;
            switch (rule.kind) {
            case optionKind::text: value = anyText(in); break;
            case optionKind::integer:
                if (in.below(4) == 0) {
                    value = in.pick(notIntegers);
                    wellFormed = false;
                } else {
                    number = in.edgyInteger();
                    value = integerText(in, *number);
                }
                break;
            case optionKind::toggle:
                if (in.coin()) { // alone: on
                    line.args.push_back(option);
                    apply([&] { line.want.toggles[rule.name] = true; });
                    continue;
                }
                inline_ = true; // a switch never takes the next argument
                switch (in.below(3)) {
                case 0: value = in.pick(truths); truth = true; break;
                case 1: value = in.pick(falsehoods); truth = false; break;
                default: value = in.pick(notTruthValues); wellFormed = false;
                }
                break;
            }
            if (inline_) {
                line.args.push_back(option + "=" + value);
            } else {
                line.args.push_back(option);
                if (in.below(10) == 0) { // the value is missing: the line ends here
                    apply([&] { line.refused = true; });
                    items = 1;
                    break;
                }
                line.args.push_back(value);
            }
            apply([&] {
                if (!wellFormed) line.refused = true;
                else if (rule.kind == optionKind::text) line.want.texts[rule.name] = value;
                else if (rule.kind == optionKind::integer) line.want.integers[rule.name] = *number;
                else line.want.toggles[rule.name] = *truth;
            });
        }
        }
    }
    return line;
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

arguments someDefaults() {
    arguments defaults;
    defaults.opts.home = "C:\\Users\\a";
    defaults.opts.dataDir = "E:\\default";
    defaults.uninstall = "keep";
    defaults.opts.debug = true;
    defaults.smokeHoldSeconds = 7;
    defaults.opts.devtoolsPort = -5;
    return defaults;
}

void parseBuiltLine(source& in) {
    arguments defaults = someDefaults();
    builtLine line = buildLine(in, fromParsed(defaults));
    show("arguments", join(line.args));
    auto [parsed, err] = parseCommandLine(line.args, defaults);
    show("parsed", describe(fromParsed(parsed)));
    if (line.refused) {
        REQUIRE(err, "an unknown option, a missing or malformed value, or -h is a parse error");
        REQUIRE(!err.message().empty(), "a parse error says what");
        REQUIRE(fromParsed(parsed) == fromParsed(defaults), "a refused line gives the defaults, nothing half-parsed");
        return;
    }
    REQUIRE(!err, "options of the table with well-formed values parse");
    show("expected", describe(line.want));
    REQUIRE(fromParsed(parsed) == line.want,
            "each option sets its field, the last of a repeated option counts, parsing stops at a non-option or --");
}

void parseAnyArguments(std::string_view rest) {
    // The arguments, separated by NUL bytes as no Windows argument can hold one.
    std::vector<std::string> args;
    while (!rest.empty() && args.size() < 64) {
        size_t nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    show("arguments", join(args));
    arguments defaults = someDefaults();
    auto [parsed, err] = parseCommandLine(args, defaults);
    if (err) {
        REQUIRE(!err.message().empty(), "a parse error says what");
        REQUIRE(fromParsed(parsed) == fromParsed(defaults), "a refused line gives the defaults, nothing half-parsed");
    } else {
        // An option line with a non-option added at its end parses the same.
        std::vector<std::string> longer = args;
        longer.push_back("--");
        longer.push_back("--no-such-option");
        auto [again, againErr] = parseCommandLine(longer, defaults);
        REQUIRE(!againErr && fromParsed(again) == fromParsed(parsed), "nothing after a lone -- is parsed");
    }
    REQUIRE(windowsArguments(commandLine("C:\\Program Files\\Kalnora\\runtime\\node.exe", args)) == args,
            "a child's command line reads back as exactly its arguments");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    newCase();
    parseAnyArguments(bytes(data, size));
    source in(data, size);
    newCase();
    parseBuiltLine(in);
    return 0;
}
