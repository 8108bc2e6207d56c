// Which files are the launcher's and the server's, by their names alone:
// cleanup and uninstall delete only files recognised here.
#pragma once

#include "path_rules.h"

#include <string_view>

namespace kalnora {

// The budget database and its companions, the server's move and write-test files.
bool isDataFile(std::string_view name, caseFolding fold);
// The server's automatic copies and their state files.
bool isBackupFile(std::string_view name, caseFolding fold);
// An installer, or the part of one whose download was cut off.
bool isUpdateFile(std::string_view name);
// The installer's file name: "Kalnora-<major>.<minor>.<patch>-setup.exe".
bool isInstallerName(std::string_view name);

// The folder an update's installer is copied to before its start (in the
// temporary folder): "Kalnora-update-" and 16 lowercase hexadecimal digits.
inline constexpr std::string_view installerCopyPrefix = "Kalnora-update-";
bool isInstallerCopyFolder(std::string_view name);

} // namespace kalnora
