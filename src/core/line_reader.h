// The server's output streams cut into lines: the read loop of the
// launcher's stream readers, free of system calls, so that whatever feeds
// it (a pipe, a test, a fuzz target) meets the same rules.
#pragma once

#include "contract.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kalnora {

// A line of the stream: the bytes before a '\n', without a '\r' right
// before it. At the end of the stream a last line without '\n' counts, and
// a '\r' at its very end is dropped as well. A line holds at most `limit`
// bytes (its ending not counted); a longer one is not delivered, and no
// line after it is. The buffer starts at `initial` bytes and grows to
// limit + 2 at most: the longest line with "\r\n".
class lineBuffer {
public:
    static constexpr size_t initialBytes = 64 * 1024;

    explicit lineBuffer(size_t limit = contract::maxLineBytes, size_t initial = initialBytes)
        : limit_(limit), capacity_(limit + 2), initial_(std::max<size_t>(1, initial)) {}

    // Free space to read the next bytes into; empty once a line was too long.
    std::span<char> room() {
        if (tooLong_) return {};
        if (end_ == buf_.size()) {
            if (start_ > 0) {
                std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
                end_ -= start_;
                scanned_ -= start_;
                start_ = 0;
            } else if (buf_.size() < capacity_) {
                buf_.resize(std::min(capacity_, std::max(initial_, buf_.size() * 2)));
            } else {
                tooLong_ = true; // limit + 2 bytes and no line feed: longer than any line may be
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
            if (!deliver(std::string_view(buf_.data() + start_, feed - start_), onLine)) return;
            start_ = scanned_ = feed + 1;
        }
        scanned_ = end_;
        if (start_ == end_) start_ = scanned_ = end_ = 0;
    }

    // The end of the stream: hands over a last line without a line feed.
    template <class F>
    void finish(F&& onLine) {
        if (!tooLong_ && end_ > start_) deliver(std::string_view(buf_.data() + start_, end_ - start_), onLine);
        start_ = scanned_ = end_ = 0;
    }

    bool tooLong() const { return tooLong_; }

    // After a line that was too long: the whole buffer, to read into what
    // is thrown away.
    std::span<char> discardSpace() {
        if (buf_.empty()) buf_.resize(initial_);
        return buf_;
    }

private:
    template <class F>
    bool deliver(std::string_view line, F& onLine) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > limit_) {
            tooLong_ = true;
            return false;
        }
        onLine(line);
        return true;
    }

    size_t limit_, capacity_, initial_;
    std::vector<char> buf_;
    size_t start_ = 0;   // first byte of the line being collected
    size_t scanned_ = 0; // bytes before this hold no line feed of that line
    size_t end_ = 0;     // end of the bytes read
    bool tooLong_ = false;
};

// How a stream's reading ended: every line delivered, or a line too long
// after which nothing more was.
enum class streamEnd { complete, lineTooLong };

// Reads one stream to its end and hands over its lines (the rules of
// lineBuffer), in order:
//   read(std::span<char> room) -> std::optional<size_t>: reads the next
//     bytes into `room` (never empty) and gives their count, at most
//     room.size(); 0 is a read that brought nothing, and reading goes on;
//     none is the end of the stream, also when reading failed.
//   onLine(std::string_view line): each line; its bytes stay valid until
//     the next afterRead() returns.
//   afterRead(): once the lines that a read completed are handed over,
//     before the next read; also after the end's last line.
// After a line too long, the rest of the stream is read into the same
// buffer and dropped, so that the writer never blocks on a full pipe.
// Memory: the buffer of lineBuffer, at most limit + 2 bytes.
template <class Read, class OnLine, class AfterRead>
streamEnd readLines(Read&& read, OnLine&& onLine, AfterRead&& afterRead, size_t limit = contract::maxLineBytes,
                    size_t initial = lineBuffer::initialBytes) {
    lineBuffer lines(limit, initial);
    for (std::span<char> room; !(room = lines.room()).empty();) {
        std::optional<size_t> n = read(room);
        if (!n) {
            lines.finish(onLine);
            afterRead();
            return lines.tooLong() ? streamEnd::lineTooLong : streamEnd::complete;
        }
        lines.filled(std::min(*n, room.size()), onLine);
        afterRead();
    }
    std::span<char> sink = lines.discardSpace();
    while (read(sink)) {
    }
    return streamEnd::lineTooLong;
}

} // namespace kalnora
