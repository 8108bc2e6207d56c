// printf-style formatting with the placeholders used by log lines and error
// texts: %v a value's usual text, %s a text, %d an integer, %q a quoted text,
// %w a wrapped error's text, %% a percent sign.
#pragma once

#include "error.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kalnora {

class fmtArg {
public:
    fmtArg(std::string_view s) : v_(std::string(s)) {}
    fmtArg(const std::string& s) : v_(s) {}
    fmtArg(const char* s) : v_(std::string(s ? s : "")) {}
    fmtArg(bool b) : v_(b) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    fmtArg(T n) : v_(static_cast<std::int64_t>(n)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    fmtArg(T n) : v_(static_cast<std::uint64_t>(n)) {}
    fmtArg(double d) : v_(d) {}
    fmtArg(const error& e) : v_(e) {}

    // The argument rendered for one verb ('v', 's', 'd', 'q', 'w', or 'f' with
    // a precision, -1 for the default of 6 places).
    std::string render(char verb, int precision = -1) const;

private:
    std::variant<std::string, std::int64_t, std::uint64_t, bool, double, error> v_;
};

std::string formatArgs(std::string_view format, std::initializer_list<fmtArg> args);

template <class... A>
std::string sprintf(std::string_view format, const A&... args) {
    return formatArgs(format, {fmtArg(args)...});
}

// The lines joined by line feeds.
std::string joinLines(const std::vector<std::string>& lines);

// The text without white space (ASCII and Unicode) at either end.
std::string_view trimSpace(std::string_view text);

// The text with the ASCII letters A-Z as a-z; every other byte as it was.
std::string asciiLower(std::string_view text);
// Whether the texts are equal when ASCII letters are compared without their case.
bool sameIgnoringCase(std::string_view a, std::string_view b);
// The well-formed UTF-8 sequence that starts at byte `i` (< s.size()): its
// length, with its code point in `out`; 0 for a byte that starts none (a cut
// or overlong sequence, a surrogate, a code point past U+10FFFF).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& out);
// Two lowercase hexadecimal digits per byte, high half first.
std::string hexDigits(const unsigned char* bytes, size_t count);

// A text in double quotes with backslash escapes for quotes, backslashes,
// control characters and invalid UTF-8.
std::string quote(std::string_view text);
// The text as quote writes it between its quotes, double quotes left as they
// are: what a foreign text needs to stay on its own line of a log.
std::string escapeControls(std::string_view text);

namespace detail {
template <class T>
const error* wrappedError(const T&) { return nullptr; }
inline const error* wrappedError(const error& e) { return &e; }
} // namespace detail

// An error whose text is the formatted message; an error argument's identity
// (the first one, as %w wraps it) is kept.
template <class... A>
error errorf(std::string_view format, const A&... args) {
    const error* wrapped = nullptr;
    ((wrapped = wrapped ? wrapped : detail::wrappedError(args)), ...);
    std::string message = sprintf(format, args...);
    return wrapped ? error::wrap(*wrapped, std::move(message)) : error(std::move(message));
}

} // namespace kalnora
