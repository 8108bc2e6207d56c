// UTF-8 as the Unicode standard defines it (its table of well-formed byte
// sequences), and the two usual ways of making text that is not UTF-8 fit:
// one U+FFFD for each maximal ill-formed part, or one for each byte that
// begins no well-formed sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalnora::fuzz {

struct byteRange {
    unsigned char low, high;
};

// The well-formed sequences by their first byte: the ranges of the bytes
// that follow it. Length 0: the byte begins no sequence.
struct leadRule {
    std::size_t length;
    byteRange next[3];
};

inline leadRule leadOf(unsigned char b) {
    constexpr byteRange tail{0x80, 0xBF};
    if (b <= 0x7F) return {1, {}};
    if (b >= 0xC2 && b <= 0xDF) return {2, {tail}};
    if (b == 0xE0) return {3, {{0xA0, 0xBF}, tail}};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, {tail, tail}};
    if (b == 0xED) return {3, {{0x80, 0x9F}, tail}};
    if (b == 0xF0) return {4, {{0x90, 0xBF}, tail, tail}};
    if (b >= 0xF1 && b <= 0xF3) return {4, {tail, tail, tail}};
    if (b == 0xF4) return {4, {{0x80, 0x8F}, tail, tail}};
    return {0, {}};
}

// How many bytes from `at` belong to the longest start of a well-formed
// sequence; equal to the sequence's length when it is whole.
inline std::size_t wellFormedPart(std::string_view s, std::size_t at) {
    leadRule rule = leadOf(static_cast<unsigned char>(s[at]));
    if (rule.length == 0) return 0;
    std::size_t n = 1;
    while (n < rule.length && at + n < s.size()) {
        auto b = static_cast<unsigned char>(s[at + n]);
        if (b < rule.next[n - 1].low || b > rule.next[n - 1].high) break;
        ++n;
    }
    return n;
}

inline bool isWholeSequence(std::string_view s, std::size_t at) {
    return wellFormedPart(s, at) == leadOf(static_cast<unsigned char>(s[at])).length &&
           leadOf(static_cast<unsigned char>(s[at])).length > 0;
}

inline bool isUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (!isWholeSequence(s, i)) return false;
        i += leadOf(static_cast<unsigned char>(s[i])).length;
    }
    return true;
}

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Every maximal ill-formed part (the start of a sequence cut short, or a
// single byte that begins none) as one U+FFFD.
inline std::string replacedByParts(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t part = wellFormedPart(s, i);
        if (part > 0 && isWholeSequence(s, i)) {
            out.append(s.substr(i, part));
            i += part;
        } else {
            out += replacementCharacter;
            i += part == 0 ? 1 : part;
        }
    }
    return out;
}

// Every byte that begins no whole well-formed sequence as one U+FFFD.
inline std::string replacedByBytes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (isWholeSequence(s, i)) {
            std::size_t n = leadOf(static_cast<unsigned char>(s[i])).length;
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += replacementCharacter;
            ++i;
        }
    }
    return out;
}

} // namespace kalnora::fuzz
