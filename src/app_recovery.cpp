// Damaged data: find the newest automatic copy that opens and restore it,
// or start empty; data from a test version: rename it aside and start over.
// Every way back leads to the start-failure dialog again.
#include "app.h"

#include "dialogs.h"
#include "contract.h"
#include "recover.h"

namespace kalnora {

// The check runs on a worker with its own copies of the paths and the logger; its result returns
// through post, so recoverChosen can show a dialog on the UI thread.
void app::recoverDamaged(const std::string& dir) {
    background([this, dir, node = opts.node, main = opts.main, log = logger] {
        auto checked = checkRecover(node, main, dir);
        log.printf("recover check: %v %s", checked.err, checked.output);
        post([this, dir, checked] { recoverChosen(dir, checked.copy, checked.output, checked.err); });
    });
}

void app::recoverChosen(const std::string& dir, const std::optional<recoverable>& copy, const std::string& output,
                        const error& err) {
    // A check that failed is not the same as one that found no copy: only the latter goes on to
    // offer an empty start.
    if (err) {
        recoverFailed(dir, output);
        return;
    }
    dialog d;
    d.ownerWindow = owner();
    d.title = "Kalnora";
    if (copy) {
        d.icon = TD_INFORMATION_ICON;
        d.instruction = say(lang, "recoverFoundTitle");
        d.content = say(lang, "recoverFound",
                        {"date", copyMoment(copy->CreatedAt, lang), "count", transactionsText(copy->Transactions, lang)});
        d.buttons = {{buttonRecover, say(lang, "recoverApply")}, {buttonBack, say(lang, "back")}};
        d.defaultButton = buttonRecover;
    } else {
        d.icon = TD_WARNING_ICON;
        d.instruction = say(lang, "recoverNoneTitle");
        d.content = say(lang, "recoverNone");
        d.buttons = {{buttonEmptyBudget, say(lang, "startEmpty")}, {buttonBack, say(lang, "back")}};
        // With no copy to restore, the default is to go back, so confirming by habit does not
        // start an empty budget.
        d.defaultButton = buttonBack;
    }
    int chosen = d.show(lang);
    // Back and a dismissed dialog (IDCANCEL, 2) both end here before anything is applied, and the
    // start-failure dialog offers recovery again.
    if (chosen != buttonRecover && chosen != buttonEmptyBudget) {
        startFailed(dir, contract::dataDamaged, "");
        return;
    }
    // An empty name carries the choice to start empty through applyRecover and into the posted
    // step below.
    std::string name = copy ? copy->Name : "";
    background([this, dir, name, node = opts.node, main = opts.main, log = logger] {
        auto applied = applyRecover(node, main, dir, name);
        log.printf("recover apply %q: %v %s", name, applied.err, applied.value);
        post([this, dir, name, applied] {
            if (applied.err) {
                recoverFailed(dir, applied.value);
                return;
            }
            // This must precede boot, and only an empty start needs it; a restored copy brings its
            // own budget.
            if (name.empty()) expectNewBudget();
            boot(false);
        });
    });
}

void app::recoverFailed(const std::string& dir, const std::string& details) {
    dialog d;
    d.ownerWindow = owner();
    d.title = "Kalnora";
    d.icon = TD_ERROR_ICON;
    d.instruction = say(lang, "recoverFailedTitle");
    d.content = say(lang, "recoverFailed");
    d.details = details;
    d.buttons = {{buttonBack, say(lang, "back")}};
    d.show(lang);
    startFailed(dir, contract::dataDamaged, "");
}

void app::startFresh(const std::string& dir, const std::string& details) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    std::string target = oldDataName(dir, now, lang, pathTaken);
    // With no flags the move neither replaces an existing target nor copies to another volume, so
    // a failure leaves the old data under its old name.
    if (!MoveFileExW(utf16(dir).c_str(), utf16(target).c_str(), 0)) {
        // Read the Windows error first, before logging or the dialog can overwrite it.
        error err = winError();
        logger.printf("start fresh: %v", err);
        dialog d;
        d.ownerWindow = owner();
        d.title = "Kalnora";
        d.icon = TD_ERROR_ICON;
        d.instruction = say(lang, "freshFailedTitle");
        d.content = say(lang, "freshFailed", {"dir", dir});
        d.details = err.message();
        d.buttons = {{buttonBack, say(lang, "back")}};
        d.show(lang);
        startFailed(dir, contract::dataOlder, details);
        return;
    }
    logger.printf("start fresh: the old data is in %s", target);
    expectNewBudget();
    boot(false);
}

// Clears the "ready" mark in the location file before the next boot. A folder given by --data-dir
// leaves that file untouched, and a failed save is only logged, so the boot still goes ahead.
void app::expectNewBudget() {
    if (!opts.dataDir.empty()) return;
    location.values["ready"] = false;
    if (error err = location.save()) logger.printf("location file: %v", err);
}

} // namespace kalnora
