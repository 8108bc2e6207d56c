/*
 * Drives readLines with an in-memory stream and checks how it cuts bytes into lines, how it ends
 * and when it calls back. The helper supplies the three callbacks readLines needs: one fills the
 * given room, one receives a line, one runs after a read. It records the result in a struct that
 * the tests compare with their tables. Lines are passed as views into storage the reader may
 * reuse, so the helper also checks that they stay unchanged until the after-read callback.
 */
#include "line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalnora {
namespace {

struct reading {
    std::vector<std::string> lines;
    streamEnd end = streamEnd::complete;
    // Stays 0 only if the reader drained the whole stream, even after it met a line that is too
    // long.
    size_t unread = 0;                   // bytes never asked for
    std::vector<size_t> linesAtEachRead; // lines handed over when afterRead came
    bool operator==(const reading&) const = default;
};

// Feeds the chunks to readLines as a pipe would: every read stays within one
// chunk (a pipe read within one write); an empty chunk is a read of nothing.
// Checks on the way that each line's bytes are intact until afterRead.
reading readChunks(const std::vector<std::string>& chunks, size_t limit, size_t initial) {
    reading out;
    size_t next = 0, offset = 0;
    std::vector<std::string_view> sinceRead;
    // An empty optional means the end of the stream, while 0 means a read that brought nothing and
    // must be followed by another.
    auto read = [&](std::span<char> room) -> std::optional<size_t> {
        if (next == chunks.size()) return std::nullopt;
        const std::string& chunk = chunks[next];
        // A small room takes only part of a chunk; offset remembers where the next read goes on.
        size_t n = std::min(room.size(), chunk.size() - offset);
        std::copy_n(chunk.data() + offset, n, room.data());
        offset += n;
        // An empty chunk satisfies this at once, so it returns 0 and moves on rather than being
        // offered forever.
        if (offset == chunk.size()) ++next, offset = 0;
        return n;
    };
    // Keeps both a copy and the view itself; comparing them later shows whether the bytes behind
    // the view were overwritten too early.
    auto onLine = [&](std::string_view line) {
        out.lines.emplace_back(line);
        sinceRead.push_back(line);
    };
    auto afterRead = [&] {
        // The views of this read belong to the last sinceRead.size() entries of out.lines, hence
        // the index counted from the end.
        for (size_t i = 0; i < sinceRead.size(); ++i)
            EXPECT_EQ(sinceRead[i], out.lines[out.lines.size() - sinceRead.size() + i]) << "a line changed before afterRead";
        sinceRead.clear();
        out.linesAtEachRead.push_back(out.lines.size());
    };
    out.end = readLines(read, onLine, afterRead, limit, initial);
    // For the chunk that was being read only the part after offset is unread; the later ones count
    // in full.
    for (size_t i = next; i < chunks.size(); ++i) out.unread += chunks[i].size() - (i == next ? offset : 0);
    return out;
}

struct cut {
    std::vector<std::string> lines;
    streamEnd end;
};

TEST(LineReader, StreamIsCutIntoLinesOfAtMostTheLimit) {
    struct testCase {
        std::vector<std::string> chunks;
        cut want;
    };
    // 16 must equal the limit passed to readChunks below, so that these two strings sit exactly on
    // the limit and one byte past it.
    const std::string limit(16, 'L'), over(17, 'O');
    const testCase cases[] = {
        {{}, {{}, streamEnd::complete}},
        {{"a\nb\r\nc"}, {{"a", "b", "c"}, streamEnd::complete}},
        {{"a\n", "\n", "\r\n"}, {{"a", "", ""}, streamEnd::complete}},
        {{"x\ry\n", "last\r"}, {{"x\ry", "last"}, streamEnd::complete}},
        {{"\r"}, {{""}, streamEnd::complete}},
        {{"ab", "c\nd", "e\n"}, {{"abc", "de"}, streamEnd::complete}},
        {{"", "a", "", "\n", ""}, {{"a"}, streamEnd::complete}}, // reads of nothing go on
        {{"aaa\nbbb\nccc\nddd\neee\nfff\n"}, {{"aaa", "bbb", "ccc", "ddd", "eee", "fff"}, streamEnd::complete}},
        // A line of exactly the limit, with either ending, or none at the end.
        {{"p\n" + limit + "\nq"}, {{"p", limit, "q"}, streamEnd::complete}},
        {{"p\n", limit + "\r\n", "q\n"}, {{"p", limit, "q"}, streamEnd::complete}},
        {{"p\n", limit}, {{"p", limit}, streamEnd::complete}},
        {{"p\n" + limit + "\r"}, {{"p", limit}, streamEnd::complete}},
        {{limit.substr(0, 9), limit.substr(9)}, {{limit}, streamEnd::complete}},
        // One byte more ends the lines, wherever it ends.
        {{"ok\n", over, "\nafter\n"}, {{"ok"}, streamEnd::lineTooLong}},
        {{"ok\n" + over + "\r\nafter\n"}, {{"ok"}, streamEnd::lineTooLong}},
        {{"ok\n", over}, {{"ok"}, streamEnd::lineTooLong}},
        {{"ok\n", limit + "\rx\n", "after\n"}, {{"ok"}, streamEnd::lineTooLong}},
        {{over + over + over, "\nafter"}, {{}, streamEnd::lineTooLong}},
    };
    for (const auto& c : cases) {
        std::string input;
        for (const auto& chunk : c.chunks) input += chunk + "|";
        SCOPED_TRACE(input);
        // The result must not depend on the starting buffer size: 1 and 4 force the reader to cope
        // with lines longer than its first room, and 64 is larger than the line limit itself.
        for (size_t initial : {1, 4, 64}) {
            reading got = readChunks(c.chunks, 16, initial);
            EXPECT_EQ(got.lines, c.want.lines) << "initial " << initial;
            EXPECT_EQ(got.end, c.want.end) << "initial " << initial;
            EXPECT_EQ(got.unread, 0u) << "the rest of the stream must be read, so that its writer never blocks";
        }
    }
}

TEST(LineReader, AfterReadFollowsTheLinesOfEachRead) {
    // Each read takes one whole chunk: "a\nb", "c\nd\ne\n", "", "f", then the end.
    reading got = readChunks({"a\nb", "c\nd\ne\n", "", "f"}, 16, 64);
    EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "bc", "d", "e", "f"}));
    // The first read finishes "a" and holds "b"; the second finishes "bc", "d" and "e", making 4.
    // The empty read and "f" finish nothing. The end of the stream hands over "f" and still brings
    // an afterRead, hence the fifth entry.
    EXPECT_EQ(got.linesAtEachRead, (std::vector<size_t>{1, 4, 4, 4, 5}));
}

TEST(LineReader, LinesOfOneMebibyteBesidesTheirEndingPass) {
    // The ending is not counted: a line of the limit plus "\r\n" is two bytes longer in the stream
    // and still passes, while one more content byte ends the reading. This runs with the real
    // limit and starting size instead of the small ones above.
    const size_t limit = contract::maxLineBytes;
    const std::string longest(limit, 'x'), tooLong(limit + 1, 'y');
    struct testCase {
        std::vector<std::string> chunks;
        cut want;
    };
    const testCase cases[] = {
        {{"a\n", longest + "\n", "b\n"}, {{"a", longest, "b"}, streamEnd::complete}},
        {{"a\n", longest + "\r\n", "b"}, {{"a", longest, "b"}, streamEnd::complete}},
        {{"a\n", longest}, {{"a", longest}, streamEnd::complete}},
        {{"a\n", longest + "\r"}, {{"a", longest}, streamEnd::complete}},
        {{"a\n", tooLong + "\n", "b\n"}, {{"a"}, streamEnd::lineTooLong}},
        {{"a\n", tooLong}, {{"a"}, streamEnd::lineTooLong}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        reading got = readChunks(cases[i].chunks, limit, lineBuffer::initialBytes);
        EXPECT_EQ(got.lines, cases[i].want.lines);
        EXPECT_EQ(got.end, cases[i].want.end);
        EXPECT_EQ(got.unread, 0u);
    }
}

} // namespace
} // namespace kalnora
