/*
 * Checks how single lines of the server's output are read: the ready line with its port, the
 * notice that data is being updated, and the code of a failed start. Three functions each look for
 * one of these, and readServerLine sorts a line into one kind with its port or code. The last test
 * holds it against the other three on the same line, so a change to one reading must be made in
 * both places or it fails.
 */
#include "server_lines.h"

#include <gtest/gtest.h>


namespace kalnora {
namespace {

// Ends just before the port, so each row adds its own digits. Inside the tests the enumerator is
// written serverLine::ready and does not clash with this string.
const std::string ready = "Budget foundation: http://127.0.0.1:";

// After trimming, which covers Unicode blanks too, the rest of the line must be ASCII digits
// alone. They are read as decimal, so 0042 is 42, and a number above 9223372036854775807 gives no
// value instead of wrapping round.
TEST(ServerLines, ReadyLineGivesItsPort) {
    struct testCase {
        std::string line;
        std::optional<long long> want;
    };
    const testCase cases[] = {
        {ready + "8123", 8123},
        {" \t" + ready + "8123 \t\r", 8123},
        {"\xC2\xA0" + ready + "8123\xE3\x80\x80\xC2\x85", 8123}, // Unicode blanks
        {ready + "0042", 42},
        {ready + "70000", 70000}, // any number that fits counts; the port is the server's word
        {ready + "9223372036854775807", 9223372036854775807},
        {ready + "9223372036854775808", std::nullopt},
        {ready + "99999999999999999999", std::nullopt},
        {ready + "8123 and more", std::nullopt},
        {ready + "8123/app", std::nullopt},
        {ready, std::nullopt},
        {ready + "-1", std::nullopt},
        {ready + "\xD9\xA3", std::nullopt}, // an Arabic-Indic digit
        {"x" + ready + "8123", std::nullopt},
        {"budget foundation: http://127.0.0.1:8123", std::nullopt},
        {"Budget foundation: http://127x0.0.1:8123", std::nullopt},
        {"Budget foundation: http://localhost:8123", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseReady(c.line), c.want) << c.line;
}

TEST(ServerLines, UpdatingLineIsExactAfterTrimming) {
    struct testCase {
        std::string line;
        bool want;
    };
    const testCase cases[] = {
        {"kalnora:updating-data", true},
        {"  kalnora:updating-data\t\r", true},
        {"\xE2\x80\xA8kalnora:updating-data\xC2\xA0", true},
        {"kalnora:updating-data.", false},
        {"kalnora:updating-data 50%", false},
        {"KALNORA:updating-data", false},
        {"kalnora:updating", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isUpdatingLine(c.line), c.want) << c.line;
}

// An empty result stands for both a line without the prefix and a prefix without a code, so the
// two cannot be told apart. Blanks inside a code stay, as in "data in use".
TEST(ServerLines, StartErrorGivesTheCodeAfterThePrefix) {
    struct testCase {
        std::string line, want;
    };
    const testCase cases[] = {
        {"kalnora:start-error:data-damaged", "data-damaged"},
        {" \tkalnora:start-error:no-space \r", "no-space"},
        {"kalnora:start-error:data in use", "data in use"},
        {"kalnora:start-error:", ""},
        {"kalnora:start-error:   ", ""},
        {"kalnora:start-error", ""},
        {"error: kalnora:start-error:data-newer", ""},
        {"Kalnora:start-error:data-newer", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parseStartError(c.line), c.want) << c.line;
}

// What the server's readers take from each line: the same verdicts as the
// three readings above, the first that fits, and the code as written.
TEST(ServerLines, EachLineSaysAtMostOneThing) {
    struct testCase {
        std::string line;
        serverLine::kind is;
        long long port;
        std::string code;
    };
    // Port stays 0 and code empty unless the kind fills them. A start error whose code looks like
    // a ready line remains a start error, because the ready text must open the line.
    const testCase cases[] = {
        {" " + ready + "8123\r", serverLine::ready, 8123, ""},
        {ready + "9223372036854775808", serverLine::ordinary, 0, ""},
        {"\tkalnora:updating-data ", serverLine::updating, 0, ""},
        {"kalnora:start-error:data-in-use\r", serverLine::startError, 0, "data-in-use"},
        {"kalnora:start-error:  ", serverLine::ordinary, 0, ""}, // no code: an ordinary line, kept with the last ones
        {"kalnora:start-error:" + ready + "1", serverLine::startError, 0, ready + "1"},
        {"Listening", serverLine::ordinary, 0, ""},
        {"", serverLine::ordinary, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        serverLine said = readServerLine(c.line);
        EXPECT_EQ(said.is, c.is);
        EXPECT_EQ(said.port, c.port);
        EXPECT_EQ(said.code, c.code);
        // These three checks compare with the single readers instead of the table, so they also
        // catch a row whose expected values are wrong in the same way as readServerLine.
        EXPECT_EQ(said.is == serverLine::ready, parseReady(c.line).has_value());
        EXPECT_EQ(said.is == serverLine::updating, isUpdatingLine(c.line));
        EXPECT_EQ(said.code, parseStartError(c.line));
    }
}

} // namespace
} // namespace kalnora
