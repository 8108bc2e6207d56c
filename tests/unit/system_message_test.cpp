// The texts of Windows error codes in log lines, in either interface language.
#include "text.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <set>

namespace kalnora {
namespace {

// Windows' wording, and Wine's, under which the tests run.
void expectEnglishSystemMessages() {
    const std::set<std::string> notFound = {"The system cannot find the file specified.", "File not found."};
    const std::set<std::string> denied = {"Access is denied.", "Access denied."};
    EXPECT_TRUE(notFound.contains(systemMessage(ERROR_FILE_NOT_FOUND))) << systemMessage(ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(denied.contains(systemMessage(ERROR_ACCESS_DENIED))) << systemMessage(ERROR_ACCESS_DENIED);
    EXPECT_EQ(systemMessage(0x2000FFFF), "winapi error #536936447");
}

TEST(Text, SystemMessagesInLogsAreEnglish) { expectEnglishSystemMessages(); }

// Tests named Polish run only in CTest's Polish run (a Polish locale), which
// fails when the interface there is not Polish: they never skip.
TEST(Text, PolishInterfaceStillLogsEnglishSystemMessages) {
    ASSERT_EQ(languageFor(GetUserDefaultUILanguage()), polish) << "the Polish run has no Polish interface";
    EXPECT_EQ(say(languageFor(GetUserDefaultUILanguage()), "close"), "Zamknij");
    expectEnglishSystemMessages();
}

} // namespace
} // namespace kalnora
