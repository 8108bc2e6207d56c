// The server process against the real Node.js runtime and the stand-in
// server, steered by its STANDIN_* controls.
#include "harness.h"

#include "app.h"
#include "server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

const std::string readyText = "Budget foundation: http://127.0.0.1:";


// A stand-in server started in a folder of its own with the given controls,
// and stopped when the test ends.
class standin {
public:
    explicit standin(const environment& controls, std::function<void()> onUpdating = {}, bool yields = false) {
        auto [free, portErr] = freePort();
        EXPECT_FALSE(portErr) << portErr.message();
        port = free;
        scopedEnvironment steer(controls); // the server inherits it at its start
        auto [started, err] = launchServer({runtimePath(), applicationPath(), dir / "data", dir / "location.json",
                                            port, rotatingLog(dir / "server.log"), std::move(onUpdating), yields});
        EXPECT_FALSE(err) << err.message();
        server = std::move(started);
    }
    ~standin() {
        if (server) server->stop(5s);
    }

    std::string log() const { return readFile(dir / "server.log"); }
    bool waitExited(std::chrono::milliseconds limit) const {
        return WaitForSingleObject(server->exitedEvent(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    }

    tempFolder dir;
    int port = 0;
    std::shared_ptr<serverProcess> server;
};

std::vector<std::string> numberedLines(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i <= to; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ServerProcess, ReadyLineCountsOnEitherStreamAndOnlyAlone) {
    struct testCase {
        environment controls;
        std::string stream, line; // the ready line as written; %d is the port
        bool ready;
        int portOffset; // of listening() from the port asked for
    } const cases[] = {
        {{}, "out", readyText + "%d", true, 0},
        {{{"STANDIN_READY_STREAM", "err"}}, "err", readyText + "%d", true, 0},
        {{{"STANDIN_READY_PAD", "1"}}, "out", " \t" + readyText + "%d \t", true, 0},
        {{{"STANDIN_READY_TWICE", "1"}}, "out", readyText + "%d", true, 1},
        // Not a ready line; the server then ends by itself.
        {{{"STANDIN_READY_EXTRA", "/x"}, {"STANDIN_EXIT_CODE", "0"}}, "out", readyText + "%d/x", false, 0},
    };
    for (const auto& c : cases) {
        standin s(c.controls);
        ASSERT_TRUE(s.server);
        std::string line = sprintf(c.line, s.port);
        EXPECT_EQ(s.server->waitReady(60s, 60s), c.ready) << line;
        EXPECT_TRUE(s.server->stop(15s)) << line;
        // Both readers are done once it has stopped: the later ready line counts.
        EXPECT_EQ(s.server->listening(), c.ready ? s.port + c.portOffset : 0) << line;
        EXPECT_EQ(contains(s.server->result().tail, line), !c.ready) << line;
        EXPECT_NE(s.log().find(" " + c.stream + " " + line + "\n"), std::string::npos) << line << s.log();
    }
}

TEST(ServerProcess, GracefulStopLogsTheEnd) {
    standin s({});
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server->waitReady(60s, 60s));
    EXPECT_FALSE(s.server->isStopping());
    EXPECT_TRUE(s.server->stop(15s));
    EXPECT_TRUE(s.server->isStopping());
    EXPECT_EQ(s.server->result().exitCode, 0);
    EXPECT_TRUE(s.server->stop(15s)) << "a second stop finds it ended";

    std::string log = s.log();
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + stamp + " err args: \\[[^\n]*\n"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\n" + stamp + " out Budget foundation: http://127\\.0\\.0\\.1:" +
                                                  std::to_string(s.port) + "\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\n" + stamp + " server ended with code 0\n$"))) << log;
}

TEST(ServerProcess, WhenEndedIsCalledOnceTheEndIsKnown) {
    struct seen {
        DWORD thread = 0;
        bool exited = false;
        long long exitCode = -2;
    };
    // Declared before the server: a test that fails early still stops it, and its end calls back.
    std::promise<seen> ended;
    std::atomic<int> calls = 0;
    standin s({});
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server->waitReady(60s, 60s));
    s.server->whenEnded([&] {
        if (++calls > 1) return;
        ended.set_value({GetCurrentThreadId(), WaitForSingleObject(s.server->exitedEvent(), 0) == WAIT_OBJECT_0,
                         s.server->result().exitCode});
    });
    Sleep(500);
    EXPECT_EQ(calls, 0) << "called while the server runs";
    EXPECT_TRUE(s.server->stop(15s));
    auto answer = ended.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    seen first = answer.get();
    EXPECT_NE(first.thread, GetCurrentThreadId());
    EXPECT_TRUE(first.exited);
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_NE(s.log().find(" server ended with code 0\n"), std::string::npos) << "the log is complete first";

    DWORD lateThread = 0;
    s.server->whenEnded([&] { lateThread = GetCurrentThreadId(); });
    EXPECT_EQ(lateThread, GetCurrentThreadId()) << "after the end it is called at once";
    EXPECT_EQ(calls, 1);
}

TEST(ServerProcess, StartErrorsAndTheTail) {
    struct testCase {
        environment controls;
        std::string errorCode;
        std::vector<std::string> tailEnd; // the last lines of the tail
    } const cases[] = {
        // The bare prefix is an ordinary line. It comes on standard error after
        // "args: ...": the tail's order is that of one stream, not across both.
        {{{"STANDIN_START_ERROR", ""}, {"STANDIN_START_ERROR_STREAM", "err"}}, "", {"kalnora:start-error:"}},
        {{{"STANDIN_START_ERROR", "data-newer,port-in-use"}}, "port-in-use", {}},
        {{{"STANDIN_START_ERROR", "no-space"}, {"STANDIN_START_ERROR_STREAM", "err"}}, "no-space", {}},
        // "args: ..." and 25 lines, all on standard error: lines 6 to 25 remain.
        {{{"STANDIN_LINES", "25"}, {"STANDIN_LINES_STREAM", "err"}, {"STANDIN_START_ERROR", "data-damaged"}},
         "data-damaged",
         numberedLines(6, 25)},
    };
    for (const auto& c : cases) {
        standin s(c.controls);
        ASSERT_TRUE(s.server);
        EXPECT_FALSE(s.server->waitReady(60s, 60s));
        ASSERT_TRUE(s.waitExited(0s)) << "not ready because it ended";
        serverResult r = s.server->result();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.errorCode, c.errorCode);
        ASSERT_GE(r.tail.size(), c.tailEnd.size());
        EXPECT_EQ(std::vector(r.tail.end() - c.tailEnd.size(), r.tail.end()), c.tailEnd) << c.errorCode;
        EXPECT_LE(r.tail.size(), 20u);
        EXPECT_FALSE(s.server->stop(1s)) << "ended with 1";
    }
}

TEST(ServerProcess, StopTerminatesAServerThatIgnoresItsInput) {
    standin s(environment{{"STANDIN_IGNORE_STDIN", "1"}});
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server->waitReady(60s, 60s));
    auto start = steady_clock::now();
    EXPECT_FALSE(s.server->stop(2s));
    EXPECT_GE(steady_clock::now() - start, 2s);
    EXPECT_EQ(s.server->result().exitCode, 1);
    EXPECT_NE(s.log().find(" server ended with code 1\n"), std::string::npos);
}

TEST(ServerProcess, CrashStatusIsReportedAsAPositiveNumber) {
    standin s(environment{{"STANDIN_EXIT_CODE", "crash"}});
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.waitExited(60s));
    EXPECT_EQ(s.server->result().exitCode, 3221225477);
    auto start = steady_clock::now();
    EXPECT_FALSE(s.server->stop(90s));
    EXPECT_LT(steady_clock::now() - start, 60s) << "an ended server stops without waiting for the limit";
    EXPECT_NE(s.log().find(" server ended with code 3221225477\n"), std::string::npos);
}

TEST(ServerProcess, OverlongLineEndsItsStreamButNotTheServer) {
    // Three lines, a 2 MiB line and 4 MiB more on standard output; the
    // ready line on standard error comes only after all of it was taken.
    standin s({{"STANDIN_LINES", "3"},
               {"STANDIN_LONG_LINE_BYTES", "2097152"},
               {"STANDIN_FLOOD_MB", "4"},
               {"STANDIN_READY_STREAM", "err"}});
    ASSERT_TRUE(s.server);
    EXPECT_TRUE(s.server->waitReady(60s, 60s));
    EXPECT_EQ(s.server->listening(), s.port);
    EXPECT_TRUE(s.server->stop(15s));

    std::string log = s.log();
    EXPECT_NE(log.find(" out line 3\n"), std::string::npos);
    EXPECT_NE(log.find(" err " + readyText), std::string::npos);
    EXPECT_EQ(log.find(" out x"), std::string::npos);
    EXPECT_EQ(log.find(" out f"), std::string::npos);
    EXPECT_EQ(log.find(" out budget: "), std::string::npos) << "nothing after the long line";
    EXPECT_LT(log.size(), 64u * 1024);
    std::vector<std::string> tail = s.server->result().tail;
    EXPECT_TRUE(contains(tail, "line 3"));
    for (const auto& line : tail) EXPECT_LT(line.size(), 1000u) << "only short lines reach the tail";
}

// A server that writes exactly the given bytes, all of standard output
// first, then all of standard error, and ends with the given code as soon as
// they are written: nothing of the stand-in, so that every byte is known.
class scriptedServer {
public:
    scriptedServer(std::string_view out, std::string_view err, int exitCode) {
        writeFile(dir / "app\\dist\\out.bin", out);
        writeFile(dir / "app\\dist\\err.bin", err);
        writeFile(dir / "app\\dist\\main.js",
                  "const fs = require('fs'), path = require('path');\n"
                  "process.stdout.write(fs.readFileSync(path.join(__dirname, 'out.bin')));\n"
                  "process.stderr.write(fs.readFileSync(path.join(__dirname, 'err.bin')));\n"
                  "process.exitCode = " + std::to_string(exitCode) + ";\n");
        auto [started, failed] = launchServer({runtimePath(), dir / "app\\dist\\main.js", dir / "data",
                                               dir / "location.json", 8123, rotatingLog(dir / "server.log"), {}});
        EXPECT_FALSE(failed) << failed.message();
        server = std::move(started);
    }
    ~scriptedServer() {
        if (server) server->stop(5s);
    }

    tempFolder dir;
    std::shared_ptr<serverProcess> server;
};

// The server log cut back into what each stream said and the end line, every
// stamp checked and taken off; the lines of one stream keep their order.
struct serverLog {
    std::vector<std::string> out, err;
    std::string end;       // the end line without its stamp
    std::string malformed; // the first line that is none of these, or one after the end
};

serverLog readServerLog(const std::string& text) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
    serverLog log;
    size_t at = 0;
    for (size_t feed; log.malformed.empty() && (feed = text.find('\n', at)) != std::string::npos; at = feed + 1) {
        std::string line = text.substr(at, feed - at);
        if (line.size() < 20 || !std::regex_match(line.substr(0, 20), stamp) || !log.end.empty()) {
            log.malformed = line.substr(0, 200);
            break;
        }
        std::string rest = line.substr(20);
        if (rest.starts_with("out ")) log.out.push_back(rest.substr(4));
        else if (rest.starts_with("err ")) log.err.push_back(rest.substr(4));
        else log.end = rest;
    }
    if (log.malformed.empty() && at != text.size()) log.malformed = "no line feed at the end: " + text.substr(at, 200);
    return log;
}

TEST(ServerProcess, TheLogHoldsEveryLineAsRead) {
    const size_t limit = contract::maxLineBytes;
    const std::string longest(limit, 'L'), tooLong(limit + 1, 'T');
    std::string many;
    std::vector<std::string> manyLines;
    for (int i = 1; i <= 30000; ++i) {
        manyLines.push_back("line " + std::to_string(i) + std::string(i % 97, '.'));
        many += manyLines.back() + (i % 2 ? "\n" : "\r\n");
    }
    const std::string odd = std::string("\0\x01\xFF\xC3\x28 \t\x7F\rx", 10);
    struct testCase {
        std::string name, out, err;
        std::vector<std::string> wantOut, wantErr;
        int exitCode;
    } const cases[] = {
        {"endings", "first\r\nsecond\n\nlast without a line feed", "", {"first", "second", "", "last without a line feed"},
         {}, 0},
        {"bytes as read", odd + "\n \t padded \t\n", "\r\r\n", {odd, " \t padded \t"}, {"\r"}, 0},
        {"a line at the limit", "a\n" + longest + "\nb\n", longest + "\r\n", {"a", longest, "b"}, {longest}, 0},
        {"at the limit, last", "a\n" + longest, "e\n" + longest, {"a", longest}, {"e", longest}, 0},
        // A line too long ends its own stream, not the other.
        {"over the limit", "a\n" + tooLong + "\nafter\n", "e\nafter\n", {"a"}, {"e", "after"}, 0},
        // Everything written just before the end, on both streams.
        {"many, then the end", many, many, manyLines, manyLines, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scriptedServer s(c.out, c.err, c.exitCode);
        ASSERT_TRUE(s.server);
        ASSERT_EQ(WaitForSingleObject(s.server->exitedEvent(), 120'000), WAIT_OBJECT_0) << "the server did not end";
        serverLog log = readServerLog(readFile(s.dir / "server.log"));
        EXPECT_EQ(log.malformed, "");
        EXPECT_EQ(log.out.size(), c.wantOut.size());
        EXPECT_TRUE(log.out == c.wantOut) << "standard output differs";
        EXPECT_EQ(log.err.size(), c.wantErr.size());
        EXPECT_TRUE(log.err == c.wantErr) << "standard error differs";
        EXPECT_EQ(log.end, "server ended with code " + std::to_string(c.exitCode));
        EXPECT_EQ(s.server->result().exitCode, c.exitCode);
    }
}

TEST(ServerProcess, UpdatingLineExtendsTheWaitOnlyBeforeTheFirstDeadline) {
    // Deadlines far apart, so that which one ended a wait shows even on a busy machine.
    const auto first = 5s, second = 30s;
    struct testCase {
        environment controls;
        bool ready;
        std::chrono::milliseconds returnsAfter;
        std::chrono::milliseconds returnsBefore;
    } const cases[] = {
        // Updating at once, ready 7 seconds later: after the first deadline, long before the second.
        {{{"STANDIN_UPDATING_AFTER_MS", "0"}, {"STANDIN_UPDATING_MS", "7000"}}, true, 7000ms, second},
        // Updating only after the first deadline: that ends the wait, not the second one.
        {{{"STANDIN_UPDATING_AFTER_MS", "7000"}, {"STANDIN_UPDATING_MS", "0"}}, false, first, second},
        // Updating at once, but not ready by the second deadline: it ends there, not at the ready line.
        {{{"STANDIN_UPDATING_AFTER_MS", "0"}, {"STANDIN_UPDATING_MS", "120000"}}, false, second, 120s},
    };
    for (const auto& c : cases) {
        std::atomic<int> updates{0};
        standin s(c.controls, [&] { ++updates; });
        ASSERT_TRUE(s.server);
        auto start = steady_clock::now();
        EXPECT_EQ(s.server->waitReady(first, second), c.ready) << c.returnsAfter.count();
        auto waited = steady_clock::now() - start;
        EXPECT_GE(waited, c.returnsAfter);
        EXPECT_LT(waited, c.returnsBefore);
        EXPECT_TRUE(s.server->stop(15s));
        EXPECT_EQ(updates, s.server->isUpdating() ? 1 : 0) << "one call per updating line";
    }
}

TEST(ServerProcess, AYieldingServerRunsBelowNormalPriorityUntilItIsReadyOrCaughtUp) {
    // Windows keeps a process's class as given; Wine keeps it too, although
    // without the right to renice it does not apply it to Linux threads.
    enum class before { nothing, catchUp, heldByAStartCaughtUp, heldByAYieldingStart };
    struct testCase {
        bool yields;
        before step;
        DWORD untilReady;
    } const cases[] = {
        {false, before::nothing, NORMAL_PRIORITY_CLASS},
        {true, before::nothing, BELOW_NORMAL_PRIORITY_CLASS},
        {true, before::catchUp, NORMAL_PRIORITY_CLASS},
        // The main web view stood before the start task held its server.
        {true, before::heldByAStartCaughtUp, NORMAL_PRIORITY_CLASS},
        {true, before::heldByAYieldingStart, BELOW_NORMAL_PRIORITY_CLASS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        tempFolder gate;
        standin s({{"STANDIN_READY_GATE", gate / "ready"}}, {}, c.yields);
        ASSERT_TRUE(s.server);
        serverStart start(true);
        if (c.step == before::catchUp) s.server->catchUp();
        if (c.step == before::heldByAStartCaughtUp) start.catchUp();
        if (c.step == before::heldByAStartCaughtUp || c.step == before::heldByAYieldingStart) {
            ASSERT_TRUE(start.hold(s.server));
        }
        EXPECT_EQ(s.server->priorityClass(), c.untilReady);
        if (c.step == before::heldByAYieldingStart) {
            start.catchUp(); // the web view stands: the held server catches up
            EXPECT_EQ(s.server->priorityClass(), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
        }
        writeFile(gate / "ready", "");
        ASSERT_TRUE(s.server->waitReady(60s, 60s));
        EXPECT_EQ(s.server->priorityClass(), static_cast<DWORD>(NORMAL_PRIORITY_CLASS)) << "from its ready line on";
        EXPECT_TRUE(s.server->stop(15s));
    }
}

// A start called off while its server is being created: the call waits until
// that server is there and stopped, so that the run cannot end and leave it
// running; a start called off before it creates one creates none.
TEST(ServerProcess, AStartCalledOffWhileItsServerIsCreatedWaitsForThatServersEnd) {
    tempFolder dir;
    serverStart start;
    std::mutex mu;
    std::shared_ptr<serverProcess> created; // what the start task made, once it is made
    std::promise<void> creating;
    std::thread task([&] {
        ASSERT_TRUE(start.creating());
        creating.set_value();
        Sleep(1000); // the creation takes its time, while the start is called off
        auto [free, portErr] = freePort();
        auto [server, err] = launchServer({runtimePath(), applicationPath(), dir / "data", dir / "location.json", free,
                                           rotatingLog(dir / "server.log"), {}, true});
        EXPECT_FALSE(err) << err.message();
        {
            std::lock_guard lock(mu);
            created = server;
        }
        EXPECT_FALSE(start.hold(server)) << "the start was called off meanwhile";
    });
    creating.get_future().wait();
    start.callOff();
    std::shared_ptr<serverProcess> server;
    {
        std::lock_guard lock(mu);
        server = created;
    }
    EXPECT_TRUE(server) << "the call returned before the server it waited for was made";
    if (server) {
        EXPECT_EQ(WaitForSingleObject(server->exitedEvent(), 0), static_cast<DWORD>(WAIT_OBJECT_0))
            << "the call returned while its server ran";
    }
    task.join();
    EXPECT_FALSE(start.creating()) << "nothing more is made for a start called off";
}

TEST(ServerProcess, ChildInheritsOnlyItsOwnPipes) {
    // An inheritable pipe of this process: if the server held its write end
    // too, closing ours would not break the pipe.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
    uniqueHandle ours(read), theirs(write);
    standin s({});
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server->waitReady(60s, 60s));
    theirs.reset();
    BOOL open = PeekNamedPipe(ours.get(), nullptr, 0, nullptr, nullptr, nullptr);
    DWORD why = GetLastError();
    EXPECT_FALSE(open);
    EXPECT_EQ(why, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(ServerProcess, MissingRuntimeOrApplicationIsReported) {
    tempFolder dir;
    struct testCase {
        std::string node, main, message;
    } const cases[] = {
        {dir / "node.exe", applicationPath(), "node runtime not found: "},
        {runtimePath(), dir / "main.js", "application not found: "},
    };
    for (const auto& c : cases) {
        auto [server, err] = launchServer({c.node, c.main, dir / "data", dir / "location.json", 8123, nullptr, {}});
        EXPECT_FALSE(server);
        EXPECT_EQ(err.message(), c.message + systemMessage(ERROR_FILE_NOT_FOUND));
    }
}

} // namespace
} // namespace kalnora::testing
