// Home and data folders, path rules, and the two settings files.
#pragma once

#include "error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kalnora {

// ---- Paths (Windows rules, lexical) ----

// Cleans a path lexically: '/' becomes '\', repeated separators collapse,
// "." and ".." are resolved, no trailing separator except at a root; an
// empty path becomes ".".
std::string cleanPath(std::string_view path);
// True for a path with a drive letter and a root ("C:\x") or a UNC path.
bool isAbsolutePath(std::string_view path);
// The two joined with one separator, cleaned.
std::string joinPath(std::string_view a, std::string_view b);
// The folder that holds the path (cleaned), "." when it has none.
std::string parentPath(std::string_view path);
// The last element of the path (either separator); "\\" for a root, "." for
// an empty path.
std::string_view baseName(std::string_view path);
// The form Windows itself gives an absolute path (GetFullPathNameW: trailing
// dots and spaces of its elements dropped), cleaned; a relative path cleaned.
// Every path rule compares and hashes this form.
std::string windowsForm(std::string_view path);
// The path made absolute as Windows does it (a relative one against the
// process's current folder), in that form; an empty path stays empty.
std::string fullPath(std::string_view path);
// Lower-cases with the simple Unicode mapping, as folder comparisons do.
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

// ---- Home and data folders ----

extern const errorKind errNotLocalPath;  // "path"
extern const errorKind errInsideProgram; // "program"
extern const errorKind errInsideSynced;  // "synced"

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

// A JSON settings file held whole in memory and written back whole.
struct jsonFile {
    std::string path;
    nlohmann::json values = nlohmann::json::object(); // always an object

    bool flag(std::string_view key) const;        // true only for the JSON value true
    std::string text(std::string_view key) const; // a string value, else empty
    long long number(std::string_view key) const; // a number truncated toward zero, else 0
    error save() const;
};

// Settings nest two levels deep; a file nested deeper than this is unreadable.
inline constexpr int settingsDepthLimit = 64;
// JSON text made fit for the parser, or an error when it nests deeper than
// settingsDepthLimit. Read leniently, as the JSON standard allows: a byte that
// is not UTF-8 and a lone surrogate escape become U+FFFD, so the other values
// of the file survive.
result<std::string> lenientJSONText(std::string_view text);
// Reads a settings file; always gives a usable file, also next to an error.
result<jsonFile> readJSONFile(const std::string& path);
// The encoded form save writes: two-space indent, sorted keys, HTML-safe escapes.
std::string encodeSettings(const nlohmann::json& values);

// location.json: where the budget lives.
struct location : jsonFile {
    // The absolute dataDir of the file, cleaned; otherwise <home>\data.
    std::string dataDir(std::string_view home) const;
};

result<location> loadLocation(std::string_view home);
// Whether the folder holds the budget database as a regular file.
bool hasDatabase(std::string_view folder);

inline constexpr const char* locationFileName = "location.json";
inline constexpr const char* windowFileName = "window.json";
inline constexpr const char* databaseFileName = "foundation.sqlite";

} // namespace kalnora
