// Damaged data: find the newest automatic copy that opens and restore it,
// or start empty; data from a test version: rename it aside and start over.
// Every way back leads to the start-failure dialog again.
#include "app.h"

#include "dialogs.h"
#include "contract.h"
#include "recover.h"

namespace kalnora {

// Starts the recovery check on a background thread, shows its outcome in a dialog on the UI
// thread, and hands the chosen repair to a second background task. The tasks work on copies of the
// options and the logger, and come back through post. Since a quit can arrive during either wait,
// closing is tested again before a result is used. Both ways of starting over end in boot(false),
// after expectNewBudget if no budget is left in the folder.
void app::recoverDamaged(const std::string& dir) {
    if (closing.begun) return;
    background([this, dir, node = opts.node, main = opts.main, log = logger] {
        auto checked = checkRecover(node, main, dir);
        log.printf("recover check: %v %s", checked.err, checked.output);
        post([this, dir, checked] {
            if (!closing.begun) recoverChosen(dir, checked.copy, checked.output, checked.err);
        });
    });
}

void app::recoverChosen(const std::string& dir, const std::optional<recoverable>& copy, const std::string& output,
                        const error& err) {
    if (err) {
        recoverFailed(dir, output);
        return;
    }
    // Restoring is the default when a copy was found; without one the default is to go back, so
    // starting empty takes a deliberate choice.
    dialog d = copy ? makeDialog(owner(), TD_INFORMATION_ICON, "recoverFoundTitle",
                                 say(lang, "recoverFound",
                                     {"date", copyMoment(copy->CreatedAt, lang), "count",
                                      transactionsText(copy->Transactions, lang)}),
                                 {link(buttonRecover, "recoverApply"), link(buttonBack, "back")}, buttonRecover)
                    : makeDialog(owner(), TD_WARNING_ICON, "recoverNoneTitle", say(lang, "recoverNone"),
                                 {link(buttonEmptyBudget, "startEmpty"), link(buttonBack, "back")}, buttonBack);
    int chosen = ask(d);
    // ask gives this answer once closing has begun, so no further dialog may follow.
    if (chosen == answerAbandoned) return;
    if (chosen != buttonRecover && chosen != buttonEmptyBudget) {
        startFailed(dir, contract::dataDamaged, "");
        return;
    }
    // An empty name carries the choice to start empty through the task to the test before boot.
    std::string name = copy ? copy->Name : "";
    background([this, dir, name, node = opts.node, main = opts.main, log = logger] {
        auto applied = applyRecover(node, main, dir, name);
        log.printf("recover apply %q: %v %s", name, applied.err, applied.value);
        post([this, dir, name, applied] {
            if (closing.begun) return;
            if (applied.err) {
                recoverFailed(dir, applied.value);
                return;
            }
            if (name.empty()) expectNewBudget();
            boot(false);
        });
    });
}

void app::recoverFailed(const std::string& dir, const std::string& details) {
    if (ask(makeDialog(owner(), TD_ERROR_ICON, "recoverFailedTitle", say(lang, "recoverFailed"),
                       {link(buttonBack, "back")}, 0, details)) == answerAbandoned)
        return;
    startFailed(dir, contract::dataDamaged, "");
}

void app::startFresh(const std::string& dir, const std::string& details) {
    if (closing.begun) return;
    std::string target = oldDataName(dir, localNow(), lang, pathTaken);
    // Without flags the move fails if the target exists or lies on another volume, so nothing is
    // overwritten or half copied.
    if (!MoveFileExW(utf16(dir).c_str(), utf16(target).c_str(), 0)) {
        // Taken before logging or the dialog can change the thread's last error.
        error err = winError();
        logger.printf("start fresh: %v", err);
        if (ask(makeDialog(owner(), TD_ERROR_ICON, "freshFailedTitle", say(lang, "freshFailed", {"dir", dir}),
                           {link(buttonBack, "back")}, 0, err.message())) == answerAbandoned)
            return;
        startFailed(dir, contract::dataOlder, details);
        return;
    }
    logger.printf("start fresh: the old data is in %s", target);
    expectNewBudget();
    boot(false);
}

// Clears "ready", because boot reports missing data instead of launching when the flag is set and
// the folder has no database. A folder given in the options skips that test. If saving fails, the
// cleared value in memory still lets this run's boot pass.
void app::expectNewBudget() {
    if (!opts.dataDir.empty()) return;
    location.values["ready"] = false;
    if (error err = location.save()) logger.printf("location file: %v", err);
}

} // namespace kalnora
