#include "paths.h"

#include "cleanup.h"
#include "format.h"
#include "logs.h"
#include "win32.h"

#include <shlobj.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace kalnora {

const errorKind errNotLocalPath{"path"};
const errorKind errInsideProgram{"program"};
const errorKind errInsideSynced{"synced"};

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the path begins with the prefix, ignoring ASCII case and taking both
// separators alike, and the prefix ends at a separator or at the end.
bool hasPrefixFold(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        bool same = isSeparator(prefix[i]) ? isSeparator(path[i]) : asciiUpper(prefix[i]) == asciiUpper(path[i]);
        if (!same) return false;
    }
    return path.size() == prefix.size() || isSeparator(path[prefix.size()]);
}

// The end of a share's volume name: the second separator after `hostStart`.
size_t shareVolumeLength(std::string_view path, size_t hostStart) {
    int separators = 0;
    for (size_t i = hostStart; i < path.size(); ++i)
        if (isSeparator(path[i]) && ++separators == 2) return i;
    return path.size();
}

// Length of the path's volume name: "C:", "\\server\share", or a device
// prefix with its first element ("\\?\C:", "\\.\pipe", "\\.\UNC\server\share").
size_t volumeLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':') return 2;
    if (path.empty() || !isSeparator(path[0])) return 0;
    if (hasPrefixFold(path, "\\\\.\\UNC")) return shareVolumeLength(path, 8);
    if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
        if (path.size() == 3) return 3;
        size_t end = path.find_first_of("\\/", 4);
        return end == std::string_view::npos ? path.size() : end;
    }
    if (path.size() >= 2 && isSeparator(path[1])) return shareVolumeLength(path, 2);
    return 0;
}

std::string withBackslashes(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::vector<std::string_view> splitElements(std::string_view path) {
    std::vector<std::string_view> elements;
    while (!path.empty()) {
        size_t separator = path.find('\\');
        elements.push_back(path.substr(0, separator));
        if (separator == std::string_view::npos) break;
        path.remove_prefix(separator + 1);
    }
    return elements;
}

// The path from `base` to `target`, both cleaned and lower-cased, worked out
// without the file system; none when one cannot reach the other (another
// volume, or one path rooted and the other not).
std::optional<std::string> relativePath(std::string_view base, std::string_view target) {
    if (base == target) return ".";
    size_t baseVolume = volumeLength(base);
    size_t targetVolume = volumeLength(target);
    if (base.substr(0, baseVolume) != target.substr(0, targetVolume)) return std::nullopt;
    base.remove_prefix(baseVolume);
    target.remove_prefix(targetVolume);
    if (base == ".") base = "";
    else if (base.empty() && baseVolume > 2) base = "\\"; // a bare share is its own root
    bool baseRooted = !base.empty() && base[0] == '\\';
    bool targetRooted = !target.empty() && target[0] == '\\';
    if (baseRooted != targetRooted) return std::nullopt;
    if (baseRooted) {
        base.remove_prefix(1);
        target.remove_prefix(1);
    }
    std::vector<std::string_view> from = splitElements(base), to = splitElements(target);
    size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
    std::string relative;
    for (size_t i = common; i < from.size(); ++i) relative += relative.empty() ? ".." : "\\..";
    for (size_t i = common; i < to.size(); ++i) {
        if (!relative.empty()) relative += '\\';
        relative += to[i];
    }
    return relative.empty() ? "." : relative;
}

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

// The parser's own words, without the library's "[json.exception...] " tag.
std::string parserMessage(const nlohmann::json::exception& e) {
    std::string_view message = e.what();
    if (size_t tagEnd = message.find("] "); message.starts_with("[") && tagEnd != std::string_view::npos)
        message.remove_prefix(tagEnd + 2);
    return std::string(message);
}

// The value of four hex digits at `at`, none when they are not four hex digits.
std::optional<unsigned> hex4(std::string_view s, size_t at) {
    if (at > s.size() || s.size() - at < 4) return std::nullopt;
    unsigned value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        char c = s[i];
        unsigned digit = c >= '0' && c <= '9'   ? c - '0'
                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : 16;
        if (digit == 16) return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// The length of the well-formed UTF-8 sequence at `at`, 0 when there is none.
size_t utf8Length(std::string_view s, size_t at) {
    auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned c = byte(at);
    auto tail = [&](size_t i, unsigned low = 0x80, unsigned high = 0xBF) { return byte(i) >= low && byte(i) <= high; };
    if (c >= 0xC2 && c <= 0xDF) return tail(at + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF; // no overlong forms, no surrogates
        return tail(at + 1, low, high) && tail(at + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return tail(at + 1, low, high) && tail(at + 2) && tail(at + 3) ? 4 : 0;
    }
    return 0;
}

} // namespace

// ---- Paths ----

std::string cleanPath(std::string_view original) {
    size_t volume = volumeLength(original);
    std::string_view path = original.substr(volume);
    if (path.empty()) {
        // A share's volume stands alone; "C:" means the drive's current folder.
        if (volume > 1 && isSeparator(original[0]) && isSeparator(original[1])) return withBackslashes(original);
        return withBackslashes(original) + ".";
    }
    bool rooted = isSeparator(path[0]);
    std::string out;
    size_t r = 0;
    size_t dotdot = 0; // out[:dotdot] cannot be backtracked: the root or leading ".." elements
    if (rooted) {
        out = "\\";
        r = dotdot = 1;
    }
    const size_t n = path.size();
    while (r < n) {
        if (isSeparator(path[r])) {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
            r += 2;
            if (out.size() > dotdot) {
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '\\') --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out += '\\';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '\\';
            for (; r < n && !isSeparator(path[r]); ++r) out += path[r];
        }
    }
    if (out.empty()) out = ".";
    // Cleaning must not turn a relative path into one with a volume: "a\..\c:"
    // stays ".\c:", and "\a\..\??\x" stays "\.\??\x".
    if (volume == 0 && out != path.substr(0, out.size())) {
        std::string_view first = std::string_view(out).substr(0, out.find('\\'));
        if (first.find(':') != std::string_view::npos) out.insert(0, ".\\");
        else if (out.starts_with("\\??")) out.insert(0, "\\.");
    }
    return withBackslashes(original.substr(0, volume)) + out;
}

bool isAbsolutePath(std::string_view path) {
    size_t volume = volumeLength(path);
    if (volume == 0) return false;
    if (isSeparator(path[0]) && isSeparator(path[1])) return true; // a share or a device path
    bool driveLetter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    if (path[1] == ':' && !driveLetter) return false;
    return path.size() > volume && isSeparator(path[volume]);
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
    std::string joined(a);
    if (isSeparator(a.back())) {
        // Never make a share ("\\x") out of two elements that were not one.
        while (!b.empty() && isSeparator(b.front())) b.remove_prefix(1);
        if (joined.size() == 1 && hasPrefixFold(b, "??")) joined += ".\\";
    } else if (a.back() != ':') { // "C:" and "x" give "C:x", relative to the drive's current folder
        joined += '\\';
    }
    joined += b;
    return cleanPath(joined);
}

std::string_view baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
    path.remove_prefix(volumeLength(path));
    size_t separator = path.find_last_of("\\/");
    if (separator != std::string_view::npos) path.remove_prefix(separator + 1);
    return path.empty() ? "\\" : path;
}

std::string parentPath(std::string_view path) {
    size_t volume = volumeLength(path);
    size_t end = path.size();
    while (end > volume && !isSeparator(path[end - 1])) --end;
    std::string folder = cleanPath(path.substr(volume, end - volume));
    if (folder == "." && volume > 2) return withBackslashes(path.substr(0, volume)); // a share
    return withBackslashes(path.substr(0, volume)) + folder;
}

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

// ---- Home and data folders ----

std::string defaultHome() {
    std::string home = getEnv("KALNORA_HOME");
    if (!home.empty() && isAbsolutePath(home)) return home;
    std::string base = getEnv("LOCALAPPDATA");
    if (base.empty()) base = localAppDataFolder();
    return joinPath(base, "Kalnora");
}

std::string instanceKey(std::string_view home) {
    std::uint32_t hash = 2166136261u; // 32-bit FNV-1a
    for (unsigned char byte : lowerPath(windowsForm(home))) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return fmt::format("{:08x}", hash);
}

bool within(std::string_view parent, std::string_view child) {
    std::optional<std::string> relative = relativePath(lowerPath(windowsForm(parent)), lowerPath(windowsForm(child)));
    if (!relative) return false;
    if (*relative == ".") return true;
    if (*relative == ".." || relative->starts_with("..\\")) return false;
    return !isAbsolutePath(*relative);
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
    // Only "X:\..." is local: shares and device paths begin with two separators.
    bool local = isAbsolutePath(folder) && !(isSeparator(folder[0]) && isSeparator(folder[1]));
    if (!local) return errNotLocalPath;
    if (!programFolder.empty() && within(programFolder, folder)) return errInsideProgram;
    for (const std::string& synced : syncedFolders())
        if (within(synced, folder)) return errInsideSynced;
    return {};
}

int checkFolderCode(std::string_view folder, std::string_view programFolder, bool writeTest) {
    if (error err = checkDataFolder(folder, programFolder))
        return err.is(errNotLocalPath) ? 2 : err.is(errInsideProgram) ? 3 : 4;
    if (!writeTest) return 0;
    if (createFolders(folder)) return 5;
    std::wstring testFile = utf16(joinPath(folder, sprintf(".write-test-%d", unixNanoseconds())));
    uniqueHandle file(
        CreateFileW(testFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 5;
    file.reset();
    DeleteFileW(testFile.c_str()); // a leftover is a data file and goes with the data
    return 0;
}

// ---- Settings files ----

bool jsonFile::flag(std::string_view key) const {
    auto it = values.find(key);
    return it != values.end() && it->is_boolean() && it->get<bool>();
}

std::string jsonFile::text(std::string_view key) const {
    auto it = values.find(key);
    return it != values.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long jsonFile::number(std::string_view key) const {
    auto it = values.find(key);
    if (it == values.end() || !it->is_number()) return 0;
    constexpr long long largest = std::numeric_limits<long long>::max();
    if (it->is_number_unsigned())
        return static_cast<long long>(std::min<std::uint64_t>(it->get<std::uint64_t>(), largest));
    if (it->is_number_integer()) return it->get<long long>();
    double value = it->get<double>();
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (value >= 9223372036854775808.0) return largest;
    if (value <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(value); // truncates toward zero
}

std::string encodeSettings(const nlohmann::json& values) {
    std::string json = values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // '<', '>' and '&' can only stand inside strings in JSON text, so
    // escaping them afterwards changes nothing else.
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
        }
    }
    return out;
}

error jsonFile::save() const {
    if (error err = createFolders(parentPath(path))) return err;
    std::string temporary = path + ".tmp";
    uniqueHandle file(CreateFileW(utf16(temporary).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return errorf("open %s: %w", temporary, winError());
    {
        lockedWriter out(std::move(file));
        if (error err = out.write(encodeSettings(values))) return errorf("write %s: %w", temporary, err);
    } // closed before the rename
    // The rename is the only step that touches the file itself.
    if (!MoveFileExW(utf16(temporary).c_str(), utf16(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return errorf("rename %s %s: %w", temporary, path, winError());
    return {};
}

result<std::string> lenientJSONText(std::string_view text) {
    constexpr std::string_view replacementEscape = "\\ufffd", replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (!inString) {
            // Bytes outside strings are the parser's to judge.
            if (c == '"') inString = true;
            else if ((c == '{' || c == '[') && ++depth > settingsDepthLimit)
                return {{}, errorf("nested deeper than %d levels", settingsDepthLimit)};
            else if (c == '}' || c == ']') --depth;
            out += c;
            ++i;
        } else if (c == '"') {
            inString = false;
            out += c;
            ++i;
        } else if (c == '\\') {
            std::optional<unsigned> unit = text.substr(i + 1, 1) == "u" ? hex4(text, i + 2) : std::nullopt;
            if (unit && *unit >= 0xD800 && *unit <= 0xDBFF) {
                std::optional<unsigned> low = text.substr(std::min(i + 6, text.size()), 2) == "\\u" ? hex4(text, i + 8) : std::nullopt;
                if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    out.append(text.substr(i, 12)); // a pair: one character
                    i += 12;
                } else {
                    out += replacementEscape;
                    i += 6;
                }
            } else if (unit && *unit >= 0xDC00 && *unit <= 0xDFFF) {
                out += replacementEscape;
                i += 6;
            } else {
                out.append(text.substr(i, 2)); // any other escape is the parser's to judge
                i += 2;
            }
        } else if (static_cast<unsigned char>(c) < 0x80) {
            out += c;
            ++i;
        } else if (size_t n = utf8Length(text, i)) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += replacement;
            ++i;
        }
    }
    return {std::move(out), {}};
}

result<jsonFile> readJSONFile(const std::string& path) {
    jsonFile file{path};
    auto [content, err] = readWholeFile(path);
    if (err || !content) return {std::move(file), err};
    std::string_view text = *content;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return {std::move(file), {}};
    // A file nested too deeply would be read, but writing it back would
    // exhaust the stack: it is unreadable.
    auto [lenient, depthErr] = lenientJSONText(text);
    if (depthErr) return {std::move(file), errorf("%s: %v", path, depthErr)};
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(lenient);
    } catch (const nlohmann::json::exception& e) {
        return {std::move(file), errorf("%s: %s", path, parserMessage(e))};
    }
    if (!parsed.is_object())
        return {std::move(file), errorf("%s: %s instead of a JSON object", path, parsed.type_name())};
    file.values = std::move(parsed);
    return {std::move(file), {}};
}

std::string location::dataDir(std::string_view home) const {
    std::string folder = text("dataDir");
    if (!folder.empty() && isAbsolutePath(folder)) return cleanPath(folder);
    return joinPath(home, "data"); // a relative folder is ignored, not taken from the home folder
}

result<location> loadLocation(std::string_view home) {
    auto [file, err] = readJSONFile(joinPath(home, locationFileName));
    return {location{std::move(file)}, err};
}

bool hasDatabase(std::string_view folder) { return fileSize(joinPath(folder, databaseFileName)) >= 0; }

} // namespace kalnora
