// The installer's path a page hands over with its update request.
//
// Data folders of every kind and spelling are built from their parts
// (drive paths, shares, device paths, drive-relative and rooted paths,
// names with trailing dots and spaces, letters Windows folds), and the
// installer's path is built in a known relation to them: directly in the
// updates folder, spelled another way and in other letter cases; in a
// subfolder of it, beside it, above it, on another volume or another
// spelling of the volume; climbing out through ".."; relative; with a NUL.
// Its name is built to match the installer pattern or to miss it by one
// thing, and judged by the pattern itself (a regular expression). The rule:
// a path is accepted exactly when it is absolute, holds no NUL, lies
// directly in <data folder>\updates once both are cleaned (letter case
// folded) and is named like an installer; what is accepted is the path
// cleaned. Any bytes at all, against a table of data folders, are never
// accepted outside the updates folder or under another name.
#include "file_names.h"
#include "generate.h"
#include "path_model.h"
#include "property.h"
#include "update_rules.h"

#include <array>
#include <cctype>
#include <regex>

using namespace kalnora;
using namespace kalnora::fuzz;

namespace {

bool namedLikeAnInstaller(const std::string& name) {
    static const std::regex pattern(R"(^Kalnora-\d{1,3}\.\d{1,3}\.\d{1,4}-setup\.exe$)");
    return name.size() < 64 && std::regex_match(name, pattern);
}

std::string digits(source& in, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        switch (in.below(12)) {
        case 1: out += "\xD9\xA3"; break; // an Arabic-Indic three: a digit, but not an ASCII one
        case 2: out += "\xEF\xBC\x91"; break; // a fullwidth one
        default: out += static_cast<char>('0' + in.below(10));
        }
    }
    return out;
}

std::string installerName(source& in) {
    if (in.chance(8)) return in.pick({"Kalnora-1.8.0-setup.exe.part", "kalnora-1.8.0-setup.exe", "Kalnora-1.8-setup.exe",
                                          "Kalnora-1.8.0-setup.exe.", "Kalnora-1.8.0-setup.exe ", "Kalnora-1.8.0-setup.exe:x",
                                          "Kalnora-1.8.0-setup.exe::$DATA", "Kalnora-1.8.0-Setup.exe", "Kalnora-1.8.0-setup.EXE",
                                          "CON", "Kalnora-1.8.0-setup", "..", "."});
    auto count = [&](size_t most) { return in.chance(10) ? in.pick({size_t(0), most + 1, most + 2}) : 1 + in.below(most); };
    std::string prefix = in.chance(10) ? in.pick({"kalnora-", "KALNORA-", "Kalnora_", "Kalnora", "xKalnora-"}) : "Kalnora-";
    std::string suffix = in.chance(10) ? in.pick({"-setup.exe.part", "-setup.exe.", "-Setup.exe", "-setup.exe:s", "setup.exe"})
                                           : "-setup.exe";
    return prefix + digits(in, count(3)) + "." + digits(in, count(3)) + "." + digits(in, count(4)) + suffix;
}

pathParts anyFolder(source& in) {
    pathParts folder{volumeFrom(in, static_cast<volumeKind>(in.below(7))), {}};
    for (size_t n = in.below(4); n > 0; --n) folder.names.push_back(nameFrom(in));
    return folder;
}

void checkBuiltPath(source& in) {
    pathParts data = anyFolder(in);
    std::string dataDir = data.names.empty() && !isAbsoluteKind(data.vol.kind) && in.below(4) == 0 ? "" : spelled(in, data);
    std::string name = installerName(in);

    // Where the installer's folder lies, relative to <data folder>\updates.
    pathParts folder = recasedParts(in, data);
    folder.names.push_back(in.recased("updates"));
    bool direct = true;
    std::string tail;
    switch (in.below(14)) {
    case 6: folder.names.push_back(nameFrom(in)); direct = false; break;                      // a subfolder
    case 1: folder.names.pop_back(); direct = false; break;                                     // the data folder itself
    case 2: folder.names.back() = in.pick({"update", "updates2", "updates.", "updates ", "updates~1", "_updates"}); direct = false; break;
    case 3:                                                                                      // beside the data folder
        if (folder.names.size() < 2) break;
        folder.names.erase(folder.names.end() - 2);
        direct = false;
        break;
    case 4: { // another volume, or the same one spelled as another kind
        if (folder.vol.kind == volumeKind::drive || folder.vol.kind == volumeKind::driveOnly) {
            char& letter = folder.vol.parts[0][0];
            letter = static_cast<char>((letter | 0x20) == 'z' ? 'a' : (letter | 0x20) + 1);
        } else if (folder.vol.kind == volumeKind::share) {
            folder.vol.parts[1] += "2";
        } else if (folder.vol.kind == volumeKind::deviceDrive) {
            folder.vol = {volumeKind::drive, {folder.vol.parts[1]}};
        } else if (folder.vol.kind == volumeKind::deviceShare) {
            folder.vol = {volumeKind::share, {folder.vol.parts[1], folder.vol.parts[2]}};
        } else {
            break;
        }
        direct = false;
        break;
    }
    case 5: tail = in.pick({"\\..\\..\\zz-other\\updates\\", "/../zz-other/updates/", "\\..\\"}); direct = false; break; // climbing out
    default: break;
    }
    std::string path = spelled(in, folder);
    path = tail.empty() ? path + in.pick({"\\", "/", "\\.\\", "//"}) + name : path + tail + name;
    folder.names.push_back(name);
    bool nul = in.chance(16);
    if (nul) path.insert(in.below(path.size() + 1), 1, '\0');

    bool accepted = !dataDir.empty() && isAbsoluteKind(data.vol.kind) && direct && !nul && namedLikeAnInstaller(name);
    show("data folder", printable(dataDir));
    show("path", printable(path));
    show("name matches", namedLikeAnInstaller(name) ? "yes" : "no");
    show("directly in updates", direct ? "yes" : "no");

    auto [cleaned, err] = installerPath(dataDir, path, windowsFold);
    show("accepted", err ? "no: " + err.message() : printable(cleaned));
    if (!accepted) {
        REQUIRE(err, "only an absolute path without NUL, directly in <data folder>\\updates and named like an installer, is accepted");
        REQUIRE(err.is(errUpdatePath) && updateErrorCode(err) == "updatePath", "every refusal of the path is updatePath");
        return;
    }
    REQUIRE(!err, "an installer's name directly in the data folder's updates folder, spelled any way, is accepted");
    REQUIRE(cleaned == cleanedForm(folder), "what is accepted is the path cleaned");
}

// Data folders and their updates folders, as cleaning writes them.
struct knownFolder {
    std::string_view dataDir;
    std::string_view updates;
};

constexpr std::array<knownFolder, 8> knownFolders = {{
    {"C:\\Users\\anna\\Documents\\Kalnora", "C:\\Users\\anna\\Documents\\Kalnora\\updates"},
    {"c:/users/anna/kalnora/data/", "c:\\users\\anna\\kalnora\\data\\updates"},
    {"D:\\", "D:\\updates"},
    {"\\\\server\\share\\budget", "\\\\server\\share\\budget\\updates"},
    {"C:\\a\\..\\b\\.\\data", "C:\\b\\data\\updates"},
    {"E:\\Dane \xC5\x81\xC3\xB3" "d\xC5\xBA", "E:\\Dane \xC5\x81\xC3\xB3" "d\xC5\xBA\\updates"},
    {"\\\\?\\C:\\Kalnora\\", "\\\\?\\C:\\Kalnora\\updates"},
    {"C:\\data.", "C:\\data.\\updates"},
}};

void checkAnyPath(std::uint8_t choice, std::string_view path) {
    const knownFolder& folder = knownFolders[choice % knownFolders.size()];
    show("data folder", printable(folder.dataDir));
    show("path", printable(path));
    auto [cleaned, err] = installerPath(folder.dataDir, path, windowsFold);
    if (err) {
        REQUIRE(err.is(errUpdatePath), "every refusal of the path is updatePath");
        return;
    }
    show("accepted", printable(cleaned));
    REQUIRE(path.find('\0') == std::string_view::npos, "a path with a NUL is refused");
    bool absolute = (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/')) ||
                    (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/'));
    REQUIRE(absolute, "a relative path is refused");
    size_t last = cleaned.rfind('\\');
    REQUIRE(last != std::string::npos, "what is accepted names a file in a folder");
    std::string name = cleaned.substr(last + 1);
    REQUIRE(namedLikeAnInstaller(name), "what is accepted is named like an installer");
    REQUIRE(windowsFold(cleaned.substr(0, last)) == windowsFold(folder.updates), "what is accepted lies directly in the updates folder");
    REQUIRE(cleaned.find('/') == std::string::npos && cleaned.find("\\.\\") == std::string::npos &&
                cleaned.find("\\..\\") == std::string::npos,
            "what is accepted is cleaned");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 1) {
        newCase();
        checkAnyPath(data[0], bytes(data + 1, size - 1));
    }
    source in(data, size);
    newCase();
    checkBuiltPath(in);
    return 0;
}
