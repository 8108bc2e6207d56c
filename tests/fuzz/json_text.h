// JSON text written by the targets themselves, as a page's script or the
// server would write it: members in any order, keys in any letter case,
// strings with or without escapes, numbers as literals.
#pragma once

#include "generate.h"
#include "utf8_model.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalnora::fuzz {

// A JSON string for a UTF-8 text: what must be escaped is, and any other
// character may be, as \u escapes (a pair of them beyond U+FFFF).
inline std::string jsonStringFor(source& in, std::string_view text) {
    auto hex4 = [](unsigned unit) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out = "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
        return out;
    };
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t n = leadOf(static_cast<unsigned char>(text[i])).length;
        char32_t c = n == 1 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(text[i]) & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (c == '"' || c == '\\' || c < 0x20 || in.below(8) == 0) {
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += in.coin() ? "\\\\" : "\\u005c";
            else if (c < 0x10000) out += hex4(c);
            else out += hex4(0xD800 + ((c - 0x10000) >> 10)) + hex4(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out + "\"";
}

// JSON white space, or none; on one line, no line feeds.
inline std::string jsonSpace(source& in, bool oneLine) {
    if (in.below(4) > 0) return {};
    return oneLine ? std::string(in.pick({" ", "\t"})) : std::string(in.pick({" ", "\n", "\t", "\r\n  "}));
}

// An object's text from members already written as JSON text.
inline std::string jsonObject(source& in, const std::vector<std::pair<std::string, std::string>>& members,
                              bool oneLine = false) {
    std::string out = "{" + jsonSpace(in, oneLine);
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += "," + jsonSpace(in, oneLine);
        out += members[i].first + jsonSpace(in, oneLine) + ":" + jsonSpace(in, oneLine) + members[i].second +
               jsonSpace(in, oneLine);
    }
    return out + "}";
}

// A UTF-8 text: one of the given ones, or the input's bytes made UTF-8.
inline std::string utf8Text(source& in, std::initializer_list<const char*> usual, size_t most = 24) {
    return in.coin() ? std::string(in.pick(usual)) : replacedByParts(in.text(most));
}

} // namespace kalnora::fuzz
