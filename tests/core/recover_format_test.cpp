/*
 * Checks the text work around recovering data: counting transactions in English and Polish,
 * finding the marked answer in a program's output, reading the copy it names, parsing its time,
 * and naming a folder for the old data. The answer found by parseRecoverLine has the form
 * copyFromAnswer reads, and a copy's createdAt has the form parseRFC3339 reads, but each function
 * is tested alone on its own literals. The functions take strings and plain values; where a folder
 * name must be free, the test passes a lookup in a set instead of asking the disk.
 */
#include "recover_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace kalnora {
namespace {

using namespace std::chrono;

// The no-break space U+00A0 in UTF-8, which groups digits in the Polish texts. It is kept apart
// from the digits because a hex escape swallows the hex digits that follow it: "\xA0000" would be
// read as one number.
const std::string nbsp = "\xC2\xA0";

// Polish has three forms. Exactly 1 takes transakcja, so 21 and 101 do not; a last digit of 2 to 4
// takes transakcje, unless the last two digits are 12 to 14, which is why 22 and 112 differ.
// Everything else takes transakcji. Grouping differs too: English separates from 1,000 on, Polish
// from five digits on, so 9999 stays whole.
TEST(RecoverFormat, TransactionsTextGroupsDigitsAndPicksTheNoun) {
    struct testCase {
        long long count;
        std::string en, pl;
    };
    const testCase cases[] = {
        {0, "0 transactions", "0 transakcji"},
        {1, "1 transaction", "1 transakcja"},
        {2, "2 transactions", "2 transakcje"},
        {4, "4 transactions", "4 transakcje"},
        {5, "5 transactions", "5 transakcji"},
        {12, "12 transactions", "12 transakcji"},
        {13, "13 transactions", "13 transakcji"},
        {14, "14 transactions", "14 transakcji"},
        {21, "21 transactions", "21 transakcji"},
        {22, "22 transactions", "22 transakcje"},
        {24, "24 transactions", "24 transakcje"},
        {101, "101 transactions", "101 transakcji"},
        {112, "112 transactions", "112 transakcji"},
        {1013, "1,013 transactions", "1013 transakcji"},
        {999, "999 transactions", "999 transakcji"},
        {1000, "1,000 transactions", "1000 transakcji"},
        {9999, "9,999 transactions", "9999 transakcji"},
        {10000, "10,000 transactions", "10" + nbsp + "000 transakcji"},
        {12345, "12,345 transactions", "12" + nbsp + "345 transakcji"},
        {123456, "123,456 transactions", "123" + nbsp + "456 transakcji"},
        {1000002, "1,000,002 transactions", "1" + nbsp + "000" + nbsp + "002 transakcje"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transactionsText(c.count, english), c.en);
        EXPECT_EQ(transactionsText(c.count, polish), c.pl);
    }
}

// Blanks around a line are trimmed before the marker is looked for, but what follows the marker is
// kept as it is, so a blank right after it survives in " null". The marker must begin the line in
// exact case, it is removed once, and later marker lines are ignored.
TEST(RecoverFormat, TheFirstMarkerLineGivesTheAnswer) {
    struct testCase {
        std::string output;
        // An empty string and no value are different results: the first is a marker with nothing
        // after it, the second an output without a marker line.
        std::optional<std::string> want;
    };
    const testCase cases[] = {
        {"recover check: data folder C:\\data\nkalnora:recover:null", "null"},
        {"kalnora:recover:{\"name\":\"a\"}\nkalnora:recover:null", "{\"name\":\"a\"}"},
        {"kalnora:recover: null", " null"},
        {"args: [\"x\"]\r\n \t kalnora:recover:done \r\nlater", "done"},
        {"kalnora:recover:done", "done"},
        {"kalnora:recover:", ""},
        {"progress\n\nkalnora:recover:kalnora:recover:x", "kalnora:recover:x"},
        {"", std::nullopt},
        {"recover apply failed: no such copy", std::nullopt},
        {"said kalnora:recover:null", std::nullopt},
        {"KALNORA:RECOVER:null", std::nullopt},
        {"kalnora:recover\n:null", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRecoverLine(c.output), c.want) << c.output;
}

TEST(RecoverFormat, ACheckAnswerIsNullOrAnObjectNamingACopy) {
    struct testCase {
        std::string answer;
        std::optional<recoverable> want; // with no error
    };
    // Keys match in any case, but an exact spelling wins even when it comes later. Among inexact
    // spellings the first in the text wins, so the reader needs the keys in document order: a map
    // sorted by key would put "Name" before "nAmE" and yield "second". Missing or null createdAt
    // and transactions become an empty text and 0.
    const testCase copies[] = {
        {"null", std::nullopt},
        {R"({"name":"kalnora-auto-20250305-130700-000.sqlite","createdAt":"2025-03-05T13:07:00Z","transactions":1234})",
         recoverable{"kalnora-auto-20250305-130700-000.sqlite", "2025-03-05T13:07:00Z", 1234}},
        {R"( {"NAME":"a","CreatedAT":"t","TRANSACTIONS":7} )", recoverable{"a", "t", 7}},
        {R"({"Name":"other case","name":"exact"})", recoverable{"exact", "", 0}},
        {R"({"nAmE":"first","Name":"second"})", recoverable{"first", "", 0}},
        {R"({"name":"a","extra":[1,{"name":""}],"createdAt":null,"transactions":null})", recoverable{"a", "", 0}},
        {R"({"name":"a","transactions":-1})", recoverable{"a", "", -1}},
        {R"({"name":"a","transactions":9223372036854775807})", recoverable{"a", "", 9223372036854775807}},
        {R"({"name":"zł \"x\""})", recoverable{"zł \"x\"", "", 0}},
    };
    for (const auto& c : copies) {
        // The answer null means there is no copy and is no failure, so callers must look at err
        // before they take an empty copy for bad input.
        auto [copy, err] = copyFromAnswer(c.answer);
        EXPECT_FALSE(err) << c.answer << ": " << err.message();
        ASSERT_EQ(copy.has_value(), c.want.has_value()) << c.answer;
        if (!copy) continue;
        EXPECT_EQ(copy->Name, c.want->Name);
        EXPECT_EQ(copy->CreatedAt, c.want->CreatedAt);
        EXPECT_EQ(copy->Transactions, c.want->Transactions);
    }

    // The word null counts only without blanks around it, although blanks around an object are
    // allowed. A count must be written as an integer: 1e3 is refused though it equals 1000, and
    // 9223372036854775808 is one more than a long long holds. Text after the first object spoils
    // the whole answer.
    const std::string notCopies[] = {
        " null",
        "NULL",
        "",
        "not json",
        "done",
        R"("a")",
        R"(["a"])",
        R"({})",
        R"({"name":""})",
        R"({"name":"","createdAt":"2025-03-05T13:07:00Z","transactions":3})",
        R"({"name":null,"transactions":3})",
        R"({"name":7})",
        R"({"name":"a","createdAt":20250305})",
        R"({"name":"a","transactions":1.5})",
        R"({"name":"a","transactions":1e3})",
        R"({"name":"a","transactions":"3"})",
        R"({"name":"a","transactions":9223372036854775808})",
        R"({"name":"a"} {"name":"b"})",
    };
    for (const auto& answer : notCopies) {
        auto [copy, err] = copyFromAnswer(answer);
        EXPECT_FALSE(copy) << answer;
        // The message ends with the answer unchanged, so even an empty answer gives the full
        // prefix, colon and blank.
        EXPECT_EQ(err.message(), "an answer that is not a copy: " + answer);
    }
}

std::string utcText(sys_seconds t) {
    // floor, not a truncating cast, keeps the time of day from going negative before 1970: one
    // second before the epoch becomes 1969-12-31 with 23:59:59 left over.
    auto day = floor<days>(t);
    year_month_day date(day);
    hh_mm_ss time(t - day);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

// The offset is subtracted to reach UTC: 14:07 at +01:00 is 13:07, and 08:37 at -04:30 is 13:07 as
// well. That can change the day, month or year, as 00:30 on 1 January at +01:00 shows. Fractions
// of a second are cut, not rounded, so 59.999999999999 stays 59.
TEST(RecoverFormat, RFC3339TimesAreReadWithTheirOffset) {
    struct testCase {
        std::string text, utc;
    };
    const testCase cases[] = {
        {"2025-03-05T13:07:00Z", "2025-03-05 13:07:00"},
        {"2025-03-05t13:07:00z", "2025-03-05 13:07:00"},
        {"2025-03-05T14:07:00+01:00", "2025-03-05 13:07:00"},
        {"2025-03-05T08:37:00-04:30", "2025-03-05 13:07:00"},
        {"2025-03-05T13:07:00-00:00", "2025-03-05 13:07:00"},
        {"2025-03-05T13:07:00.000Z", "2025-03-05 13:07:00"},
        {"2025-03-05T13:07:59.999999999999Z", "2025-03-05 13:07:59"},
        {"2025-01-01T00:30:00+01:00", "2024-12-31 23:30:00"},
        {"2024-02-29T23:00:00-02:00", "2024-03-01 01:00:00"},
        {"2025-03-05T13:07:00+23:59", "2025-03-04 13:08:00"},
    };
    for (const auto& c : cases) {
        auto moment = parseRFC3339(c.text);
        ASSERT_TRUE(moment) << c.text;
        EXPECT_EQ(utcText(*moment), c.utc) << c.text;
    }

    // The form is strict: fixed digit counts, a T between date and time, a colon in the offset, at
    // least one digit after the point, and no blanks at either end. Dates must exist, so 29
    // February 2025 fails, and a second of 60 is refused too.
    const std::string unreadable[] = {
        "",
        "yesterday",
        "2025-03-05",
        "2025-03-05T13:07:00",
        "2025-03-05T13:07Z",
        "2025-03-05 13:07:00Z",
        "2025-3-5T13:07:00Z",
        "25-03-05T13:07:00Z",
        "+2025-03-05T13:07:00Z",
        " 2025-03-05T13:07:00Z",
        "2025-03-05T13:07:00Z ",
        "2025-03-05T13:07:00ZZ",
        "2025-02-29T13:07:00Z",
        "2025-04-31T13:07:00Z",
        "2025-13-01T13:07:00Z",
        "2025-00-10T13:07:00Z",
        "2025-03-00T13:07:00Z",
        "2025-03-05T24:00:00Z",
        "2025-03-05T13:60:00Z",
        "2025-03-05T13:07:60Z",
        "2025-03-05T13:07:00.Z",
        "2025-03-05T13:07:00,5Z",
        "2025-03-05T13:07:00+0100",
        "2025-03-05T13:07:00+1:00",
        "2025-03-05T13:07:00+24:00",
        "2025-03-05T13:07:00+01:60",
        "2025-03-05T13:07:00 +01:00",
    };
    for (const auto& text : unreadable) EXPECT_FALSE(parseRFC3339(text)) << text;
}

// Seconds are set to 0 because neither the moment texts nor the dated folder names show them.
dateTime at(int y, int mo, int d, int h, int mi) { return {y, mo, d, h, mi, 0}; }

// The day has no leading zero but the hour does, on a 24-hour clock: "1 Jan 2025, 09:00". Both
// languages share the layout and differ in the month's name.
TEST(RecoverFormat, MomentTextNamesTheMonthInTheLanguage) {
    struct testCase {
        dateTime local;
        std::string en, pl;
    };
    const testCase cases[] = {
        {at(2025, 3, 5, 14, 7), "5 Mar 2025, 14:07", "5 mar 2025, 14:07"},
        {at(2025, 1, 1, 9, 0), "1 Jan 2025, 09:00", "1 sty 2025, 09:00"},
        {at(2024, 10, 31, 0, 5), "31 Oct 2024, 00:05", "31 paź 2024, 00:05"},
        {at(1999, 12, 31, 23, 59), "31 Dec 1999, 23:59", "31 gru 1999, 23:59"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(momentText(c.local, english), c.en);
        EXPECT_EQ(momentText(c.local, polish), c.pl);
    }
}

// The suffix goes onto the folder's own name, so a closing separator must be dropped first;
// otherwise the new name would lie inside the data folder instead of beside it. Forward slashes,
// doubled separators and "." parts are brought to the same form.
TEST(RecoverFormat, OldDataNameIsADatedSiblingNotYetTaken) {
    const std::string base = "C:\\Users\\ola\\Kalnora\\data-old-version-2025-03-05";
    struct testCase {
        std::string dir;
        lang language;
        dateTime now;
        std::set<std::string> taken;
        std::string want;
    };
    // The plain dated name is tried first, then -2, -3 and so on until one is free. A taken -2
    // alone does not matter while the plain name is free, and after -9 comes -10. Only the date of
    // now counts: 23:59 and 00:00 give the same name.
    const testCase cases[] = {
        {"C:\\Users\\ola\\Kalnora\\data", english, at(2025, 3, 5, 23, 59), {}, base},
        {"C:\\Users\\ola\\Kalnora\\data\\", english, at(2025, 3, 5, 0, 0), {}, base},
        {"C:/Users/ola//Kalnora/./data/", english, at(2025, 3, 5, 0, 0), {}, base},
        {"C:\\Users\\ola\\Kalnora\\data", english, at(2025, 3, 5, 0, 0), {base, base + "-2"}, base + "-3"},
        {"C:\\Users\\ola\\Kalnora\\data\\", english, at(2025, 3, 5, 0, 0), {base, base + "-2"}, base + "-3"},
        {"C:\\Users\\ola\\Kalnora\\data", english, at(2025, 3, 5, 0, 0), {base + "-2"}, base},
        {"C:\\Users\\ola\\Kalnora\\data",
         english,
         at(2025, 3, 5, 0, 0),
         {base, base + "-2", base + "-3", base + "-4", base + "-5", base + "-6", base + "-7", base + "-8",
          base + "-9"},
         base + "-10"},
        {"D:\\Budżet\\", polish, at(2026, 12, 31, 12, 0), {}, "D:\\Budżet-stara-wersja-2026-12-31"},
        {"D:\\Budżet", polish, at(2026, 1, 2, 12, 0), {"D:\\Budżet-stara-wersja-2026-01-02"},
         "D:\\Budżet-stara-wersja-2026-01-02-2"},
    };
    for (const auto& c : cases) {
        // Compares exact strings, so oldDataName has to ask with the very path it would return; a
        // candidate spelled with other separators would seem free here.
        auto taken = [&](const std::string& path) { return c.taken.contains(path); };
        EXPECT_EQ(oldDataName(c.dir, c.now, c.language, taken), c.want) << c.dir;
    }
}

} // namespace
} // namespace kalnora
