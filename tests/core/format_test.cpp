/*
 * Pins the text helpers behind log lines and error messages: printf-like formatting, escaping,
 * trimming, UTF-8 decoding, hexadecimal output and wrapped errors. Most tests run a table of
 * inputs against exact expected strings, so a changed byte of output fails. The pieces depend on
 * each other: the escaping of control characters must agree with what the %q placeholder writes,
 * and the %w placeholder must carry an inner error's identity along with its text.
 */
#include "format.h"

#include <gtest/gtest.h>

namespace kalnora {
namespace {

// An error made from this object matches it through is(); its text "path" is repeated in a plain
// error below to show that equal text is not enough.
const errorKind testKind{"path"};

TEST(Format, PlaceholdersRenderLikeTheLogLinesNeedThem) {
    struct testCase {
        std::string got, want;
    };
    const testCase cases[] = {
        {sprintf("server stopped: graceful=%v code=%d", true, -1), "server stopped: graceful=true code=-1"},
        {sprintf("end: code %d", 4294967295u), "end: code 4294967295"},
        {sprintf("reason %q", "port-in-use"), R"(reason "port-in-use")"},
        {sprintf("%q", "a\"b\\c\nd\te\x01"), R"("a\"b\\c\nd\te\x01")"},
        {sprintf("%q", "zł\xC2\xA0x\xFF"), R"("zł\u00a0x\xff")"},
        {sprintf("%s: %w", "C:\\x\\location.json", error("bad json")), "C:\\x\\location.json: bad json"},
        {sprintf("second start: %v", error()), "second start: <nil>"},
        {sprintf("100%% of %d", 3), "100% of 3"},
        {sprintf("%d and %s", 1), "1 and %!s(MISSING)"},
        {sprintf("%v", 2.5), "2.5"},
        {sprintf("scale=%.2f window=%.2f", 1.0, 1.5), "scale=1.00 window=1.50"},
        {sprintf("at scale %.2f", 1.254), "at scale 1.25"},
        {sprintf("%.0f%%", 99.6), "100%"},
        {sprintf("%f", 0.5), "0.500000"},
        {sprintf("%.99999999999f", 0.5), "0.50000000000000000000"}, // places beyond a double's are capped
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, EscapedTextsStayOnOneLine) {
    struct testCase {
        std::string text, want;
    };
    // Backslashes and double quotes stay single here, unlike in %q for the quote: a"b\c keeps its
    // quote but gets its backslash doubled.
    const testCase cases[] = {
        {"Kalnora-1.9.0-setup.exe", "Kalnora-1.9.0-setup.exe"},
        {"x\r\n2030/01/01 00:00:00 update: forged", R"(x\r\n2030/01/01 00:00:00 update: forged)"},
        {"a\"b\\c\td\x01\x7F", R"(a"b\\c\td\x01\x7f)"},
        // C1 controls, the Unicode line and paragraph separators, invisible marks, broken UTF-8.
        {"\xC2\x85x\xE2\x80\xA8y\xE2\x80\xA9\xE2\x80\x8Bz\xFF", R"(\u0085x\u2028y\u2029\u200bz\xff)"},
        // The first and last C1 controls, a terminal's control sequence introducer among them.
        {"\xC2\x80" "a\xC2\x9B[31mb\xC2\x9F", R"(\u0080a\u009b[31mb\u009f)"},
        {"zażółć", "zażółć"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeControls(c.text), c.want);
        // The explicit length 3 puts the NUL into the searched set; without it the string would
        // end before the NUL.
        EXPECT_EQ(escapeControls(c.text).find_first_of(std::string("\r\n\0", 3)), std::string::npos);
        // What %q writes between its quotes, for a text without double quotes.
        if (c.text.find('"') == std::string::npos) {
            EXPECT_EQ(quote(c.text), "\"" + c.want + "\"");
        }
    }
}

TEST(Format, LinesJoinAndSpaceTrims) {
    EXPECT_EQ(joinLines({}), "");
    EXPECT_EQ(joinLines({"", "b"}), "\nb") << "an empty first line keeps its place";
    EXPECT_EQ(joinLines({"a", "", "c"}), "a\n\nc");
    // Trimming covers Unicode spaces too: U+00A0 in front and U+3000 behind go along with the
    // ASCII ones.
    EXPECT_EQ(trimSpace(" \t\xC2\xA0ready\xE3\x80\x80\r\n"), "ready");
    EXPECT_EQ(trimSpace("\xC2\xA0 \n"), "");
    EXPECT_EQ(trimSpace("a\xC2"), "a\xC2") << "a cut UTF-8 sequence is no space";
}

TEST(Format, Utf8SequencesDecodeOnlyWhenWellFormed) {
    struct testCase {
        std::string bytes;
        size_t length;
        char32_t code;
    };
    // The length is the number of bytes used, so the "x" after U+2028 is not counted. For
    // "\xC5\xBC" the payload bits 00101 and 111100 join to 0x17C. Length 0 means the bytes are not
    // well formed.
    const testCase cases[] = {
        {"A", 1, U'A'},
        {"\xC5\xBC", 2, U'\u017C'},
        {"\xE2\x80\xA8x", 3, U'\u2028'},
        {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
        {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
        {"\xC5", 0, 0},                 // cut off
        {"\xC0\xAF", 0, 0},             // overlong
        {"\xE0\x80\xAF", 0, 0},         // overlong
        {"\xED\xA0\x80", 0, 0},         // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},     // past U+10FFFF
        {"\xBF", 0, 0},                 // a continuation byte first
        {"\xFF", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quote(c.bytes));
        char32_t code = 0;
        EXPECT_EQ(decodeUtf8(c.bytes, 0, code), c.length);
        // The code point is compared only after a successful decode; its value after a failure is
        // left open.
        if (c.length) {
            EXPECT_EQ(code, c.code);
        }
    }
}

TEST(Format, BytesAsHexadecimalDigits) {
    const unsigned char bytes[] = {0x00, 0x0F, 0xF0, 0xFF, 0x5A, 0xA5};
    EXPECT_EQ(hexDigits(bytes, 0), "");
    EXPECT_EQ(hexDigits(bytes, 1), "00");
    EXPECT_EQ(hexDigits(bytes, sizeof bytes), "000ff0ff5aa5") << "high half first, lowercase";
}

TEST(Format, WrappingKeepsTheIdentityOfTheInnerError) {
    // The kind survives being wrapped by %w, although the message gains a prefix, so callers can
    // test the cause after context was added.
    error inner = testKind;
    error wrapped = errorf("data folder: %w", inner);
    EXPECT_EQ(wrapped.message(), "data folder: path");
    EXPECT_TRUE(wrapped.is(testKind));
    EXPECT_FALSE(error("path").is(testKind)) << "identity, never text";
    EXPECT_FALSE(errorf("plain %d", 1).is(testKind));
}

} // namespace
} // namespace kalnora
