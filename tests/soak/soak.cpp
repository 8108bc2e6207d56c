// A long session of the real launcher on the test WebView2 runtime, run by
// tools/soak.sh: many starts that end with a quit from a second copy, then one
// run with many page windows and bridge calls, measured at its start and end.
// Writes the figures as one JSON object and fails when one breaks its bound.
//
//   soak.exe [--cycles N] [--report FILE]
#include "web_run.h"

#include "process_figures.h"
#include "step_watch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <winsock2.h>

#include <cstring>
#include <fstream>
#include <set>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

int cycles = 100;
json figures = json::object();

// Every step of the soak is printed as it begins; one that runs past its
// limit ends the soak naming it. A cycle's own waits add up to less than
// its limit even under a heavy load (start 90 s, page, quit 90 s, end 60 s,
// the browser 30 s); the long run opens 35 windows and makes 520 calls.
stepWatch* steps = nullptr;
constexpr auto cycleLimit = std::chrono::seconds(600);
constexpr auto longRunLimit = std::chrono::seconds(2400);

// The bounds of a long run's growth.
constexpr long handleBound = 10, userGdiBound = 5, threadBound = 1;
constexpr double privateBoundMiB = 2.0;
constexpr int pageWindows = 30, bridgeCalls = 500;

// The names in the temporary folder.
std::set<std::wstring> temporaryEntries() {
    wchar_t base[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, base);
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((std::wstring(base) + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        if (wcscmp(found.cFileName, L".") && wcscmp(found.cFileName, L"..")) names.insert(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

// Whether something still accepts connections on a local port (the browser's DevTools port).
bool portAnswers(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(s);
    return answered;
}

// Start → the first application page → --quit from a second copy, again and
// again: each run ends with 0 and leaves no server, no browser and no
// temporary file behind.
TEST(Soak, StartAndQuitCycles) {
    int failed = 0, leftProcesses = 0;
    json leftFiles = json::array();
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i + 1));
        steps->begin("cycle " + std::to_string(i + 1) + " of " + std::to_string(cycles), cycleLimit);
        std::set<std::wstring> before = temporaryEntries();
        bool ok = false;
        std::vector<DWORD> servers;
        int port = 0;
        {
            webRun web;
            launcherRun& run = web.run();
            run.start();
            bool shown = web.completed("/app").has_value();
            EXPECT_TRUE(shown) << run.log();
            servers = runningChildrenOf(run.processId(), L"node.exe");
            port = web.journal().browserPort(10s);
            long long quit = runLauncher({"--home", run.home(), "--quit"}, {}, 90s);
            long long code = run.wait(60s);
            EXPECT_EQ(quit, 0) << run.log();
            EXPECT_EQ(code, 0) << run.log();
            ok = shown && quit == 0 && code == 0;
            EXPECT_FALSE(servers.empty()) << "no server was seen running";
            // The launcher waits for its server's end before its own.
            for (DWORD server : servers) {
                bool left = stillRunning(server, 0ms);
                EXPECT_FALSE(left) << "the server " << server << " outlived the launcher";
                leftProcesses += left;
            }
            // The browser goes with the last web view's process; give its lifeline time.
            EXPECT_NE(port, 0) << "no browser was seen";
            if (port && !eventually([&] { return !portAnswers(port); }, 30s)) {
                ADD_FAILURE() << "the browser on port " << port << " outlived the launcher";
                ++leftProcesses;
            }
        }
        for (const std::wstring& name : temporaryEntries())
            if (!before.contains(name)) {
                ADD_FAILURE() << "left in the temporary folder: " << utf8(name);
                leftFiles.push_back(utf8(name));
                ok = false;
            }
        failed += !ok;
        steps->say("cycle " + std::to_string(i + 1) + " of " + std::to_string(cycles) + (ok ? " ok" : " FAILED"));
    }
    figures["cycles"] = cycles;
    figures["failedCycles"] = failed;
    figures["leftProcesses"] = leftProcesses;
    figures["leftTemporaryFiles"] = leftFiles;
}

json toJson(const processFigures& f) {
    return {{"handles", f.handles},
            {"userObjects", f.userObjects},
            {"gdiObjects", f.gdiObjects},
            {"guiResourcesCounted", f.guiResourcesCounted},
            {"threads", f.threads},
            {"privateBytes", f.privateBytes}};
}

// One run with many page windows opened and closed and many bridge calls
// answered: the launcher's handles, window objects, threads and memory stay
// where they were, and the browser keeps only the main window's page.
TEST(Soak, LongRun) {
    steps->begin("the long run: " + std::to_string(pageWindows) + " page windows, " + std::to_string(bridgeCalls) +
                     " bridge calls",
                 longRunLimit);
    webRun web;
    web.startToApp();
    if (HasFatalFailure()) return;
    launcherRun& run = web.run();
    DWORD launcher = run.processId();
    processFigures atFirstPage = figuresOf(launcher);
    web.open("/app/test/links");
    int opened = 0;
    auto openAndClose = [&] {
        web.openAndClosePageWindow();
        if (!::testing::Test::HasFatalFailure()) ++opened;
    };
    // Calls that the bridge answers without a dialog, each checked in full on
    // a background task: an update file outside the allowed folder. One after
    // the other, as the bridge checks one update at a time (a second at once is "busy").
    auto call = [&](int n) {
        json answered = web.eval("(async () => { let n = 0; for (let i = 0; i < " + std::to_string(n) +
                                 "; ++i) { const a = await kalnoraDesktop.installUpdate('C:/Temp/setup.exe');"
                                 " if (a && a.ok === false && a.error === 'updatePath') ++n; } return n; })()");
        return answered.is_number_integer() ? answered.get<int>() : 0;
    };
    // Settled: every web view the launcher made has been let go of.
    auto settle = [&] {
        for (const char* kind : {"Environment", "Controller", "WebView"})
            EXPECT_TRUE(eventually([&] { return released(web, kind) == static_cast<size_t>(opened); }, 60s))
                << kind << ": " << released(web, kind) << " of " << opened << " released";
        Sleep(1000);
    };
    // The first windows and calls settle what all of them share (the browser
    // connection, heaps, caches); the start figures are taken after them.
    constexpr int warmUp = 5;
    for (int i = 0; i < warmUp; ++i) {
        openAndClose();
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(call(20), 20);
    settle();
    processFigures start = figuresOf(launcher);
    ASSERT_GT(start.handles, 0u) << "the handle count could not be read";
    ASSERT_GT(start.privateBytes, 0u) << "the memory could not be read";
    ASSERT_GT(start.threads, 0u) << "the threads could not be counted";

    int answered = 0;
    for (int i = 0; i < pageWindows; ++i) {
        SCOPED_TRACE("page window " + std::to_string(i + 1));
        openAndClose();
        if (HasFatalFailure()) return;
        // The calls spread over the windows: 500 in all.
        int n = bridgeCalls / pageWindows + (i < bridgeCalls % pageWindows ? 1 : 0);
        answered += call(n);
    }
    settle();
    processFigures end = figuresOf(launcher);
    std::vector<json> pages;
    eventually([&] { return (pages = webViewPages(web)).size() == 1; });

    long handleGrowth = static_cast<long>(end.handles) - static_cast<long>(start.handles);
    long userGdiGrowth = std::max(static_cast<long>(end.userObjects) - static_cast<long>(start.userObjects),
                                  static_cast<long>(end.gdiObjects) - static_cast<long>(start.gdiObjects));
    long threadGrowth = static_cast<long>(end.threads) - static_cast<long>(start.threads);
    double privateGrowthMiB =
        (static_cast<double>(end.privateBytes) - static_cast<double>(start.privateBytes)) / (1024.0 * 1024.0);
    figures["pageWindows"] = opened - warmUp;
    figures["warmUpPageWindows"] = warmUp;
    figures["bridgeCalls"] = answered;
    figures["handleGrowth"] = handleGrowth;
    figures["userGdiGrowth"] = userGdiGrowth;
    figures["threadGrowth"] = threadGrowth;
    figures["privateGrowthMiB"] = std::round(privateGrowthMiB * 100) / 100;
    figures["targetsLeft"] = pages.size();
    figures["longRun"] = {{"atFirstPage", toJson(atFirstPage)}, {"start", toJson(start)}, {"end", toJson(end)}};

    EXPECT_EQ(opened - warmUp, pageWindows);
    EXPECT_EQ(answered, bridgeCalls);
    EXPECT_LE(handleGrowth, handleBound) << start.handles << " → " << end.handles;
    EXPECT_LE(userGdiGrowth, userGdiBound) << "USER " << start.userObjects << " → " << end.userObjects << ", GDI "
                                           << start.gdiObjects << " → " << end.gdiObjects;
    EXPECT_LE(threadGrowth, threadBound) << start.threads << " → " << end.threads;
    EXPECT_LE(privateGrowthMiB, privateBoundMiB) << start.privateBytes << " → " << end.privateBytes;
    EXPECT_EQ(pages.size(), 1u) << json(pages).dump();

    web.closeMainToTheEnd();
}

} // namespace
} // namespace kalnora::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string report;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--cycles") == 0) kalnora::testing::cycles = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--report") == 0) report = argv[++i];
    }
    WSADATA winsock;
    WSAStartup(MAKEWORD(2, 2), &winsock);
    kalnora::testing::stepWatch watch("soak");
    kalnora::testing::steps = &watch;
    int code = RUN_ALL_TESTS();
    kalnora::testing::figures["passed"] = code == 0;
    if (!report.empty()) std::ofstream(report) << kalnora::testing::figures.dump(2) << "\n";
    return code;
}
