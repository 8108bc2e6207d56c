/*
 * Runs rotatingLog and logger against real files in a temporary folder and reads the files back to
 * see what arrived. Opening a log decides whether the old text moves to a ".1" neighbour, and
 * every later write goes to the end of the file. The tests cover the size limit, several writers
 * on one file, a file that another handle blocks, and two threads sharing one logger. A false
 * result from write means that it reports no error.
 */
#include "logs.h"

#include "files.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

namespace kalnora {
namespace {

using namespace kalnora::testing;

TEST(Logs, OpeningRotatesOnlyAFileLargerThanOneMebibyte) {
    struct testCase {
        const char* name;
        long long size; // -1: no file yet
        bool rotated;
    };
    // The limit itself does not rotate: a log of exactly logRotateBytes is appended to, and one
    // more byte moves it to ".1".
    const testCase cases[] = {
        {"missing", -1, false},
        {"small", 10, false},
        {"exactly 1 MiB", logRotateBytes, false},
        {"one byte more", logRotateBytes + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tempFolder dir;
        std::string log = dir / "launcher.log", old = log + ".1";
        // The sign is tested before the cast, because -1 as size_t would ask for an enormous
        // string.
        std::string before = c.size < 0 ? "" : std::string(static_cast<size_t>(c.size), 'x');
        if (c.size >= 0) writeFile(log, before);
        // An older ".1" exists in every case, so the test sees both its replacement and that it is
        // left alone without a rotation.
        writeFile(old, "older generation");

        EXPECT_FALSE(rotatingLog(log)->write("new line\n"));

        if (c.rotated) {
            EXPECT_EQ(readFile(old), before) << "the older .1 is replaced";
            EXPECT_EQ(readFile(log), "new line\n");
        } else {
            EXPECT_EQ(readFile(old), "older generation");
            EXPECT_EQ(readFile(log), before + "new line\n") << "appended";
        }
    }
}

TEST(Logs, WritersOfTheSameFileAppendAfterEachOther) {
    // server.log is reopened at every launch of the server while the old writer may still hold it.
    tempFolder dir;
    std::string log = dir / "server.log";
    auto first = rotatingLog(log);
    auto second = rotatingLog(log);
    EXPECT_FALSE(first->write("one\n"));
    EXPECT_FALSE(second->write("two\n"));
    // "one\n" takes 4 bytes. A writer that kept its own position would now write at offset 4, over
    // "two\n", instead of at the end.
    EXPECT_FALSE(first->write("three\n"));
    EXPECT_EQ(readFile(log), "one\ntwo\nthree\n");
}

TEST(Logs, LogOpenInARunningCopyIsNotRotatedFromUnderIt) {
    tempFolder dir;
    std::string log = dir / "launcher.log", old = log + ".1";
    std::string before(static_cast<size_t>(logRotateBytes + 1), 'x');
    writeFile(log, before);
    auto running = rotatingLog(log); // the running copy rotated it and keeps it open
    EXPECT_EQ(readFile(old), before);
    // This fills the fresh log past the limit again, so the next opening has a reason to rotate.
    EXPECT_FALSE(running->write(before));
    ASSERT_GT(static_cast<long long>(readFile(log).size()), logRotateBytes);

    auto second = rotatingLog(log); // a second start opens the same log
    EXPECT_FALSE(second->write("second start\n"));
    // The old and the new log hold the same text, so this line tells them apart: after a rename
    // the running copy's handle would add it to ".1".
    EXPECT_FALSE(running->write("running copy\n"));
    EXPECT_EQ(readFile(old), before) << "the open log was not renamed";
    EXPECT_EQ(readFile(log), before + "second start\nrunning copy\n") << "both write into the one launcher.log";
}

TEST(Logs, LogHeldWithoutSharingIsSilentlyDiscarded) {
    tempFolder dir;
    std::string log = dir / "launcher.log";
    std::string before(static_cast<size_t>(logRotateBytes + 1), 'x');
    writeFile(log, before);
    {
        // Share mode 0 makes other attempts to open the file fail while the handle lives. The
        // inner block closes it before the log is read below.
        uniqueHandle held(CreateFileW(utf16(log).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held) << winError().message();
        auto out = rotatingLog(log);
        EXPECT_FALSE(out->write("lost\n"));
        logger(out).line("lost too");
    }
    EXPECT_FALSE(exists(log + ".1")) << "a held file cannot be rotated";
    EXPECT_EQ(readFile(log), before);
}

TEST(Logs, LinesFromTwoThreadsStayWhole) {
    tempFolder dir;
    std::string log = dir / "launcher.log";
    const logger out(rotatingLog(log));
    constexpr int perThread = 2000;
    auto logLines = [&](char who) {
        for (int i = 0; i < perThread; ++i) out.printf("thread %s line %d", std::string(1, who), i);
    };
    std::thread a(logLines, 'a'), b(logLines, 'b');
    a.join();
    b.join();

    // regex_match needs the whole line to fit, so two lines mixed into one fail here.
    const std::regex layout(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread ([ab]) line (\d+))");
    std::istringstream lines(readFile(log));
    std::string line;
    int next[2] = {0, 0};
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, layout)) << "line " << count << ": " << line;
        int& expected = next[m[1] == "a" ? 0 : 1];
        EXPECT_EQ(std::stoi(m[2]), expected) << "each thread's lines in order";
        ++expected;
        ++count;
    }
    EXPECT_EQ(count, 2 * perThread);
    // The totals also catch lines lost at a thread's end, which leave no gap in the numbers.
    EXPECT_EQ(next[0], perThread);
    EXPECT_EQ(next[1], perThread);
}

} // namespace
} // namespace kalnora
