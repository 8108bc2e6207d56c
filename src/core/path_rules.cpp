#include "path_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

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

} // namespace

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

bool isLocalPath(std::string_view path) {
    return isAbsolutePath(path) && !(isSeparator(path[0]) && isSeparator(path[1]));
}

bool lexicallyWithin(std::string_view parent, std::string_view child) {
    std::optional<std::string> relative = relativePath(parent, child);
    if (!relative) return false;
    if (*relative == ".") return true;
    if (*relative == ".." || relative->starts_with("..\\")) return false;
    return !isAbsolutePath(*relative);
}

std::string instanceKeyOf(std::string_view form) {
    std::uint32_t hash = 2166136261u; // 32-bit FNV-1a
    for (unsigned char byte : form) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return fmt::format("{:08x}", hash);
}

} // namespace kalnora
