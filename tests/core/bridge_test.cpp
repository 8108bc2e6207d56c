// A page's message read key by key, and the replies to it whatever text they
// carry.
#include "bridge.h"

#include <gtest/gtest.h>

#include <climits>

namespace kalnora {
namespace {

// Keys are taken in their order, each by its field's name exactly or in
// another case: a later key for a field replaces an earlier one, and null
// leaves the field as it was.
TEST(BridgeMessages, KeysOfOneFieldCountInTheirOrderAndNullSetsNothing) {
    struct testCase {
        const char* text;
        long long id;
        std::string type;
        bool dirty;
    };
    const testCase cases[] = {
        {R"({"id":1,"ID":2})", 2, "", false},
        {R"({"ID":2,"id":1})", 1, "", false},
        {R"({"Id":3,"iD":4,"id":5})", 5, "", false},
        {R"({"type":"call","TYPE":"close-state"})", 0, "close-state", false},
        {R"({"TYPE":"close-state","type":"call"})", 0, "call", false},
        {R"({"id":5,"ID":null})", 5, "", false},
        {R"({"ID":null,"id":5})", 5, "", false},
        {R"({"dirty":true,"Dirty":null,"DIRTY":null})", 0, "", true},
        {R"({"type":"call","Type":null,"id":9223372036854775807,"ID":null})", LLONG_MAX, "call", false},
    };
    for (const auto& c : cases) {
        auto message = decodeBridgeMessage(c.text);
        ASSERT_TRUE(message) << c.text;
        EXPECT_EQ(message->ID, c.id) << c.text;
        EXPECT_EQ(message->Type, c.type) << c.text;
        EXPECT_EQ(message->Dirty, c.dirty) << c.text;
    }
    // A key in another case is still its field's: a wrong type there refuses the message as it would exactly.
    EXPECT_FALSE(decodeBridgeMessage(R"({"id":1,"ID":"2"})"));
    EXPECT_FALSE(decodeBridgeMessage(R"({"ID":1.5,"id":1})"));
}

TEST(BridgeMessages, NullInEveryFieldLeavesItEmpty) {
    auto message = decodeBridgeMessage(R"({"type":null,"id":null,"method":null,"start":null,"purpose":null,)"
                                       R"("file":null,"dirty":null,"ready":null,"title":null,"path":null,"lang":null,"scale":null})");
    ASSERT_TRUE(message) << "null is no value of a wrong type";
    EXPECT_EQ(message->Type + message->Method + message->Start + message->Purpose + message->File + message->Title +
                  message->Path + message->Lang,
              "");
    EXPECT_EQ(message->ID, 0);
    EXPECT_FALSE(message->Dirty || message->Ready);
    EXPECT_EQ(message->Scale, 0);
}

// A folder's name may hold bytes that are not UTF-8; the reply still goes out,
// as JSON, with U+FFFD for each ill-formed part.
TEST(BridgeMessages, RepliesCarryTextThatIsNotUtf8AsReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"D:\\Dane \xFF", "D:\\\\Dane \xEF\xBF\xBD"},
        {"D:\\cut\xE2\x82", "D:\\\\cut\xEF\xBF\xBD"},
        {"\xE2\x82" "a", "\xEF\xBF\xBD" "a"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // an encoded surrogate: three bytes that begin nothing
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // an overlong slash
        {"C:\\\xC5\xBC\xC3\xB3\xC5\x82w", "C:\\\\\xC5\xBC\xC3\xB3\xC5\x82w"},
    };
    for (const auto& [value, written] : cases) {
        std::string reply;
        EXPECT_NO_THROW(reply = hostReply(12, value)) << value;
        EXPECT_EQ(reply, R"({"type":"host-reply","id":12,"value":")" + written + "\"}") << value;
    }
}

} // namespace
} // namespace kalnora
