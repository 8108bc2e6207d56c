// The rules of an update that need no file system: the refusals and their
// codes for the page, the installer's path and name, its switches.
#pragma once

#include "error.h"
#include "path_rules.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kalnora {

// The refusals of an update; each is also the code the page receives.
extern const errorKind errUpdatePath;         // "updatePath"
extern const errorKind errUpdateUnsigned;     // "updateUnsigned"
extern const errorKind errUpdateSignature;    // "updateSignature"
extern const errorKind errUpdateLaunchFailed; // "updateLaunchFailed"
extern const errorKind errUpdateBusy;         // "updateBusy"

// The switches the installer is started with, the log switch last.
std::vector<std::string> installerArguments(const std::string& logPath);

// The path rules that need no file system: an absolute path without NUL,
// directly in <dataDir>\updates (letter case folded by `fold`), named like an
// installer. The cleaned path, or an error wrapping "updatePath".
result<std::string> installerPath(std::string_view dataDir, std::string_view path, caseFolding fold);

// The code of a refusal: the first update kind it wraps, else "updateLaunchFailed".
std::string updateErrorCode(const error& refusal);
// The value the page receives for its update request: {"ok": true}, or
// {"ok": false, "error": <the refusal's code>}.
nlohmann::json updateAnswer(const error& refusal);

} // namespace kalnora
