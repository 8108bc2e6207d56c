#include "cleanup.h"

#include "paths.h"
#include "win32.h"

#include <algorithm>
#include <functional>

namespace kalnora {

namespace {

using nameFilter = std::function<bool(const std::string&)>;

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Deletes a file, also one marked read-only, as Explorer would.
bool deleteFile(const std::string& path) {
    std::wstring wide = utf16(path);
    if (DeleteFileW(wide.c_str())) return true;
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return false;
    return SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) && DeleteFileW(wide.c_str());
}

// Removes a folder only when it is empty; failures are left as they are.
void removeEmptyFolder(const std::string& folder) { RemoveDirectoryW(utf16(folder).c_str()); }

// Removes a file or a folder with everything in it; links and junctions are
// removed themselves, never followed. True when nothing is left.
bool removeAll(const std::string& path) {
    std::wstring wide = utf16(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return isMissing(GetLastError());
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return deleteFile(path);
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        for (const folderEntry& entry : listFolder(path).value) removeAll(joinPath(path, entry.name));
    return RemoveDirectoryW(wide.c_str()) || isMissing(GetLastError());
}

// Deletes the folder's regular files that the filter picks; the number deleted.
int deleteFiles(const std::string& folder, const nameFilter& pick) {
    int deleted = 0;
    for (const std::string& name : regularFiles(folder))
        if (pick(name) && deleteFile(joinPath(folder, name))) ++deleted;
    return deleted;
}

// Deletes the data files, the backups that the filter picks and the left-over
// installers, then the folders that became empty.
int emptyDataFolder(const std::string& folder, const nameFilter& pickBackup) {
    std::string backups = joinPath(folder, "backups");
    int deleted = deleteFiles(backups, pickBackup);
    deleted += deleteFiles(folder, [](const std::string& name) { return isDataFile(name); });
    deleted += removeUpdates(folder);
    removeEmptyFolder(backups);
    removeEmptyFolder(folder);
    return deleted;
}

} // namespace

std::vector<std::string> regularFiles(std::string_view folder) {
    std::vector<std::string> names;
    constexpr DWORD special = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    for (const folderEntry& entry : listFolder(folder).value)
        if (!(entry.attributes & special)) names.push_back(entry.name);
    return names;
}

long long fileSize(std::string_view path) {
    // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows links; backup
    // semantics lets a folder open too, so that it can be told apart.
    uniqueHandle file(CreateFileW(utf16(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return -1;
    return (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool isDataFile(std::string_view name) { return isDataFile(name, lowerPath); }

bool isBackupFile(std::string_view name) { return isBackupFile(name, lowerPath); }

bool sameFolder(std::string_view a, std::string_view b) { return within(a, b) && within(b, a); }

int removeUpdates(std::string_view folder) {
    std::string updates = joinPath(folder, "updates");
    int deleted = deleteFiles(updates, isUpdateFile);
    removeEmptyFolder(updates);
    return deleted;
}

int removeInstallerCopies(std::string_view folder) {
    int deleted = 0;
    for (const folderEntry& entry : listFolder(folder).value) {
        bool realFolder =
            (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) && !(entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
        if (!realFolder || !isInstallerCopyFolder(entry.name)) continue;
        std::string copy = joinPath(folder, entry.name);
        // Held while its files go, so that nothing else can take its place;
        // a link of the name is never entered, another user's folder never touched.
        auto [held, err] = holdFolder(copy);
        if (err || !ownedByCurrentUser(held.get())) continue;
        deleted += deleteFiles(copy, [](const std::string& name) { return isInstallerName(name); });
        held.reset();
        // Goes when empty, also when a crash left it so. A copy that is being
        // made or has not started yet is held by its launcher and stays.
        removeEmptyFolder(copy);
    }
    return deleted;
}

int cleanupPrevious(std::string_view previous, std::string_view current) {
    // The old folder is emptied only once the new one holds the budget, and never when it holds the new one.
    if (previous.empty() || sameFolder(previous, current) || within(previous, current) || !hasDatabase(current))
        return 0;
    std::string previousBackups = joinPath(previous, "backups");
    std::string currentBackups = joinPath(current, "backups");
    // A backup goes only when the new folder has a copy of the same size.
    auto hasEqualCopy = [&](const std::string& name) {
        if (!isBackupFile(name)) return false;
        long long copySize = fileSize(joinPath(currentBackups, name));
        return copySize >= 0 && copySize == fileSize(joinPath(previousBackups, name));
    };
    return emptyDataFolder(std::string(previous), hasEqualCopy);
}

int removeData(std::string_view folder) {
    return emptyDataFolder(std::string(folder), [](const std::string& name) { return isBackupFile(name); });
}

void removeHome(std::string_view home, bool keepSettings) {
    // The web view's processes may hold their files a moment after the launcher has gone.
    for (const char* name : {"WebView2", "logs"}) {
        std::string folder = joinPath(home, name);
        for (int attempt = 1; !removeAll(folder) && attempt < 10; ++attempt) Sleep(300);
    }
    if (!keepSettings) {
        for (const char* name : {locationFileName, windowFileName}) {
            std::string file = joinPath(home, name);
            deleteFile(file);
            deleteFile(file + ".tmp");
        }
    }
    removeEmptyFolder(std::string(home));
}

} // namespace kalnora
