// What the user is shown when a start fails, the budget is missing, the
// data stayed in its previous folder, or the server stopped by itself.
#include "app.h"

#include "dialogs.h"
#include "contract.h"
#include "recover.h"

namespace kalnora {

// Climbs from the path towards the root until it meets an existing directory; a plain file does
// not count. With only C:\a present, C:\a\b\c gives C:\a. When the parent equals the path itself
// there is nowhere left to climb, and that last path is returned even if it does not exist.
std::string nearestFolder(std::string_view path) {
    std::string current = cleanPath(path);
    for (;;) {
        DWORD attributes = GetFileAttributesW(utf16(current).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return current;
        std::string parent = parentPath(current);
        if (parent == current) return current;
        current = parent;
    }
}

namespace {

// The text of a button's key; the fresh start names the folder the data would move to.
std::string buttonText(lang language, int id, const std::string& dir) {
    switch (id) {
    case buttonRetry: return say(language, "retry");
    case buttonOpenFolder: return say(language, "openFolder");
    case buttonClose: return say(language, "close");
    case buttonRecover: return say(language, "recover");
    case buttonStartFresh: {
        std::string target = oldDataName(dir, localNow(), language, pathTaken);
        // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so the whole
        // target becomes the name.
        std::string name = target.substr(target.find_last_of('\\') + 1);
        return say(language, "startFresh", {"name", name});
    }
    default: return "";
    }
}

} // namespace

// startChoices turns the code into the buttons, the default button and the key of the text, so a
// new failure code is handled there. A smoke run records the failure and shows no dialog.
void app::startFailed(const std::string& dir, const std::string& code, const std::string& details) {
    if (smoke) {
        smokeFail("the server did not start: " + code + " " + details);
        return;
    }
    startChoice choice = startChoices(code);
    std::vector<dialogButton> buttons;
    for (int id : choice.buttons) buttons.push_back({id, buttonText(lang, id, dir)});
    dialog d = makeDialog(owner(), TD_ERROR_ICON, "startTitle", say(lang, choice.code, {"dir", dir, "log", serverLogPath()}),
                          buttons, choice.defaultButton, details);

    // Only opening the folder comes round again, so the user can look at the files and still
    // choose; every other answer leaves the function.
    for (;;) {
        switch (ask(d)) {
        // An abandoned dialog starts nothing and does not call finish, unlike Close, which falls
        // to the default case.
        case answerAbandoned: return;
        case buttonRetry: boot(false); return;
        // The data folder itself may be what is missing, so its nearest existing parent is opened.
        case buttonOpenFolder: openExternal(nearestFolder(dir)); continue;
        case buttonRecover: recoverDamaged(dir); return;
        case buttonStartFresh: startFresh(dir, details); return;
        default: finish(); return;
        }
    }
}

void app::dataMissing(const std::string& dir) {
    if (smoke) {
        smokeFail("the data folder has no budget: " + dir);
        return;
    }
    dialog d = makeDialog(owner(), TD_WARNING_ICON, "missingTitle", say(lang, "missing", {"dir", dir}),
                          {link(buttonRetry, "retry"), link(buttonEmptyBudget, "startNew"), link(buttonClose, "close")},
                          buttonRetry);
    switch (ask(d)) {
    case answerAbandoned: return;
    case buttonRetry: boot(false); return;
    case buttonEmptyBudget:
        // The values change before the save, and dataDir is read back from them before boot. A
        // failed save is only logged: this run goes on with the values in memory.
        location.values["dataDir"] = joinPath(opts.home, "data");
        location.values["ready"] = false;
        location.values.erase("previous");
        if (error err = location.save()) logger.printf("location file: %v", err);
        dataDir = location.dataDir(opts.home);
        boot(false);
        return;
    default: finish(); return;
    }
}

// The answer is ignored, so control goes back to the caller whichever way the dialog ends.
void app::showMovedBack(const std::string& dir, const std::string& details) {
    ask(makeDialog(owner(), TD_WARNING_ICON, "movedBackTitle", say(lang, "movedBack", {"dir", dir}),
                   {link(buttonClose, "close")}, 0, details));
}

void app::showCrash(const std::vector<std::string>& tail) {
    std::string details = joinLines(tail);
    dialog d = makeDialog(owner(), TD_ERROR_ICON, "crashTitle", say(lang, "crashText"),
                          {link(buttonRestart, "restart"), link(buttonClose, "close")}, buttonRestart, details);
    switch (ask(d)) {
    case answerAbandoned: return;
    case buttonRestart: boot(false); return;
    default: finish(); return;
    }
}

} // namespace kalnora
