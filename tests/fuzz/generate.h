// Building test cases from the fuzzer's bytes: choices from tables, texts
// of any bytes, letters in another case, numbers at their edges. Each target
// builds its input from rules it knows, so that it knows what the code
// must make of it.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

namespace kalnora::fuzz {

class source {
public:
    source(const std::uint8_t* data, std::size_t size) : in_(data, size) {}

    bool empty() { return in_.remaining_bytes() == 0; }
    bool coin() { return in_.ConsumeBool(); }
    // True one time in `oneIn`, and never once the bytes are used up (a
    // loop on it ends).
    bool chance(std::size_t oneIn) { return !empty() && below(oneIn) == 0; }
    // A number from 0 to n - 1 (0 when the bytes are used up).
    std::size_t below(std::size_t n) { return n == 0 ? 0 : in_.ConsumeIntegralInRange<std::size_t>(0, n - 1); }
    template <class T>
    T integer() {
        return in_.ConsumeIntegral<T>();
    }
    template <class T>
    T inRange(T low, T high) {
        return in_.ConsumeIntegralInRange<T>(low, high);
    }
    double anyDouble() { return in_.ConsumeFloatingPoint<double>(); }

    template <class T>
    const T& pick(std::initializer_list<T> choices) {
        return choices.begin()[below(choices.size())];
    }
    template <class T, std::size_t N>
    const T& pick(const T (&choices)[N]) {
        return choices[below(N)];
    }

    // Up to `most` bytes of any value, taken from the input as they stand (so
    // that a dictionary's words reach the texts).
    std::string text(std::size_t most) { return in_.ConsumeRandomLengthString(most); }

    // The text with each ASCII letter in either case.
    std::string recased(std::string_view text) {
        std::string out(text);
        for (char& c : out) {
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (letter && coin()) c = static_cast<char>(c ^ 0x20);
        }
        return out;
    }

    // A signed 64-bit number, often one at an edge.
    long long edgyInteger() {
        static constexpr long long edges[] = {0,
                                              1,
                                              -1,
                                              2,
                                              1000,
                                              9999,
                                              10000,
                                              65535,
                                              65536,
                                              2147483647,
                                              -2147483648LL,
                                              4294967296LL,
                                              9007199254740992LL,
                                              9007199254740993LL,
                                              std::numeric_limits<long long>::max(),
                                              std::numeric_limits<long long>::max() - 1,
                                              std::numeric_limits<long long>::min(),
                                              std::numeric_limits<long long>::min() + 1};
        return coin() ? pick(edges) : integer<long long>();
    }

private:
    FuzzedDataProvider in_;
};

// The text with every ASCII letter in upper case.
inline std::string asciiUpperOf(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The text with every ASCII letter in lower case.
inline std::string asciiLowerOf(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace kalnora::fuzz
