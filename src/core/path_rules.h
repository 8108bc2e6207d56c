// The lexical path rules of Windows paths: cleaning, joining, the parts of a
// path and whether one folder holds another, all worked out on the text
// alone. Letter case is folded by the caller's `caseFolding`: the shell
// passes lowerPath, Windows' own mapping (paths.h).
#pragma once

#include "error.h"

#include <string>
#include <string_view>

namespace kalnora {

// How names and paths are compared without their letter case: the text in
// one letter case. The core has no case tables of its own; the launcher
// passes Windows' mapping (lowerPath), and asciiLower serves where only
// ASCII letters matter.
using caseFolding = std::string (*)(std::string_view);

// Cleans a path lexically: '/' becomes '\', repeated separators collapse,
// "." and ".." are resolved, no trailing separator except at a root; an
// empty path becomes ".".
std::string cleanPath(std::string_view path);
// True for a path with a drive letter and a root ("C:\x") or a UNC path.
bool isAbsolutePath(std::string_view path);
// True for an absolute path on a drive ("C:\x"): shares and device paths,
// which begin with two separators, are not local.
bool isLocalPath(std::string_view path);
// The two joined with one separator, cleaned.
std::string joinPath(std::string_view a, std::string_view b);
// The folder that holds the path (cleaned), "." when it has none.
std::string parentPath(std::string_view path);
// The last element of the path (either separator); "\\" for a root, "." for
// an empty path.
std::string_view baseName(std::string_view path);

// Whether `child` is `parent` itself or lies inside it, both given in one
// cleaned and case-folded form (the shell's `within` gives each the form
// Windows gives it, lower-cased): the way from one to the other, worked out
// without the file system, never climbs out and never looks absolute.
bool lexicallyWithin(std::string_view parent, std::string_view child);

// The instance key of a home folder given in that same form: 8 lowercase
// hexadecimal digits of the 32-bit FNV-1a hash of its bytes.
std::string instanceKeyOf(std::string_view form);

// The refusals of a data folder, recognised by identity.
extern const errorKind errNotLocalPath;  // "path"
extern const errorKind errInsideProgram; // "program"
extern const errorKind errInsideSynced;  // "synced"

} // namespace kalnora
