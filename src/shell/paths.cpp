#include "paths.h"

#include "cleanup.h"
#include "command_line.h"
#include "format.h"
#include "win32.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace kalnora {

namespace {

bool isFolder(const std::string& path) {
    DWORD attributes = GetFileAttributesW(utf16(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The per-user local application data folder as the system reports it.
std::string localAppDataFolder() {
    wchar_t* raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw);
    std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> folder(raw, CoTaskMemFree);
    return SUCCEEDED(hr) && folder ? utf8(folder.get()) : std::string();
}

// Nanoseconds since 1970-01-01 00:00 UTC.
long long unixNanoseconds() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    auto ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr std::uint64_t ticksAt1970 = 116444736000000000ull; // 100 ns ticks since 1601
    return static_cast<long long>((ticks - ticksAt1970) * 100);
}

// The whole content of a file; no content at all when the file is missing.
result<std::optional<std::string>> readWholeFile(const std::string& path) {
    uniqueHandle file(CreateFileW(utf16(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        return {{}, errorf("open %s: %w", path, winError(code))};
    }
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr))
            return {{}, errorf("read %s: %w", path, winError())};
        if (read == 0) return {std::move(content), {}};
        content.append(buffer, read);
    }
}

} // namespace

// ---- Paths ----

namespace {

// GetFullPathNameW of the path, cleaned; none when Windows refuses it.
std::optional<std::string> fullPathName(std::string_view path) {
    std::wstring wide = utf16(path);
    if (wide.empty()) return std::nullopt;
    std::wstring full(wide.size() + 16, L'\0');
    for (;;) {
        DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return std::nullopt;
        if (n < full.size()) return cleanPath(utf8(std::wstring_view(full.data(), n)));
        full.resize(n); // n counts the terminating NUL when the buffer was too small
    }
}

} // namespace

std::string windowsForm(std::string_view path) {
    std::string clean = cleanPath(path);
    if (!isAbsolutePath(clean)) return clean;
    return fullPathName(clean).value_or(clean);
}

std::string fullPath(std::string_view path) {
    if (path.empty()) return {};
    return fullPathName(path).value_or(cleanPath(path));
}

// Letter case follows LCMapStringEx's lower-case mapping in the invariant
// locale: the simple one-to-one mapping, the same for every user language.
std::string lowerPath(std::string_view path) {
    std::wstring wide = utf16(path);
    if (wide.empty()) return asciiLower(path); // empty, or holding a NUL that no Windows call takes
    std::wstring lower(wide.size(), L'\0');
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()),
                          lower.data(), static_cast<int>(lower.size()), nullptr, nullptr, 0);
    return utf8(std::wstring_view(lower.data(), static_cast<size_t>(std::max(n, 0))));
}

error createFolders(std::string_view path) {
    std::string folder = cleanPath(path);
    DWORD attributes = GetFileAttributesW(utf16(folder).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
        return errorf("mkdir %s: a file of that name exists", folder);
    }
    if (std::string parent = parentPath(folder); parent != folder)
        if (error err = createFolders(parent)) return err;
    if (!CreateDirectoryW(utf16(folder).c_str(), nullptr)) {
        DWORD code = GetLastError();
        if (isFolder(folder)) return {}; // made by someone else meanwhile, or "x\." of an existing folder
        return errorf("mkdir %s: %w", folder, winError(code));
    }
    return {};
}

std::string getEnv(std::string_view name) {
    std::wstring key = utf16(name);
    std::wstring value(256, L'\0');
    for (;;) {
        DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n < value.size()) return utf8(std::wstring_view(value.data(), n)); // 0 also when unset
        value.resize(n); // n counts the terminating NUL when the buffer was too small
    }
}

result<std::vector<folderEntry>> listFolder(std::string_view folder) {
    WIN32_FIND_DATAW found{};
    HANDLE raw = FindFirstFileExW(utf16(joinPath(folder, "*")).c_str(), FindExInfoBasic, &found,
                                  FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (raw == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND && isFolder(std::string(folder))) return {}; // a root with nothing in it
        return {{}, errorf("list %s: %w", folder, winError(code))};
    }
    std::unique_ptr<void, decltype(&FindClose)> search(raw, FindClose);
    std::vector<folderEntry> entries;
    do {
        std::string name = utf8(found.cFileName);
        if (name != "." && name != "..") entries.push_back({std::move(name), found.dwFileAttributes});
    } while (FindNextFileW(search.get(), &found));
    if (DWORD code = GetLastError(); code != ERROR_NO_MORE_FILES)
        return {{}, errorf("list %s: %w", folder, winError(code))};
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
    return {std::move(entries), {}};
}

result<std::string> temporaryFolder() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n == 0) return {{}, winError()};
        if (n < buffer.size()) return {cleanPath(utf8(std::wstring_view(buffer.data(), n))), {}};
        buffer.resize(n + 1); // n is the size needed when the buffer was too small
    }
}

result<std::string> resolvedPath(HANDLE file) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {{}, winError()};
        if (n < path.size()) return {utf8(std::wstring_view(path.data(), n)), {}};
        path.resize(n); // n counts the closing NUL when the buffer was too small
    }
}

result<uniqueHandle> holdFolder(std::string_view path) {
    // No delete sharing: a rename or deletion needs delete access, which
    // Windows gives no one while this is open (Wine keeps no sharing rules
    // for folders). Read-control lets its owner be read.
    uniqueHandle folder(CreateFileW(utf16(path).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) return {{}, errorf("open %s: %w", path, winError())};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.get(), &info)) return {{}, errorf("open %s: %w", path, winError())};
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return {{}, errorf("%s is not a plain folder", path)};
    // Where a link of the name was followed all the same, the folder held
    // has a name of its own.
    auto [resolved, err] = resolvedPath(folder.get());
    if (err) return {{}, errorf("open %s: %w", path, err)};
    if (lowerPath(baseName(resolved)) != lowerPath(baseName(cleanPath(path))))
        return {{}, errorf("%s is not a plain folder: it leads to %s", path, resolved)};
    return {std::move(folder), {}};
}

result<std::wstring> currentUserSid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {{}, winError()};
    uniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size ? size : 1);
    if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return {{}, winError()};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) return {{}, winError()};
    std::unique_ptr<void, decltype(&LocalFree)> owned(text, LocalFree);
    return {std::wstring(text), {}};
}

bool ownedByCurrentUser(HANDLE held) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(held, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    std::unique_ptr<void, decltype(&LocalFree)> ownedDescriptor(descriptor, LocalFree);
    wchar_t* text = nullptr;
    if (!owner || !ConvertSidToStringSidW(owner, &text)) return false;
    std::unique_ptr<void, decltype(&LocalFree)> ownedText(text, LocalFree);
    auto [user, err] = currentUserSid();
    return !err && user == text;
}

// ---- Home and data folders ----

std::string defaultHome() {
    std::string home = getEnv("KALNORA_HOME");
    if (!home.empty() && isAbsolutePath(home)) return home;
    std::string base = getEnv("LOCALAPPDATA");
    if (base.empty()) base = localAppDataFolder();
    return joinPath(base, "Kalnora");
}

std::string instanceKey(std::string_view home) { return instanceKeyOf(lowerPath(windowsForm(home))); }

bool within(std::string_view parent, std::string_view child) {
    return lexicallyWithin(lowerPath(windowsForm(parent)), lowerPath(windowsForm(child)));
}

std::string dataFolderFor(std::string_view path) {
    std::string folder = cleanPath(path);
    if (lowerPath(baseName(folder)) == "kalnora" || hasDatabase(folder)) return folder;
    // A folder with other things in it gets the budget in a subfolder of its own.
    auto [entries, err] = listFolder(folder);
    if (err || entries.empty()) return folder;
    return joinPath(folder, "Kalnora");
}

std::vector<std::string> syncedFolders() {
    std::vector<std::string> folders;
    for (const char* name : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"})
        if (std::string value = getEnv(name); !value.empty() && isAbsolutePath(value)) folders.push_back(value);
    return folders;
}

error checkDataFolder(std::string_view folder, std::string_view programFolder) {
    if (!isLocalPath(folder)) return errNotLocalPath;
    if (!programFolder.empty() && within(programFolder, folder)) return errInsideProgram;
    for (const std::string& synced : syncedFolders())
        if (within(synced, folder)) return errInsideSynced;
    return {};
}

int checkFolderCode(std::string_view folder, std::string_view programFolder, bool writeTest) {
    if (error err = checkDataFolder(folder, programFolder))
        return err.is(errNotLocalPath)     ? exitCode::notLocal
               : err.is(errInsideProgram) ? exitCode::insideProgram
                                          : exitCode::insideSynced;
    if (!writeTest) return exitCode::ok;
    if (createFolders(folder)) return exitCode::notWritable;
    std::wstring testFile = utf16(joinPath(folder, sprintf(".write-test-%d", unixNanoseconds())));
    uniqueHandle file(
        CreateFileW(testFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return exitCode::notWritable;
    file.reset();
    DeleteFileW(testFile.c_str()); // a leftover is a data file and goes with the data
    return exitCode::ok;
}

// ---- Settings files ----

error jsonFile::save() const {
    if (error err = createFolders(parentPath(path))) return err;
    std::string temporary = path + ".tmp";
    uniqueHandle file(CreateFileW(utf16(temporary).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return errorf("open %s: %w", temporary, winError());
    if (error err = writeAll(file.get(), encodeSettings(values))) return errorf("write %s: %w", temporary, err);
    // On disk before the rename makes it the file: a power cut after the
    // rename must find the new content there, never an empty file.
    if (!FlushFileBuffers(file.get())) return errorf("flush %s: %w", temporary, winError());
    file.reset(); // closed before the rename
    // The rename is the only step that touches the file itself, and it is
    // on disk when it returns.
    if (!MoveFileExW(utf16(temporary).c_str(), utf16(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return errorf("rename %s %s: %w", temporary, path, winError());
    return {};
}

result<jsonFile> readJSONFile(const std::string& path) {
    jsonFile file{path};
    auto [content, err] = readWholeFile(path);
    if (err || !content) return {std::move(file), err};
    auto [values, textErr] = decodeSettings(*content);
    if (textErr) return {std::move(file), errorf("%s: %v", path, textErr)};
    file.values = std::move(values);
    return {std::move(file), {}};
}

result<location> loadLocation(std::string_view home) {
    auto [file, err] = readJSONFile(joinPath(home, locationFileName));
    return {location{std::move(file)}, err};
}

bool hasDatabase(std::string_view folder) { return fileSize(joinPath(folder, databaseFileName)) >= 0; }

} // namespace kalnora
