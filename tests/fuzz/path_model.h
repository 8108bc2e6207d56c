// Windows paths built from their parts: a volume of one of Windows' kinds
// and a list of names, spelled in one of the many ways that clean to the
// same path (either separator, doubled separators, "." elements, detours
// through a name and "..", a separator at the end). The builder knows the
// cleaned form, so the code's cleaning is checked against what the path
// was made from, never against a cleaner of its own. And letter case folded
// as Windows folds it for names (its upper-case table, one character for
// one), for the letters a Polish or European user meets.
#pragma once

#include "generate.h"
#include "utf8_model.h"

#include <string>
#include <string_view>
#include <vector>

namespace kalnora::fuzz {

// ---- Letter case as Windows folds names ----

// A pair of letters, as Windows' upper-case table pairs them; only pairs
// that map both ways one to one (so no dotless i, no final sigma).
inline char32_t lowerLetter(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;                      // Latin-1
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return c % 2 == 0 ? c + 1 : c;                                           // Latin Extended-A, upper even
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c; // upper odd
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;                   // Greek
    if (c >= 0x410 && c <= 0x42F) return c + 32;                                 // Cyrillic
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

inline char32_t upperLetter(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return c % 2 == 1 ? c - 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 0 ? c - 1 : c;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
    if (c >= 0x430 && c <= 0x44F) return c - 32;
    if (c >= 0x450 && c <= 0x45F) return c - 80;
    return c;
}

inline void appendCodePoint(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Each character of the text through `change`; bytes that are not UTF-8 stay.
template <class F>
std::string eachCharacter(std::string_view text, F&& change) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (!isWholeSequence(text, i)) {
            out += text[i++];
            continue;
        }
        size_t n = leadOf(static_cast<unsigned char>(text[i])).length;
        char32_t c = n == 1 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(text[i]) & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        appendCodePoint(out, change(c));
        i += n;
    }
    return out;
}

// The text in the one letter case in which Windows compares names.
inline std::string windowsFold(std::string_view text) { return eachCharacter(text, lowerLetter); }

// The name with each letter in either case.
inline std::string foldedSpelling(source& in, std::string_view name) {
    return eachCharacter(name, [&](char32_t c) { return in.coin() ? upperLetter(c) : lowerLetter(c); });
}

enum class volumeKind {
    drive,       // C:\a
    share,       // \\server\share\a
    deviceDrive, // \\?\C:\a or \\.\C:\a
    deviceShare, // \\.\UNC\server\share\a
    driveOnly,   // C:a, relative to the drive's current folder
    rooted,      // \a, on the current drive
    relative,    // a
};

inline bool isAbsoluteKind(volumeKind kind) {
    return kind == volumeKind::drive || kind == volumeKind::share || kind == volumeKind::deviceDrive ||
           kind == volumeKind::deviceShare;
}

struct volume {
    volumeKind kind = volumeKind::drive;
    std::vector<std::string> parts; // the volume's own texts: a drive "C:", or "?" and "C:", or server and share
};

// A path as its parts: the volume and the names under it.
struct pathParts {
    volume vol;
    std::vector<std::string> names;
};

// The path as cleaning writes it: backslashes, no "." or "..", no doubled
// or trailing separator.
inline std::string cleanedForm(const pathParts& p) {
    std::string out;
    const auto& v = p.vol.parts;
    switch (p.vol.kind) {
    case volumeKind::drive: out = v[0] + "\\"; break;
    case volumeKind::share: out = "\\\\" + v[0] + "\\" + v[1] + "\\"; break;
    case volumeKind::deviceDrive: out = "\\\\" + v[0] + "\\" + v[1] + "\\"; break;
    case volumeKind::deviceShare: out = "\\\\.\\" + v[0] + "\\" + v[1] + "\\" + v[2] + "\\"; break;
    case volumeKind::driveOnly: out = v[0]; break;
    case volumeKind::rooted: out = "\\"; break;
    case volumeKind::relative: break;
    }
    for (size_t i = 0; i < p.names.size(); ++i) {
        if (i > 0) out += '\\';
        out += p.names[i];
    }
    return out;
}

// A name that cleaning keeps as it is and that Windows' volume rules never
// read as a prefix: not "." or "..", no separator, no colon, no "?".
inline std::string nameFrom(source& in) {
    static const char* const names[] = {"Users", "anna", "Documents", "Kalnora", "data", "updates", "Dane",
                                        "\xC5\x81\xC3\xB3" "d\xC5\xBA",                          // Łódź
                                        "\xC5\xBB\xC3\xB3\xC5\x82w",                             // Żółw
                                        "\xCE\xA3\xCF\x8D\xCE\xBD",                              // Σύν
                                        "\xD0\x94\xD0\xB0\xD0\xBD\xD1\x96",                      // Дані
                                        "data.", "data ", "My Budget", "a.b", "...x", "~1", "x$"};
    if (in.below(4) > 0) return in.pick(names);
    // Any bytes but the few that make a name something else.
    std::string out;
    for (char c : in.text(12))
        if (c != '\\' && c != '/' && c != ':' && c != '?' && c != '\0') out += c;
    if (out.find_first_not_of('.') == std::string::npos) out += 'n';
    return out;
}

inline volume volumeFrom(source& in, volumeKind kind) {
    auto drive = [&] { return std::string(1, static_cast<char>(in.coin() ? 'A' + in.below(26) : 'a' + in.below(26))) + ":"; };
    switch (kind) {
    case volumeKind::drive:
    case volumeKind::driveOnly: return {kind, {drive()}};
    case volumeKind::share: return {kind, {in.pick({"server", "SRV", "nas-1"}), in.pick({"share", "Budget", "d$"})}};
    case volumeKind::deviceDrive: return {kind, {in.pick({"?", "."}), drive()}};
    case volumeKind::deviceShare: return {kind, {in.pick({"UNC", "unc"}), "server", in.pick({"share", "Budget"})}};
    default: return {kind, {}};
    }
}

// The same path with its letters in other cases: the volume's ASCII
// letters, each name's letters as Windows pairs them.
inline pathParts recasedParts(source& in, const pathParts& p) {
    pathParts out = p;
    for (auto& part : out.vol.parts) part = in.recased(part);
    for (auto& name : out.names) name = foldedSpelling(in, name);
    return out;
}

// One of the ways of writing the path.
inline std::string spelled(source& in, const pathParts& p) {
    auto sep = [&] { return in.below(4) == 0 ? '/' : '\\'; };
    // Separators after the volume may be doubled; the volume's own may not,
    // or "\\server\\share" would name another share.
    auto seps = [&] {
        std::string s(1, sep());
        while (in.chance(6)) s += sep();
        return s;
    };
    std::string out;
    const auto& v = p.vol.parts;
    switch (p.vol.kind) {
    case volumeKind::drive: out = v[0] + seps(); break;
    case volumeKind::share: out = std::string{sep(), sep()} + v[0] + sep() + v[1] + seps(); break;
    case volumeKind::deviceDrive: out = std::string{sep(), sep()} + v[0] + sep() + v[1] + seps(); break;
    case volumeKind::deviceShare:
        out = std::string{sep(), sep(), '.', sep()} + v[0] + sep() + v[1] + sep() + v[2] + seps();
        break;
    case volumeKind::driveOnly: out = v[0]; break;
    case volumeKind::rooted: out = std::string(1, sep()); break; // two would make a share
    case volumeKind::relative: break;
    }
    bool rooted = p.vol.kind != volumeKind::driveOnly && p.vol.kind != volumeKind::relative;
    // Noise that cleans away: "." elements and detours through a name and "..".
    // Before the first name of a path that is not rooted, a detour would
    // leave a ".." that cannot be resolved; a "." is dropped as anywhere.
    auto noise = [&](bool first) {
        std::string n;
        while (in.chance(5)) {
            if (in.coin() || (first && !rooted)) n += std::string(".") + seps();
            else n += nameFrom(in) + seps() + ".." + seps();
        }
        return n;
    };
    for (size_t i = 0; i < p.names.size(); ++i) {
        out += noise(i == 0);
        out += p.names[i];
        if (i + 1 < p.names.size()) out += seps();
    }
    if (in.below(4) == 0) out += seps() + noise(false);
    return out;
}

} // namespace kalnora::fuzz
