#include "main.h"

#include "app.h"
#include "cleanup.h"
#include "instance.h"
#include "logs.h"
#include "paths.h"
#include "text.h"
#include "win32.h"

#include <objbase.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <string_view>

namespace kalnora {

namespace {

using namespace std::chrono_literals;

// One option of the command line: a text, an integer or a switch.
struct optionRule {
    std::string_view name;
    enum { text, integer, toggle } kind;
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
    if (v.size() > 2 && v[0] == '0') {
        char p = static_cast<char>(v[1] | 0x20);
        base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
        if (base != 10) v.remove_prefix(2);
    }
    unsigned long long magnitude = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    if (magnitude > (negative ? 9223372036854775808ull : 9223372036854775807ull)) return std::nullopt;
    return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

std::string homeFolderOf(const arguments& cmd) { return cleanPath(cmd.opts.home); }

int checkDataDirCommand(const arguments& cmd) {
    return checkFolderCode(dataFolderFor(cmd.checkDataDir), cmd.programDir, false);
}

int setDataDirCommand(const arguments& cmd) {
    std::string folder = dataFolderFor(cmd.setDataDir);
    if (int code = checkFolderCode(folder, cmd.programDir, true); code != exitCode::ok) return code;
    // An unreadable file is replaced: its values read as empty.
    location loc = loadLocation(homeFolderOf(cmd)).value;
    loc.values["dataDir"] = folder;
    loc.values["ready"] = hasDatabase(folder);
    loc.values.erase("previous");
    return loc.save() ? exitCode::notWritable : exitCode::ok;
}

int uninstallCommand(const arguments& cmd, std::string_view key) {
    std::string home = homeFolderOf(cmd);
    quitInstance(key, 60s);
    if (cmd.uninstall == "remove") {
        removeData(loadLocation(home).value.dataDir(home));
        removeHome(home, false);
    } else {
        removeHome(home, true);
    }
    return exitCode::ok;
}

int normalStart(arguments cmd, std::string_view key) {
    std::string home = homeFolderOf(cmd);
    std::string logDir = joinPath(home, "logs");
    if (createFolders(logDir)) return exitCode::failed;
    logger log(rotatingLog(joinPath(logDir, "launcher.log")));
    lang language = languageFor(GetUserDefaultUILanguage());
    if (cmd.opts.smoke) log.line("smoke test");

    acquiredInstance instance = acquireInstance(key, 30s);
    if (!instance.owned) {
        if (instance.err) {
            log.printf("second start: %v", instance.err);
            return exitCode::failed;
        }
        log.line("second start: the running window came to the front");
        return exitCode::ok;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::string folder = launcherFolder();
    if (cmd.opts.node.empty()) cmd.opts.node = joinPath(folder, "runtime\\node.exe");
    if (cmd.opts.main.empty()) cmd.opts.main = joinPath(folder, "app\\dist\\main.js");
    cmd.opts.home = home;
    // Past the run's 180-second deadline a longer hold changes nothing; the bound keeps the milliseconds in range.
    cmd.opts.smokeHold = std::chrono::seconds(std::clamp(cmd.smokeHoldSeconds, 0LL, 86'400LL));
    // Background tasks may still hold it while the process ends: it is never destroyed.
    auto* application = new app(std::move(cmd.opts), language, std::string(key), log, logDir);
    return application->run();
}

} // namespace

result<arguments> parseCommandLine(const std::vector<std::string>& args, arguments cmd) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break; // "--" ends the options
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return {cmd, errorf("bad flag syntax: %s", arg)};
        std::optional<std::string_view> value;
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const optionRule* rule = nullptr;
        for (const auto& s : knownOptions())
            if (s.name == name) rule = &s;
        if (!rule) return {cmd, errorf("flag provided but not defined: -%s", name)}; // -h and -help too

        if (rule->kind == optionRule::toggle) {
            std::optional<bool> on = value ? parseToggle(*value) : true;
            if (!on) return {cmd, errorf("invalid boolean value %q for -%s", *value, name)};
            rule->setToggle(cmd, *on);
            continue;
        }
        if (!value) {
            if (i + 1 == args.size()) return {cmd, errorf("flag needs an argument: -%s", name)};
            value = args[++i];
        }
        if (rule->kind == optionRule::text) {
            rule->setText(cmd, *value);
        } else {
            std::optional<long long> n = parseInteger(*value);
            if (!n) return {cmd, errorf("invalid value %q for flag -%s", *value, name)};
            rule->setInteger(cmd, *n);
        }
    }
    return {cmd, {}};
}

std::string launcherFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return ".";
        if (n < path.size()) return parentPath(utf8(std::wstring_view(path.data(), n)));
        path.resize(path.size() * 2);
    }
}

int run(const std::vector<std::string>& args) {
    arguments defaults;
    defaults.opts.home = defaultHome();
    auto [cmd, err] = parseCommandLine(args, std::move(defaults));
    if (err) return exitCode::usage;
    // The server runs in another folder: every path option is resolved here,
    // once, against the folder the launcher was started in.
    for (std::string* path : {&cmd.opts.home, &cmd.opts.dataDir, &cmd.opts.node, &cmd.opts.main})
        *path = fullPath(*path);
    if (cmd.programDir.empty()) cmd.programDir = launcherFolder();
    std::string key = instanceKey(homeFolderOf(cmd));

    if (!cmd.checkDataDir.empty()) return checkDataDirCommand(cmd);
    if (!cmd.setDataDir.empty()) return setDataDirCommand(cmd);
    if (cmd.quit) return quitInstance(key, 60s) ? exitCode::ok : exitCode::failed;
    if (!cmd.uninstall.empty()) return uninstallCommand(cmd, key);
    return normalStart(std::move(cmd), key);
}

} // namespace kalnora
