// What every fuzz target checks besides "does not crash": a property that
// does not hold ends the run the way a sanitizer's finding does, so the
// fuzzer keeps the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define REQUIRE(condition) \
    ((condition) ? void() : ::kalnora::fuzz::propertyFailed(#condition, __FILE__, __LINE__))

namespace kalnora::fuzz {

[[noreturn]] inline void propertyFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "property does not hold: %s (%s:%d)\n", condition, file, line);
    std::abort();
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace kalnora::fuzz
