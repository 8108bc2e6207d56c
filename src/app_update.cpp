// The page's two host services: installing a downloaded update, which ends
// the launcher once the installer runs, and choosing a folder.
#include "app.h"

#include "bridge.h"
#include "dialogs.h"
#include "update.h"

namespace kalnora {

namespace {

nlohmann::json updateAnswer(const error& refusal) {
    if (!refusal) return {{"ok", true}};
    return {{"ok", false}, {"error", updateErrorCode(refusal)}};
}

} // namespace

void app::installUpdate(replyFunction reply, long long id, const std::string& path) {
    // One check at a time; once an installer runs, the launcher is on its way out.
    if (closing || updating) {
        reply(hostReply(id, updateAnswer(errUpdateBusy)));
        return;
    }
    updating = true;
    std::string setupLog = joinPath(logDir, "update-setup.log");
    logger.printf("update: checking %s", baseName(path));
    background([this, reply = std::move(reply), id, folder = dataDir, path, setupLog] {
        static const authenticode windows;
        result<signer> outcome = runUpdate(windows, folder, path, setupLog);
        post([this, reply, id, outcome] {
            if (outcome.err) {
                updating = false;
                logger.printf("update refused: %v", outcome.err);
                reply(hostReply(id, updateAnswer(outcome.err)));
                return;
            }
            logger.printf("update: installer signed by %q (%s) started; Kalnora closes for it", outcome.value.name,
                          outcome.value.thumbprint);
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
