// Deleting the launcher's and the server's files: emptying the previous data
// folder after a move, and uninstall. Only files recognised by name go.
#pragma once

#include "file_names.h"

#include <string>
#include <string_view>
#include <vector>

namespace kalnora {

// The names of file_names.h with letter case folded as Windows does (lowerPath).
bool isDataFile(std::string_view name);
bool isBackupFile(std::string_view name);

// The names of the folder's regular files in name order; empty when unlistable.
std::vector<std::string> regularFiles(std::string_view folder);
// Size of a regular file in bytes; -1 when missing, unreadable or not regular.
long long fileSize(std::string_view path);
bool sameFolder(std::string_view a, std::string_view b);

int removeUpdates(std::string_view folder);
// Removes the installer copies that earlier updates left in the folder (the
// temporary folder): in each installer-copy folder that is a real folder (not
// a link) owned by this user, its installer files, then the folder when it is
// empty. A folder that its launcher still holds stays. The number of files
// deleted.
int removeInstallerCopies(std::string_view folder);
int cleanupPrevious(std::string_view previous, std::string_view current);
int removeData(std::string_view folder);
void removeHome(std::string_view home, bool keepSettings);

} // namespace kalnora
