// When a copy was made, as the recovery dialog shows it: the moment the
// server wrote, in the local time zone as Windows keeps it.
#include "recover.h"
#include "win32.h"

#include <gtest/gtest.h>

namespace kalnora {
namespace {

SYSTEMTIME at(WORD y, WORD mo, WORD d, WORD h, WORD mi) {
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    return t;
}

TEST(RecoverFormat, CopyMomentLeavesAnUnreadableTimeAsItIs) {
    const std::string texts[] = {"", "yesterday", "2025-03-05", "2025-03-05T13:07:00",
                                 "2025-02-30T13:07:00Z", "1600-12-31T23:59:59Z" /* before Windows' calendar */};
    for (const auto& text : texts) {
        EXPECT_EQ(copyMoment(text, english), text);
        EXPECT_EQ(copyMoment(text, polish), text);
    }
}

// The same moments converted by the system's own route (the current zone's
// rules), from UTC times written out by hand: checks the reading of offsets
// and the conversion, in whatever zone the tests run.
TEST(RecoverFormat, CopyMomentAgreesWithTheSystemsLocalTime) {
    struct testCase {
        std::string text;
        SYSTEMTIME utc;
    };
    const testCase cases[] = {
        {"2025-03-05T13:07:00Z", at(2025, 3, 5, 13, 7)},
        {"2025-07-05T15:07:30.25+02:00", at(2025, 7, 5, 13, 7)},
        {"2024-12-31T23:30:00-01:00", at(2025, 1, 1, 0, 30)},
        {"2025-10-26T00:59:00Z", at(2025, 10, 26, 0, 59)},
        {"2025-10-26T01:00:00Z", at(2025, 10, 26, 1, 0)},
    };
    for (const auto& c : cases) {
        SYSTEMTIME local{};
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &c.utc, &local));
        EXPECT_EQ(copyMoment(c.text, english), momentText(dateTimeOf(local), english)) << c.text;
        EXPECT_EQ(copyMoment(c.text, polish), momentText(dateTimeOf(local), polish)) << c.text;
    }
}

// Wall-clock results written out by hand for two zones, around the summer
// time changes and in another year. Under Wine the zone follows the host's
// TZ: run with TZ=Europe/Warsaw to check the Central European table.
TEST(RecoverFormat, CopyMomentGivesTheWallClockTimeOfKnownZones) {
    TIME_ZONE_INFORMATION zone{};
    ASSERT_TRUE(GetTimeZoneInformationForYear(2025, nullptr, &zone));
    bool utc = zone.Bias == 0 && zone.StandardDate.wMonth == 0;
    bool central = zone.Bias == -60 && zone.DaylightBias == -60 && zone.DaylightDate.wMonth == 3 &&
                   zone.DaylightDate.wDay == 5 && zone.StandardDate.wMonth == 10 && zone.StandardDate.wDay == 5;
    if (!utc && !central) GTEST_SKIP() << "the local time zone is neither UTC nor Central European";

    struct testCase {
        std::string text;
        lang language;
        std::string utc, central;
    };
    const testCase cases[] = {
        {"2025-03-05T13:07:00Z", english, "5 Mar 2025, 13:07", "5 Mar 2025, 14:07"},
        {"2025-03-05T13:07:00Z", polish, "5 mar 2025, 13:07", "5 mar 2025, 14:07"},
        {"2025-07-05T13:07:00Z", english, "5 Jul 2025, 13:07", "5 Jul 2025, 15:07"},
        {"2025-03-30T00:59:00Z", english, "30 Mar 2025, 00:59", "30 Mar 2025, 01:59"},
        {"2025-03-30T01:00:00Z", english, "30 Mar 2025, 01:00", "30 Mar 2025, 03:00"},
        {"2025-10-26T00:59:00Z", polish, "26 paź 2025, 00:59", "26 paź 2025, 02:59"},
        {"2025-10-26T01:00:00Z", polish, "26 paź 2025, 01:00", "26 paź 2025, 02:00"},
        {"2019-07-01T12:00:00+02:00", english, "1 Jul 2019, 10:00", "1 Jul 2019, 12:00"},
        {"2024-12-31T23:30:00Z", english, "31 Dec 2024, 23:30", "1 Jan 2025, 00:30"},
    };
    for (const auto& c : cases) EXPECT_EQ(copyMoment(c.text, c.language), utc ? c.utc : c.central) << c.text;
}

} // namespace
} // namespace kalnora
