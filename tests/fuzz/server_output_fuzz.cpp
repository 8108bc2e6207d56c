// The budget server's output stream, read by the launcher's own read loop
// (readLines, which its stream readers use).
//
// A model of the contract cuts the bytes into lines and judges each:
// - a line ends at a line feed, without a carriage return right before it;
//   a last line without a line feed counts, without a carriage return at
//   its very end; a line may hold `limit` bytes besides its ending, and one
//   longer is not delivered, nor is anything after it;
// - a line, trimmed of white space at both ends, is a ready line when the
//   contract's pattern matches it (read by a regular expression) and its
//   port fits 64 bits, else the updating line when it is exactly that text,
//   else a start error when it begins with the prefix and a code follows.
// The loop must deliver exactly the model's lines with the model's verdicts,
// however the bytes come in reads (any cut, reads that bring nothing) and
// whatever the buffer's starting size; it reads the whole stream, never
// offers more room than the longest line with its ending, and a line's
// bytes stay as they were until the reads' turn ends (afterRead).
#include "line_reader.h"
#include "property.h"
#include "server_lines.h"
#include "space_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

using namespace kalnora;
using namespace kalnora::fuzz;

namespace {

struct verdict {
    int kind = serverLine::ordinary;
    long long port = 0;
    std::string code;
    bool operator==(const verdict&) const = default;
};

struct reading {
    std::vector<std::string> lines;
    std::vector<verdict> verdicts;
    bool tooLong = false;
    bool operator==(const reading&) const = default;
};

// What the contract says of one line.
verdict judged(std::string_view line) {
    static const std::regex readyPattern(R"(^Budget foundation: http://127\.0\.0\.1:(\d+)\s*$)");
    std::string text(trimmed(line));
    std::smatch match;
    if (std::regex_match(text, match, readyPattern)) {
        errno = 0;
        long long port = std::strtoll(match[1].str().c_str(), nullptr, 10);
        if (errno == 0) return {serverLine::ready, port, {}};
    }
    if (text == "kalnora:updating-data") return {serverLine::updating, 0, {}};
    constexpr std::string_view prefix = "kalnora:start-error:";
    if (text.starts_with(prefix) && text.size() > prefix.size()) return {serverLine::startError, 0, text.substr(prefix.size())};
    return {};
}

// The stream cut into lines as the contract says.
reading modelOf(std::string_view stream, size_t limit) {
    reading out;
    while (!stream.empty()) {
        size_t feed = stream.find('\n');
        std::string_view line = stream.substr(0, feed);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > limit) {
            out.tooLong = true;
            break;
        }
        out.lines.emplace_back(line);
        out.verdicts.push_back(judged(line));
        stream = feed == std::string_view::npos ? std::string_view() : stream.substr(feed + 1);
    }
    return out;
}

// Reads the stream through the launcher's loop, each read bringing at most
// the next of `chunks` bytes (cycled; 0 is a read that brings nothing, at
// most twice in a row).
reading readThroughLoop(std::string_view stream, size_t limit, size_t initial, const std::vector<size_t>& chunks) {
    reading out;
    std::vector<std::pair<std::string_view, std::string>> sinceTurn; // lines of this turn, and their bytes as delivered
    auto onLine = [&](std::string_view line) {
        serverLine said = readServerLine(line);
        if (said.is == serverLine::startError)
            REQUIRE(said.code.data() >= line.data() && said.code.data() + said.code.size() <= line.data() + line.size(),
                    "a start error's code is a part of its line");
        out.lines.emplace_back(line);
        out.verdicts.push_back({said.is, said.port, std::string(said.code)});
        sinceTurn.emplace_back(line, std::string(line));
    };
    auto afterRead = [&] {
        for (const auto& [view, bytes] : sinceTurn) REQUIRE(view == bytes, "a line's bytes stay as they were until afterRead");
        sinceTurn.clear();
    };
    size_t next = 0, empties = 0;
    auto read = [&](std::span<char> room) -> std::optional<size_t> {
        REQUIRE(!room.empty() && room.size() <= limit + 2, "a read is offered room, never more than the longest line with \\r\\n");
        if (stream.empty()) return std::nullopt;
        size_t chunk = chunks.empty() ? stream.size() : chunks[next++ % chunks.size()];
        if (chunk == 0 && ++empties <= 2) return 0;
        empties = 0;
        size_t n = std::min({room.size(), stream.size(), std::max<size_t>(chunk, 1)});
        std::memcpy(room.data(), stream.data(), n);
        stream.remove_prefix(n);
        return n;
    };
    out.tooLong = readLines(read, onLine, afterRead, limit, initial) == streamEnd::lineTooLong;
    REQUIRE(stream.empty(), "the whole stream is read, also after a line too long");
    REQUIRE(sinceTurn.empty(), "afterRead comes after the last lines");
    return out;
}

std::string describe(const reading& r) {
    std::string out = r.tooLong ? "(a line too long) " : "";
    for (size_t i = 0; i < r.lines.size(); ++i)
        out += printable(r.lines[i]) + "=" + std::to_string(r.verdicts[i].kind) + ":" + std::to_string(r.verdicts[i].port) +
               ":" + printable(r.verdicts[i].code) + " ";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    newCase();
    // Small limits, so that lines too long and a growing buffer are met often.
    size_t limit = 2 + data[0] % 254;
    size_t initial = 1 + data[1] % 32;
    size_t chunkCount = 1 + data[2] % 8;
    if (size < 3 + chunkCount) return 0;
    std::vector<size_t> chunks(data + 3, data + 3 + chunkCount);
    std::string_view stream = bytes(data + 3 + chunkCount, size - 3 - chunkCount);
    show("limit", std::to_string(limit));
    show("stream", printable(stream));

    reading want = modelOf(stream, limit);
    show("expected", describe(want));
    reading whole = readThroughLoop(stream, limit, initial, {});
    show("read whole", describe(whole));
    REQUIRE(whole.lines == want.lines && whole.tooLong == want.tooLong,
            "lines end at \\n without a \\r before it, a last line counts, a line past the limit ends the lines");
    REQUIRE(whole.verdicts == want.verdicts,
            "trimmed, a line is ready (the pattern, a port within 64 bits), updating (exactly), a start error (prefix and code), or ordinary");
    REQUIRE(readThroughLoop(stream, limit, initial, chunks) == want, "however the bytes come in reads, the lines are the same");
    REQUIRE(readThroughLoop(stream, limit, limit + 2, chunks) == want, "the buffer's starting size changes nothing");
    return 0;
}
