// The budget server's output as the launcher reads it: the stream cut into
// lines, and what each line says (ready, updating, a start error).
#pragma once

#include "contract.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalnora {

// The port of a ready line; none for any other line, or for a number that
// does not fit 64 bits.
std::optional<long long> parseReady(std::string_view line);
// Whether the line says that the server is moving the data to this version.
bool isUpdatingLine(std::string_view line);
// The code of a start-error line; empty for any other line, and for the
// prefix with nothing after it.
std::string parseStartError(std::string_view line);

// What one line of the server's output says, read as the server's readers
// read it: the first of ready, updating and a start error that fits, else an
// ordinary line (for the last lines kept).
struct serverLine {
    enum kind { ordinary, ready, updating, startError };
    kind is = ordinary;
    long long port = 0;    // of a ready line
    std::string_view code; // of a start-error line: never empty, a part of the line
};
serverLine readServerLine(std::string_view line);

// Cuts a byte stream into lines in one buffer that starts small and grows to
// a limit. A line ends at '\n'; a '\r' before it is dropped; a last line
// without '\n' counts. A line that does not fit the limit, line feed
// included, ends the lines: nothing after it is delivered.
class lineBuffer {
public:
    static constexpr size_t initialBytes = 64 * 1024;

    explicit lineBuffer(size_t limit = contract::maxLineBytes, size_t initial = initialBytes)
        : limit_(limit), initial_(initial) {}

    // Free space to read the next bytes into; empty once a line was too long.
    std::span<char> room() {
        if (tooLong_) return {};
        if (end_ == buf_.size()) {
            if (start_ > 0) {
                std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
                end_ -= start_;
                scanned_ -= start_;
                start_ = 0;
            } else if (buf_.size() < limit_) {
                buf_.resize(std::min(limit_, std::max(initial_, buf_.size() * 2)));
            } else {
                tooLong_ = true;
                return {};
            }
        }
        return {buf_.data() + end_, buf_.size() - end_};
    }

    // Takes `n` bytes that were read into room() and hands every line they
    // complete to onLine.
    template <class F>
    void filled(size_t n, F&& onLine) {
        end_ += n;
        while (const void* found = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_)) {
            size_t feed = static_cast<const char*>(found) - buf_.data();
            onLine(withoutReturn(std::string_view(buf_.data() + start_, feed - start_)));
            start_ = scanned_ = feed + 1;
        }
        scanned_ = end_;
        if (start_ == end_) start_ = scanned_ = end_ = 0;
    }

    // The end of the stream: hands over a last line without a line feed.
    template <class F>
    void finish(F&& onLine) {
        if (!tooLong_ && end_ > start_)
            onLine(withoutReturn(std::string_view(buf_.data() + start_, end_ - start_)));
        start_ = scanned_ = end_ = 0;
    }

    bool tooLong() const { return tooLong_; }

    // After a line that was too long: the whole buffer, to read into what
    // is thrown away.
    std::span<char> discardSpace() { return buf_; }

private:
    static std::string_view withoutReturn(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }

    size_t limit_, initial_;
    std::vector<char> buf_;
    size_t start_ = 0;   // first byte of the line being collected
    size_t scanned_ = 0; // bytes before this hold no line feed of that line
    size_t end_ = 0;     // end of the bytes read
    bool tooLong_ = false;
};

} // namespace kalnora
