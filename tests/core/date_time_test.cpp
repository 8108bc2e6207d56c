// The stamps of log lines: launcher.log's and server.log's.
#include "date_time.h"

#include <gtest/gtest.h>

namespace kalnora {
namespace {

// stampLine writes the time as zero-padded year/month/day and hour:minute:second, then a space and
// the message, and adds a newline only when the message doesn't already end in one. Inner line
// breaks are left alone, so the second line of "first\nsecond" carries no stamp.
TEST(Logs, LineIsStampedWithTheLocalTimeAndEndsOnce) {
    const dateTime t{2024, 3, 7, 5, 9, 4};
    const dateTime late{1999, 12, 31, 23, 59, 59};
    struct testCase {
        dateTime time;
        std::string message, want;
    };
    const testCase cases[] = {
        {t, "server ready on port 5006", "2024/03/07 05:09:04 server ready on port 5006\n"},
        {late, "server ready", "1999/12/31 23:59:59 server ready\n"},
        {t, "already ended\n", "2024/03/07 05:09:04 already ended\n"},
        {t, "first\nsecond", "2024/03/07 05:09:04 first\nsecond\n"},
        {t, "first\nsecond\n", "2024/03/07 05:09:04 first\nsecond\n"},
        {t, "", "2024/03/07 05:09:04 \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(stampLine(c.time, c.message), c.want);
}

// This stamp uses dashes in the date and brings neither a space nor a newline after it; the caller
// adds what follows.
TEST(Logs, ServerLogStampIsAppended) {
    std::string batch = "2024-03-07 05:09:03 out earlier\n";
    appendStamp(batch, {2024, 3, 7, 5, 9, 4});
    EXPECT_EQ(batch, "2024-03-07 05:09:03 out earlier\n2024-03-07 05:09:04");
    std::string late;
    appendStamp(late, {1999, 12, 31, 23, 59, 59});
    EXPECT_EQ(late, "1999-12-31 23:59:59");
}

} // namespace
} // namespace kalnora
