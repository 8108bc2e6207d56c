// The page's two host services: installing a downloaded update, which ends
// the launcher once the installer runs, and choosing a folder.
#include "app.h"

#include "bridge.h"
#include "dialogs.h"
#include "format.h"
#include "update.h"

namespace kalnora {

void app::installUpdate(replyFunction reply, long long id, const std::string& path) {
    // One check at a time; once an installer runs, the launcher is on its way out.
    if (closing.begun || updating) {
        reply(hostReply(id, updateAnswer(errUpdateBusy)));
        return;
    }
    updating = true;
    std::string setupLog = joinPath(logDir, "update-setup.log");
    // The name comes from the page: escaped, it cannot add lines of its own to the log.
    logger.printf("update: checking %s", escapeControls(baseName(path)));
    background([this, reply = std::move(reply), id, folder = dataDir, path, setupLog] {
        static const authenticode windows;
        // Shared, so that the task that takes it over can be copied; the copy goes with the last owner.
        auto checked = std::make_shared<result<checkedInstaller>>(checkInstaller(windows, folder, path));
        post([this, reply, id, setupLog, checked] {
            error refusal = checked->err;
            // Whether it starts is decided here, where closing is known: once closing has begun, nothing starts.
            if (!refusal && closing.begun) refusal = errorf("%w: Kalnora is closing", error(errUpdateBusy));
            if (!refusal)
                if (error err = checked->value.copy.start(setupLog))
                    refusal = errorf("%w: %v", error(errUpdateLaunchFailed), err);
            if (refusal) {
                updating = false;
                logger.printf("update refused: %v", refusal);
                reply(hostReply(id, updateAnswer(refusal)));
                return;
            }
            const signer& by = checked->value.by;
            logger.printf("update: installer signed by %q (%s) started; Kalnora closes for it", by.name,
                          by.thumbprint);
            // The page hears of the start before the launcher closes; `updating` stays set.
            reply(hostReply(id, updateAnswer({})));
            beginClose();
        });
    });
}

void app::answerPickFolder(HWND ownerWindow, replyFunction reply, long long id,
                           const std::string& start, const std::string& purpose) {
    std::string title = say(lang, purpose == "secondCopy" ? "pickSecondCopyFolder" : "pickFolder");
    auto [picked, err] = pickFolder(ownerWindow, start, title);
    if (err) logger.printf("folder picker: %v", err);
    reply(hostReply(id, picked.chosen ? nlohmann::json(picked.path) : nlohmann::json(nullptr)));
}

} // namespace kalnora
