/*
 * Gives tests folders that remove themselves, whole-file reads and writes, and links on Windows
 * and under Wine. Paths come in as UTF-8 and are widened for the system calls. A tempFolder makes
 * its folder on construction and clears the tree through removeFolder at the end, while
 * scopedTemporaryFolder points TMP and TEMP elsewhere for its lifetime. Under Wine, which is
 * recognised by an extra kernel32 export, makeLink waits until resolved gives the same final path
 * for link and target.
 */
#include "files.h"

#include "format.h"
#include "win32.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kalnora::testing {

namespace fs = std::filesystem;

tempFolder::tempFolder() {
    // The second folder of process 4120, made at tick 98765, is named kalnora-test-4120-2-98765.
    // The atomic counter keeps folders made by several threads apart, even within one tick.
    static std::atomic<int> counter{0};
    wchar_t base[MAX_PATH + 1];
    // Windows looks at TMP first here, so a tempFolder made while a scopedTemporaryFolder is alive
    // lands inside that folder.
    GetTempPathW(MAX_PATH + 1, base);
    // The tick count keeps a new folder apart from one an ended run of the same id left behind.
    path_ = utf8(base) + sprintf("kalnora-test-%d-%d-%d", GetCurrentProcessId(), ++counter, GetTickCount64());
    makeFolder(path_);
}

tempFolder::~tempFolder() { removeFolder(path_); }

void removeFolder(const std::string& path) {
    // With the Windows calls themselves: a browser profile (a web view's user
    // data folder) holds dangling symbolic links, SingletonLock and the like,
    // on which std::filesystem's removal never ends under Wine.
    std::wstring folder = utf16(path);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring entry = folder + L"\\" + name;
            // Windows deletes no read-only file, and tests leave some behind.
            SetFileAttributesW(entry.c_str(), FILE_ATTRIBUTE_NORMAL);
            // found still holds the attributes from before the reset. A link to a folder is not
            // entered, so what it points to outside this tree keeps its contents.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                removeFolder(utf8(entry));
            } else {
                DeleteFileW(entry.c_str());
            }
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

std::string tempFolder::operator/(std::string_view name) const { return path_ + "\\" + std::string(name); }

namespace {

// The variable's value, and whether it is set at all.
bool variable(const wchar_t* name, std::wstring& value) {
    value.assign(32768, L'\0');
    // An empty variable and a missing one both give length 0, and only the last error tells them
    // apart. It is cleared first so that an older not-found code is not mistaken for this call's.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(n < value.size() ? n : 0);
    return n != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

} // namespace

scopedTemporaryFolder::scopedTemporaryFolder(const std::string& path) {
    hadTmp_ = variable(L"TMP", tmp_);
    hadTemp_ = variable(L"TEMP", temp_);
    SetEnvironmentVariableW(L"TMP", utf16(path).c_str());
    SetEnvironmentVariableW(L"TEMP", utf16(path).c_str());
}

scopedTemporaryFolder::~scopedTemporaryFolder() {
    // A null value deletes the variable, so one that was unset at the start is unset again rather
    // than left empty.
    SetEnvironmentVariableW(L"TMP", hadTmp_ ? tmp_.c_str() : nullptr);
    SetEnvironmentVariableW(L"TEMP", hadTemp_ ? temp_.c_str() : nullptr);
}

// A missing file reads as empty, which lets a journal be waited for before its first entry exists.
// Binary mode keeps line endings as they are.
std::string readFile(const std::string& path) {
    std::ifstream in(fs::path(utf16(path)), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string& path, std::string_view bytes) {
    fs::path file(utf16(path));
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) { return GetFileAttributesW(utf16(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isFolder(const std::string& path) {
    DWORD attributes = GetFileAttributesW(utf16(path).c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so it would pass the folder test if it were not
    // ruled out first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void makeFolder(const std::string& path) { fs::create_directories(fs::path(utf16(path))); }

namespace {

using unixNameFunction = char*(CDECL*)(LPCWSTR);

// Wine's wine_get_unix_file_name, absent on Windows.
unixNameFunction unixNameOf() {
    static auto found = reinterpret_cast<unixNameFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    return found;
}

// The Linux path of a Windows path under Wine; empty when it has none.
std::string unixPath(const std::string& path) {
    char* name = unixNameOf() ? unixNameOf()(utf16(path).c_str()) : nullptr;
    if (!name) return {};
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

} // namespace

bool underWine() { return unixNameOf() != nullptr; }

std::string resolved(const std::string& path) {
    // Backup semantics are needed to open a folder. Opening follows links, so a link and its
    // target give the same string.
    uniqueHandle file(CreateFileW(utf16(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return {};
    wchar_t name[32768];
    DWORD n = GetFinalPathNameByHandleW(file.get(), name, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return n == 0 || n >= 32768 ? std::string() : utf8(std::wstring_view(name, n));
}

error makeLink(const std::string& link, const std::string& target) {
    using namespace std::chrono_literals;
    std::string want = resolved(target);
    if (want.empty()) return errorf("no link to %s: %w", target, winError());
    if (!underWine()) {
        DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (isFolder(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
        DWORD attributes = GetFileAttributesW(utf16(link).c_str());
        // An existing link is removed first because CreateSymbolicLinkW will not replace one. An
        // ordinary file or folder at that name is left alone, and the call then fails.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(utf16(link).c_str()) : DeleteFileW(utf16(link).c_str());
        if (!CreateSymbolicLinkW(utf16(link).c_str(), utf16(target).c_str(), flags)) return winError();
        return {};
    }
    std::string from = unixPath(target), at = unixPath(link);
    if (from.empty() || at.empty()) return errorf("no Linux path for %s or %s", target, link);
    // With -n, ln replaces a link to a folder instead of putting the new link inside that folder.
    std::wstring line = utf16(commandLine("Z:\\bin\\ln", {"-sfn", from, at}));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return errorf("cannot start ln: %w", winError());
    uniqueHandle thread(pi.hThread), process(pi.hProcess);
    // A Linux program started by Wine leaves no handle to wait on: wait for its work instead.
    for (auto deadline = std::chrono::steady_clock::now() + 60s; resolved(link) != want;) {
        if (std::chrono::steady_clock::now() > deadline) return errorf("%s never came to point to %s", link, target);
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

} // namespace kalnora::testing
