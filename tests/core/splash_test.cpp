#include "format.h"
#include "splash.h"

#include <gtest/gtest.h>

namespace kalnora {
namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(Splash, PageFollowsLanguageAndTheme) {
    struct colours {
        const char* background;
        const char* text;
        const char* upper;
        const char* lower;
    };
    const colours light{"#f4f7fa", "#516577", "#122d42", "#1d5bd0"};
    const colours dark{"#0f1923", "#9fb0c2", "#e4ebf2", "#7aa5f5"};
    struct testCase {
        lang language;
        bool dark;
        const char* htmlElement;
        const char* status;
    };
    const testCase cases[] = {
        {polish, false, "<html lang=\"pl\">", "<p role=\"status\">Kalnora uruchamia się…</p>"},
        {polish, true, "<html lang=\"pl\">", "<p role=\"status\">Kalnora uruchamia się…</p>"},
        {english, false, "<html lang=\"en\">", "<p role=\"status\">Kalnora is starting…</p>"},
        {english, true, "<html lang=\"en\">", "<p role=\"status\">Kalnora is starting…</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sprintf("lang %d, dark %v", static_cast<int>(c.language), c.dark));
        std::string page = splashPage(c.language, c.dark, "starting");
        const colours& want = c.dark ? dark : light;
        const colours& other = c.dark ? light : dark;

        EXPECT_EQ(page.rfind("<!doctype html>\n", 0), 0u);
        EXPECT_TRUE(contains(page, c.htmlElement));
        EXPECT_TRUE(contains(page, "<meta charset=\"utf-8\">"));
        EXPECT_TRUE(contains(page, "<title>Kalnora</title>"));
        EXPECT_TRUE(contains(page, sprintf("background:%s;color:%s;", want.background, want.text)));
        EXPECT_TRUE(contains(page, "font:16px \"Segoe UI\",system-ui,sans-serif"));
        EXPECT_TRUE(contains(page, c.status));

        // The mark: hidden from screen readers, 56 pixels on the icon's grid,
        // the upper shape drawn before the lower bar.
        EXPECT_TRUE(contains(page, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\" width=\"56\" "
                                   "height=\"56\" aria-hidden=\"true\">"));
        size_t upper = page.find(sprintf("fill=\"%s\"", want.upper));
        size_t lower = page.find(sprintf("fill=\"%s\"", want.lower));
        ASSERT_NE(upper, std::string::npos);
        ASSERT_NE(lower, std::string::npos);
        EXPECT_LT(upper, lower);

        for (const char* colour : {other.background, other.text, other.upper, other.lower})
            EXPECT_FALSE(contains(page, colour)) << colour;
    }
}

TEST(Splash, StatusTextIsInsertedAsItIs) {
    std::string page = splashPage(polish, false, "updatingData");
    EXPECT_TRUE(contains(page, "<p role=\"status\">Kalnora przenosi dane do nowej wersji… Przy dużym budżecie to może "
                               "potrwać kilka minut. Wcześniej zrobiło kopię.</p>"));
}

// The address the engine gives a page shown from its text: its UTF-8 bytes in
// base64, padded, after the data: prefix.
TEST(Splash, AddressOfAPageShownFromText) {
    const std::string prefix = "data:text/html;charset=utf-8;base64,";
    struct testCase {
        const char* html;
        const char* encoded;
    };
    const testCase cases[] = {
        {"<p>\xc3\xbc</p>", "PHA+w7w8L3A+"}, {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const testCase& c : cases) EXPECT_EQ(splashAddress(c.html), prefix + c.encoded) << c.html;
}

} // namespace
} // namespace kalnora
