// The budget server's output stream: the same bytes cut into any chunks
// give the same lines and the same verdicts (ready, updating, a start
// error, a line too long) as the bytes given whole, and the buffer never
// holds more than the longest line with its ending.
#include "property.h"
#include "line_reader.h"
#include "server_lines.h"

#include <algorithm>
#include <cstring>
#include <tuple>

using namespace kalnora;

namespace {

struct verdicts {
    std::vector<std::string> lines;
    std::vector<std::tuple<int, long long, std::string>> kinds;
    bool tooLong = false;

    bool operator==(const verdicts&) const = default;
};

// Reads the stream through the launcher's read loop, each read taking at
// most the next of `chunks` bytes (cycled); 0 means "as much as there is
// room for".
verdicts read(std::string_view stream, size_t limit, size_t initial, const std::vector<size_t>& chunks) {
    verdicts out;
    auto onLine = [&](std::string_view line) {
        serverLine said = readServerLine(line);
        if (said.is == serverLine::ready) REQUIRE(parseReady(line) == said.port);
        if (said.is == serverLine::startError) {
            REQUIRE(!said.code.empty());
            REQUIRE(said.code.data() >= line.data() && said.code.data() + said.code.size() <= line.data() + line.size());
            REQUIRE(parseStartError(line) == said.code);
        }
        if (said.is == serverLine::updating) REQUIRE(isUpdatingLine(line));
        REQUIRE(line.size() <= limit);
        out.lines.emplace_back(line);
        out.kinds.emplace_back(said.is, said.port, std::string(said.code));
    };
    size_t next = 0;
    auto feed = [&](std::span<char> room) -> std::optional<size_t> {
        REQUIRE(!room.empty() && room.size() <= limit + 2);
        if (stream.empty()) return std::nullopt;
        size_t chunk = chunks.empty() ? 0 : chunks[next++ % chunks.size()];
        size_t n = std::min({room.size(), stream.size(), chunk == 0 ? stream.size() : chunk});
        std::memcpy(room.data(), stream.data(), n);
        stream.remove_prefix(n);
        return n;
    };
    out.tooLong = readLines(feed, onLine, [] {}, limit, initial) == streamEnd::lineTooLong;
    REQUIRE(stream.empty());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // Small limits, so that lines too long and a growing buffer are met often.
    size_t limit = 2 + data[0] % 254;
    size_t initial = 1 + data[1] % 32;
    size_t chunkCount = 1 + data[2] % 8;
    if (size < 3 + chunkCount) return 0;
    std::vector<size_t> chunks(data + 3, data + 3 + chunkCount);
    std::string_view stream = fuzz::bytes(data + 3 + chunkCount, size - 3 - chunkCount);

    verdicts whole = read(stream, limit, initial, {});
    verdicts cut = read(stream, limit, initial, chunks);
    REQUIRE(cut == whole);
    // The buffer's starting size changes nothing either.
    REQUIRE(read(stream, limit, limit, chunks) == whole);
    return 0;
}
