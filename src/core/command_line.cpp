/*
 * Reads the launcher's own command line and writes those of child processes. Parsing looks each
 * name up in one table of rules, converts the value by the rule's kind and stores it through the
 * rule's setter into a copy of the defaults, which is returned only if every option read was
 * accepted. Quoting works the other way: each argument is wrapped so that the usual Windows rules
 * split the line back into the same list.
 */
#include "command_line.h"

#include "format.h"

#include <charconv>
#include <functional>
#include <optional>

namespace kalnora {

namespace {

// One option of the command line: a text, an integer or a switch.
struct optionRule {
    std::string_view name;
    enum { text, integer, toggle } kind;
    // Only the setter that matches kind is filled in; calling another would throw, as it is an
    // empty std::function.
    std::function<void(arguments&, std::string_view)> setText{};
    std::function<void(arguments&, long long)> setInteger{};
    std::function<void(arguments&, bool)> setToggle{};
};

const std::vector<optionRule>& knownOptions() {
    static const std::vector<optionRule> rules = {
        {"home", optionRule::text, [](arguments& c, std::string_view v) { c.opts.home = v; }},
        {"data-dir", optionRule::text, [](arguments& c, std::string_view v) { c.opts.dataDir = v; }},
        {"node", optionRule::text, [](arguments& c, std::string_view v) { c.opts.node = v; }},
        {"main", optionRule::text, [](arguments& c, std::string_view v) { c.opts.main = v; }},
        {"program-dir", optionRule::text, [](arguments& c, std::string_view v) { c.programDir = v; }},
        {"set-data-dir", optionRule::text, [](arguments& c, std::string_view v) { c.setDataDir = v; }},
        {"check-data-dir", optionRule::text, [](arguments& c, std::string_view v) { c.checkDataDir = v; }},
        {"uninstall", optionRule::text, [](arguments& c, std::string_view v) { c.uninstall = v; }},
        {"quit", optionRule::toggle, {}, {}, [](arguments& c, bool v) { c.quit = v; }},
        {"smoke-test", optionRule::toggle, {}, {}, [](arguments& c, bool v) { c.opts.smoke = v; }},
        {"smoke-hold", optionRule::integer, {}, [](arguments& c, long long v) { c.smokeHoldSeconds = v; }},
        {"browser", optionRule::toggle, {}, {}, [](arguments& c, bool v) { c.opts.browser = v; }},
        {"debug", optionRule::toggle, {}, {}, [](arguments& c, bool v) { c.opts.debug = v; }},
        {"devtools-port", optionRule::integer, {}, [](arguments& c, long long v) { c.opts.devtoolsPort = v; }},
    };
    return rules;
}

std::optional<bool> parseToggle(std::string_view v) {
    for (auto yes : {"1", "t", "T", "true", "TRUE", "True"})
        if (v == yes) return true;
    for (auto no : {"0", "f", "F", "false", "FALSE", "False"})
        if (v == no) return false;
    return std::nullopt;
}

// A signed integer in decimal, or with a 0x, 0o or 0b prefix.
std::optional<long long> parseInteger(std::string_view v) {
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    int base = 10;
    // More than two characters are required, so a bare "0x" stays decimal and fails at the x. A
    // leading zero alone does not mean octal: "010" is 10, while "0o10" is 8.
    if (v.size() > 2 && v[0] == '0') {
        char p = static_cast<char>(v[1] | 0x20);
        base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
        if (base != 10) v.remove_prefix(2);
    }
    unsigned long long magnitude = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
    // The whole text must be consumed, so "12a" is refused. Parsing into an unsigned type also
    // refuses a second sign, as in "--5".
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    // The negative side reaches one further, so -9223372036854775808 is accepted while the same
    // number without its sign is not.
    if (magnitude > (negative ? 9223372036854775808ull : 9223372036854775807ull)) return std::nullopt;
    return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

} // namespace

result<arguments> parseCommandLine(const std::vector<std::string>& args, arguments defaults) {
    arguments cmd = defaults;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // The first argument that is not an option, a lone "-" included, ends the parsing, and
        // whatever follows it is not read.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break; // "--" ends the options
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return {defaults, errorf("bad flag syntax: %s", arg)};
        std::optional<std::string_view> value;
        // Only the first equals sign splits, so "-home=a=b" gives the value "a=b", and "-home="
        // gives an empty value rather than a missing one.
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const optionRule* rule = nullptr;
        for (const auto& s : knownOptions())
            if (s.name == name) rule = &s;
        if (!rule) return {defaults, errorf("flag provided but not defined: -%s", name)}; // -h and -help too

        if (rule->kind == optionRule::toggle) {
            // A switch never takes the next argument: "-debug false" turns debug on and then stops
            // at "false", so turning it off needs "-debug=false".
            std::optional<bool> on = value ? parseToggle(*value) : true;
            if (!on) return {defaults, errorf("invalid boolean value %q for -%s", *value, name)};
            rule->setToggle(cmd, *on);
            continue;
        }
        if (!value) {
            if (i + 1 == args.size()) return {defaults, errorf("flag needs an argument: -%s", name)};
            // The next argument is taken as it stands, even with a leading dash: "-home -debug"
            // sets home to "-debug".
            value = args[++i];
        }
        if (rule->kind == optionRule::text) {
            rule->setText(cmd, *value);
        } else {
            std::optional<long long> n = parseInteger(*value);
            if (!n) return {defaults, errorf("invalid value %q for flag -%s", *value, name)};
            rule->setInteger(cmd, *n);
        }
    }
    return {cmd, {}};
}

// An empty argument needs quotes or it would vanish from the line. A backslash run is held back
// until the next character shows whether it must be doubled: a\"b has one backslash before the
// quote, so 1 * 2 + 1 = 3 are written there, while the one in C:\my dir stays single.
std::string quoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows: then each is doubled.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\'); // the closing quote follows
    return out + "\"";
}

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line = quoteArgument(program);
    for (const auto& arg : args) line += " " + quoteArgument(arg);
    return line;
}

} // namespace kalnora
