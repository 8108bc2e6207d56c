/*
 * Checks an installer's path and turns a refusal into the answer the page gets. The refusals of
 * installerPath wrap errUpdatePath, updateErrorCode finds that kind again inside the error, and
 * updateAnswer puts its code into JSON. An empty error stands for success.
 */
#include "update_rules.h"

#include "file_names.h"
#include "format.h"

namespace kalnora {

const errorKind errUpdatePath{"updatePath"};
const errorKind errUpdateUnsigned{"updateUnsigned"};
const errorKind errUpdateSignature{"updateSignature"};
const errorKind errUpdateLaunchFailed{"updateLaunchFailed"};
const errorKind errUpdateBusy{"updateBusy"};

std::vector<std::string> installerArguments(const std::string& logPath) {
    return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/RELAUNCH=1", "/LOG=" + logPath};
}

result<std::string> installerPath(std::string_view dataDir, std::string_view path, caseFolding fold) {
    if (dataDir.empty() || path.empty() || path.find('\0') != std::string_view::npos || !isAbsolutePath(path))
        return {{}, errorf("%w: not an absolute path", error(errUpdatePath))};
    std::string cleaned = cleanPath(path);
    std::string updates = joinPath(cleanPath(dataDir), "updates");
    if (fold(parentPath(cleaned)) != fold(updates))
        return {{}, errorf("%w: outside the updates folder", error(errUpdatePath))};
    if (!isInstallerName(baseName(cleaned))) return {{}, errorf("%w: not an installer's name", error(errUpdatePath))};
    return {cleaned, {}};
}

std::string updateErrorCode(const error& refusal) {
    for (const errorKind* kind : {&errUpdatePath, &errUpdateUnsigned, &errUpdateSignature, &errUpdateLaunchFailed,
                                  &errUpdateBusy})
        if (refusal.is(*kind)) return kind->code;
    return errUpdateLaunchFailed.code;
}

nlohmann::json updateAnswer(const error& refusal) {
    if (!refusal) return {{"ok", true}};
    return {{"ok", false}, {"error", updateErrorCode(refusal)}};
}

} // namespace kalnora
