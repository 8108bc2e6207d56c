// White space as Unicode lists it (the White_Space property): what the
// server's lines are trimmed of at both ends.
#pragma once

#include <string>
#include <string_view>

namespace kalnora::fuzz {

inline constexpr std::string_view whiteSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                                          // U+0085 next line
    "\xC2\xA0",                                                          // U+00A0 no-break space
    "\xE1\x9A\x80",                                                      // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",      // U+2000 to U+200A
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9",                                      // U+2028, U+2029 line and paragraph separators
    "\xE2\x80\xAF",                                                      // U+202F narrow no-break space
    "\xE2\x81\x9F",                                                      // U+205F medium mathematical space
    "\xE3\x80\x80",                                                      // U+3000 ideographic space
};

// Characters that look like white space but are not: they stay.
inline constexpr std::string_view notWhiteSpaces[] = {
    "\xE2\x80\x8B", // U+200B zero width space
    "\xEF\xBB\xBF", // U+FEFF byte-order mark
    "\xE1\xA0\x8E", // U+180E Mongolian vowel separator, no longer white space
    "\x1C",         // file separator
};

inline std::string_view trimmed(std::string_view text) {
    for (bool again = true; again;) {
        again = false;
        for (std::string_view w : whiteSpaces) {
            if (text.starts_with(w)) text.remove_prefix(w.size()), again = true;
            if (text.ends_with(w)) text.remove_suffix(w.size()), again = true;
        }
    }
    return text;
}

} // namespace kalnora::fuzz
