#include "files.h"

#include "format.h"
#include "win32.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kalnora::testing {

namespace fs = std::filesystem;

tempFolder::tempFolder() {
    static std::atomic<int> counter{0};
    wchar_t base[MAX_PATH + 1];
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
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void makeFolder(const std::string& path) { fs::create_directories(fs::path(utf16(path))); }

} // namespace kalnora::testing
