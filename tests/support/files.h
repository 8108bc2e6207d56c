// Temporary folders and whole files for tests, named by UTF-8 paths as the
// program names them. A folder that cannot be made throws, so that the test
// fails at the step that went wrong.
#pragma once

#include "error.h"

#include <string>
#include <string_view>

namespace kalnora::testing {

// A fresh folder under the temporary folder, removed with everything in it,
// read-only files included.
class tempFolder {
public:
    tempFolder();
    ~tempFolder();
    tempFolder(const tempFolder&) = delete;
    tempFolder& operator=(const tempFolder&) = delete;
    const std::string& path() const { return path_; }
    // The path of `name` inside it; `name` may hold folders divided by '\'.
    std::string operator/(std::string_view name) const;

private:
    std::string path_;
};

// Points this process's temporary folder (TMP and TEMP) at a path while it
// is in scope; the earlier values come back after it.
class scopedTemporaryFolder {
public:
    explicit scopedTemporaryFolder(const std::string& path);
    ~scopedTemporaryFolder();
    scopedTemporaryFolder(const scopedTemporaryFolder&) = delete;
    scopedTemporaryFolder& operator=(const scopedTemporaryFolder&) = delete;

private:
    std::wstring tmp_, temp_;
    bool hadTmp_ = false, hadTemp_ = false;
};

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file's bytes, making its folders first.
void writeFile(const std::string& path, std::string_view bytes);
bool exists(const std::string& path);
bool isFolder(const std::string& path);
// Removes the folder with everything in it, read-only files included;
// what cannot be removed stays.
void removeFolder(const std::string& path);
// Makes the folder and any of its parents that are missing.
void makeFolder(const std::string& path);

// Whether this program runs under Wine.
bool underWine();
// The path Windows resolves the file or folder to, links followed; empty
// when it cannot be opened.
std::string resolved(const std::string& path);
// Makes `link` a symbolic link to `target` (a folder's link when the target
// is a folder), replacing a link of that name, and returns once the link
// resolves to the target. Windows may refuse it to a user without the right
// to make links (ERROR_PRIVILEGE_NOT_HELD). Wine makes no Windows links, but
// a Linux symbolic link inside the prefix's drives stands for one: `ln -sfn`
// makes it, started as a Linux program, which gives no handle to wait on.
// The folder that is to hold the link must exist.
error makeLink(const std::string& link, const std::string& target);

} // namespace kalnora::testing
