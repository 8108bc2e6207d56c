// Home and data folders on the file system, the paths Windows gives, and
// reading and writing the two settings files. The lexical rules are the
// core's (path_rules.h), as are the settings' text and values (settings.h).
#pragma once

#include "error.h"
#include "path_rules.h"
#include "settings.h"
#include "win32.h"

#include <string>
#include <string_view>
#include <vector>

namespace kalnora {

// ---- Paths ----

// The form Windows itself gives an absolute path (GetFullPathNameW: trailing
// dots and spaces of its elements dropped), cleaned; a relative path cleaned.
// Every path rule compares and hashes this form.
std::string windowsForm(std::string_view path);
// The path made absolute as Windows does it (a relative one against the
// process's current folder), in that form; an empty path stays empty.
std::string fullPath(std::string_view path);
// Lower-cases with the simple Unicode mapping, as folder comparisons do: the
// launcher's caseFolding.
std::string lowerPath(std::string_view path);
// Creates the folder and its missing parents; an existing folder is fine.
error createFolders(std::string_view path);
// The value of an environment variable, empty when unset.
std::string getEnv(std::string_view name);

// One entry of a folder, described by itself: a link is not followed.
struct folderEntry {
    std::string name;
    unsigned long attributes; // FILE_ATTRIBUTE_* flags
};
// The folder's entries other than "." and "..", in name order (bytes).
result<std::vector<folderEntry>> listFolder(std::string_view folder);

// The user's temporary folder (GetTempPathW), without a trailing separator.
result<std::string> temporaryFolder();
// The path Windows resolves an open file or folder to, links followed
// ("\\?\C:\..." for a drive's path).
result<std::string> resolvedPath(HANDLE file);
// Opens the folder itself, never what a link or junction of its name points
// to (such an entry is refused), and holds it: while the handle is open
// nobody can rename or delete the folder (on Windows: Wine keeps no sharing
// rules for folders). Its files can still be made and deleted.
result<uniqueHandle> holdFolder(std::string_view path);
// This process's user as a SID string ("S-1-5-21-...").
result<std::wstring> currentUserSid();
// Whether the held file or folder is owned by this process's user.
bool ownedByCurrentUser(HANDLE held);

// ---- Home and data folders ----

std::string defaultHome();
// 8 lowercase hex digits: FNV-1a of the home folder's Windows form, lower-cased.
std::string instanceKey(std::string_view home);
// Whether child is parent itself or lies inside it.
bool within(std::string_view parent, std::string_view child);
// The data folder to use for a folder that was proposed.
std::string dataFolderFor(std::string_view path);
std::vector<std::string> syncedFolders();
error checkDataFolder(std::string_view folder, std::string_view programFolder);
// 0 accepted; 2, 3, 4 refused (not local, in the program, synced); 5 not writable.
int checkFolderCode(std::string_view folder, std::string_view programFolder, bool writeTest);

// ---- Settings files ----

// Reads a settings file; always gives a usable file, also next to an error.
// An error with a Windows error code (systemCode) means that the file could
// not be read at all, so its content is unknown; one without, that what it
// holds is no settings object.
result<jsonFile> readJSONFile(const std::string& path);

result<location> loadLocation(std::string_view home);
// Whether the folder holds the budget database as a regular file.
bool hasDatabase(std::string_view folder);

} // namespace kalnora
