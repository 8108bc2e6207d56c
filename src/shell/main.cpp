#include "main.h"

#include "app.h"
#include "cleanup.h"
#include "instance.h"
#include "logs.h"
#include "paths.h"
#include "text.h"
#include "timeline.h"
#include "win32.h"

#include <algorithm>
#include <string_view>

namespace kalnora {

namespace {

using namespace std::chrono_literals;

std::string homeFolderOf(const arguments& cmd) { return cleanPath(cmd.opts.home); }

// Judges the location only: with the write test off, no folder is created and no file is written.
int checkDataDirCommand(const arguments& cmd) {
    return checkFolderCode(dataFolderFor(cmd.checkDataDir), cmd.programDir, false);
}

int setDataDirCommand(const arguments& cmd) {
    std::string folder = dataFolderFor(cmd.setDataDir);
    // This check creates the folder and a test file in it, so a folder that fails leaves the
    // stored location untouched.
    if (int code = checkFolderCode(folder, cmd.programDir, true); code != exitCode::ok) return code;
    // An unreadable file is replaced: its values read as empty.
    location loc = loadLocation(homeFolderOf(cmd)).value;
    loc.values["dataDir"] = folder;
    // A folder that already holds a database is marked ready at once; an empty new one is stored
    // as false.
    loc.values["ready"] = hasDatabase(folder);
    loc.values.erase("previous");
    return loc.save() ? exitCode::notWritable : exitCode::ok;
}

int uninstallCommand(const arguments& cmd, std::string_view key) {
    std::string home = homeFolderOf(cmd);
    quitInstance(key, 60s);
    if (cmd.uninstall == "remove") {
        // The data goes first, because the location file that says where it lies is inside the
        // home folder.
        removeData(loadLocation(home).value.dataDir(home));
        removeHome(home, false);
    } else {
        removeHome(home, true);
    }
    // The copies that updates left for their installers, in the user's temporary folder.
    if (auto [temporary, err] = temporaryFolder(); !err) removeInstallerCopies(temporary);
    return exitCode::ok;
}

int normalStart(arguments cmd, std::string_view key) {
    std::string home = homeFolderOf(cmd);
    std::string logDir = joinPath(home, "logs");
    if (createFolders(logDir)) return exitCode::failed;
    markStep("home and log folders");
    logger log(rotatingLog(joinPath(logDir, "launcher.log")));
    markStep("log opened");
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
    markStep("one-copy lock");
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

std::string launcherFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return ".";
        // A result equal to the buffer size means the path was cut off, so the buffer doubles,
        // from 260 to 520 characters, and the call is repeated.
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
    // Taken after the home path is resolved, so a relative home and its full form give the same
    // key.
    std::string key = instanceKey(homeFolderOf(cmd));
    markStep("arguments");

    if (!cmd.checkDataDir.empty()) return checkDataDirCommand(cmd);
    if (!cmd.setDataDir.empty()) return setDataDirCommand(cmd);
    if (cmd.quit) return quitInstance(key, 60s) ? exitCode::ok : exitCode::failed;
    if (!cmd.uninstall.empty()) return uninstallCommand(cmd, key);
    return normalStart(std::move(cmd), key);
}

} // namespace kalnora
