// The whole launcher under Wine: the real Kalnora.exe with the real Node.js
// runtime and the stand-in server, its dialogs read and pressed like a
// person would, and what it opened with the shell recorded by the prefix.
#include "harness.h"

#include "app.h"
#include "dialog_driver.h"
#include "dialogs.h"
#include "instance.h"
#include "paths.h"
#include "placement.h"
#include "process_figures.h"
#include "text.h"
#include "version.h"
#include "webview_loader.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;

std::vector<int> ids(const dialogView& v) {
    std::vector<int> out;
    for (const auto& l : v.links) out.push_back(l.id);
    return out;
}

int defaultId(const dialogView& v) {
    for (const auto& l : v.links)
        if (l.isDefault) return l.id;
    return 0;
}

// Where the first start puts the main window (x, y, width, height) on the
// displays the tests meet: 1280 × 860 at 96 DPI, centred, at most 92 % of the
// work area. An unknown display fails: add its figures here.
std::vector<long> expectedDefaultPlace(unsigned dpi, const RECT& work) {
    struct display {
        unsigned dpi;
        RECT work;
        std::vector<long> place;
    };
    const display known[] = {
        {96, {0, 0, 1024, 768}, {41, 31, 942, 706}},      // Wine's headless desktop
        {96, {0, 0, 1920, 1040}, {320, 90, 1280, 860}},   // a full HD screen with its taskbar
        {96, {0, 0, 1366, 728}, {55, 29, 1256, 669}},     // a small laptop screen
        {144, {0, 0, 2560, 1400}, {320, 56, 1920, 1288}}, // 150 % scaling
    };
    for (const auto& d : known)
        if (d.dpi == dpi && EqualRect(&d.work, &work)) return d.place;
    ADD_FAILURE() << "no expected figures for a work area of " << work.left << "," << work.top << "-" << work.right
                  << "," << work.bottom << " at " << dpi << " DPI";
    return {};
}

TEST(BrowserMode, RunsInTheBrowserUntilAskedToQuit) {
    launcherRun run({"--browser"});
    run.start();
    dialogView view;
    HWND d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "Kalnora is running in the web browser");
    EXPECT_EQ(ids(view), (std::vector<int>{buttonBrowserAgain, buttonQuit}));
    EXPECT_EQ(defaultId(view), buttonQuit);
    std::string address = waitForOpened(run);
    EXPECT_TRUE(std::regex_match(address, std::regex(R"(http://127\.0\.0\.1:\d+/app)"))) << address;

    // The start line names the installed runtime, whose client DLL (and the
    // browser libraries it brings) a run that makes no web view never loads.
    auto [installed, notInstalled] = findInstalled(runtimeRegistrations());
    ASSERT_FALSE(notInstalled) << notInstalled.message();
    EXPECT_TRUE(run.logged("start: version " + appVersion() + ", data " + run.data() + ", WebView2 \"" +
                           installed.version + "\""))
        << run.log();
    auto loaded = [modules = modulesOf(run.processId())](const wchar_t* name) {
        return std::any_of(modules.begin(), modules.end(),
                           [name](const std::wstring& m) { return _wcsicmp(m.c_str(), name) == 0; });
    };
    EXPECT_TRUE(loaded(L"Kalnora.exe")); // the module list was read
    EXPECT_FALSE(loaded(L"EmbeddedBrowserWebView.dll"));

    // The main window exists only as a message target: never shown, at its default place.
    HWND main = run.window();
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(IsWindowVisible(main));
    RECT work{}, actual{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GetWindowRect(main, &actual);
    EXPECT_EQ((std::vector<long>{actual.left, actual.top, actual.right - actual.left, actual.bottom - actual.top}),
              expectedDefaultPlace(GetDpiForSystem(), work));

    // "Open in the browser again" opens it once more and the dialog returns.
    run.press(d, buttonBrowserAgain);
    EXPECT_EQ(waitForOpened(run, 2), address);
    d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "Kalnora is running in the web browser");

    // A second start re-opens the browser and ends at once.
    EXPECT_EQ(runLauncher({"--home", run.home()}, {{"KALNORA_TEST_OPENED", *run.env()["KALNORA_TEST_OPENED"]}}, 60s), 0);
    EXPECT_EQ(waitForOpened(run, 3), address);

    // --quit from another process ends it, through the dialog's quit button.
    EXPECT_EQ(runLauncher({"--home", run.home(), "--quit"}, {}, 60s), 0);
    EXPECT_EQ(run.wait(60s), 0);
    EXPECT_TRUE(run.logged("server stopped: graceful=true code=0")) << run.log();
    EXPECT_TRUE(run.logged("end: code 0"));
    auto [location, err] = loadLocation(run.home()); // the start recorded the data folder as ready
    EXPECT_TRUE(location.flag("ready"));
    EXPECT_EQ(location.text("dataDir"), run.data());
    auto [window, windowErr] = readJSONFile(run.file("window.json"));
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(window.number("port")) + "/app", address);
    EXPECT_FALSE(window.values.contains("placement")) << "browser mode saves no placement";
}

TEST(MissingWebView, OffersTheBrowserTheDownloadPageOrClosing) {
    for (int choice : {buttonOpenBrowser, buttonGetWebview, buttonClose, IDCANCEL}) {
        launcherRun run;
        run.start();
        dialogView view;
        HWND d = run.nextDialog(view);
        EXPECT_EQ(view.instruction, "Microsoft Edge WebView2 is missing");
        EXPECT_EQ(ids(view), (std::vector<int>{buttonOpenBrowser, buttonGetWebview, buttonClose}));
        EXPECT_EQ(defaultId(view), buttonOpenBrowser);
        if (choice == IDCANCEL) {
            ASSERT_TRUE(dismissDialog(d));
        } else {
            run.press(d, choice);
        }
        if (choice == buttonOpenBrowser) {
            d = run.nextDialog(view);
            EXPECT_EQ(view.instruction, "Kalnora is running in the web browser");
            EXPECT_EQ(waitForOpened(run).substr(0, 17), "http://127.0.0.1:");
            run.press(d, buttonQuit);
        }
        EXPECT_EQ(run.wait(60s), 0) << choice;
        if (choice == buttonGetWebview) {
            EXPECT_TRUE(waitForOpened(run).starts_with("https://"));
        }
        if (choice == buttonClose || choice == IDCANCEL) {
            EXPECT_TRUE(run.opened().empty());
        }
    }
}

struct startErrorCase {
    std::string code;
    std::vector<int> buttons;
    int defaultButton;
    std::string content; // {dir} and {log} stand for the data folder and server.log
};

// The text with the run's data folder and server log filled in.
std::string withPaths(std::string text, const std::string& dir, const std::string& log) {
    for (auto [name, value] : {std::pair<std::string, std::string>{"{dir}", dir}, {"{log}", log}})
        for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
}

TEST(StartFailure, EachCodeHasItsDialog) {
    const std::string unknownText = "Something went wrong while starting. Your data was not changed. The details are "
                                    "below and in the file {log}.";
    const startErrorCase cases[] = {
        {"data-older", {buttonStartFresh, buttonOpenFolder, buttonClose}, buttonClose,
         "The data in the folder {dir} comes from a test version of Kalnora from before release 1.0. This version "
         "cannot open such data. The data was not changed."},
        {"data-newer", {buttonOpenFolder, buttonClose}, buttonClose,
         "The data in the folder {dir} was saved by a newer version of Kalnora than this one, so this version does "
         "not open it \u2014 so that nothing breaks. Install the latest version of Kalnora from where you downloaded "
         "it, and the budget opens as usual. The data is waiting untouched."},
        {"data-update-failed", {buttonOpenFolder, buttonClose}, buttonClose,
         "Kalnora could not move the data in the folder {dir} to this version. The data was not changed, and the copy "
         "from before the update is in its \"backups\" subfolder. The version used before opens it as it did. Write "
         "to us through the Kalnora website and attach the file {log}."},
        {"data-damaged", {buttonRecover, buttonOpenFolder, buttonClose}, buttonRecover,
         "The budget file in the folder {dir} is damaged or does not come from Kalnora. The automatic copies are in "
         "its \"backups\" subfolder."},
        {"data-not-writable", {buttonRetry, buttonOpenFolder, buttonClose}, buttonRetry,
         "Kalnora cannot write to the data folder: {dir}. If it is an external drive, connect it and try again."},
        {"data-in-use", {buttonRetry, buttonOpenFolder, buttonClose}, buttonRetry,
         "The budget in the folder {dir} is in use by another Kalnora program. Close it and try again."},
        {"no-space", {buttonRetry, buttonOpenFolder, buttonClose}, buttonRetry,
         "The drive with the data ({dir}) is full. Free some space and try again."},
        {"data-strange", {buttonRetry, buttonClose}, buttonRetry, unknownText},
        {"missing", {buttonRetry, buttonClose}, buttonRetry, unknownText},
        {"", {buttonRetry, buttonClose}, buttonRetry, unknownText},
    };
    for (const auto& c : cases) {
        launcherRun run({"--browser"}, {{"STANDIN_START_ERROR", c.code}, {"STANDIN_LINES", "3"}});
        run.start();
        dialogView view;
        HWND d = run.nextDialog(view);
        EXPECT_EQ(view.instruction, "Kalnora cannot start") << c.code;
        EXPECT_EQ(view.content, withPaths(c.content, run.data(), run.home() + "\\logs\\server.log")) << c.code;
        EXPECT_EQ(ids(view), c.buttons) << c.code;
        EXPECT_EQ(defaultId(view), c.defaultButton) << c.code;
        EXPECT_EQ(view.expander, "Details") << c.code;
        EXPECT_NE(view.details.find("line 3"), std::string::npos) << c.code << ": " << view.details;
        ASSERT_TRUE(dismissDialog(d));
        EXPECT_EQ(run.wait(60s), 0) << c.code;
    }
}

TEST(StartFailure, ChoicesRetryOpenTheFolderAndClose) {
    launcherRun run({"--browser"}, {{"STANDIN_START_ERROR", "data-in-use"}});
    run.start();
    dialogView view;
    HWND d = run.nextDialog(view);
    EXPECT_NE(view.content.find(run.data()), std::string::npos) << view.content;

    // "Open the data folder" opens the nearest existing folder and shows the dialog again.
    run.press(d, buttonOpenFolder);
    d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "Kalnora cannot start");
    EXPECT_EQ(lowerPath(waitForOpened(run)), lowerPath(nearestFolder(run.data())));

    // "Try again" starts the server again: the same failure, the same dialog.
    run.press(d, buttonRetry);
    d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "Kalnora cannot start");
    run.press(d, buttonClose);
    EXPECT_EQ(run.wait(60s), 0);
    EXPECT_TRUE(run.logged("end: code 0"));
}

// Tests named Polish run only in CTest's Polish run: Wine takes the interface
// language from the locale of the Linux environment that started it. There
// the interface must be Polish; such a test never skips.
void requirePolishInterface() {
    ASSERT_EQ(languageFor(GetUserDefaultUILanguage()), polish) << "the Polish run has no Polish interface";
}

TEST(StartFailure, PolishDialogsFollowTheInterfaceLanguage) {
    requirePolishInterface();
    launcherRun run({"--browser"}, {{"STANDIN_START_ERROR", "no-space"}});
    run.start();
    dialogView view;
    HWND d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "Kalnora nie może się uruchomić");
    EXPECT_EQ(view.content, "Na dysku z danymi (" + run.data() + ") brakuje miejsca. Zwolnij trochę miejsca i spróbuj ponownie.");
    ASSERT_EQ(view.links.size(), 3u);
    EXPECT_EQ(view.links[0].label, "Spróbuj ponownie");
    EXPECT_EQ(view.links[1].label, "Otwórz folder z danymi");
    EXPECT_EQ(view.links[2].label, "Zamknij");
    run.press(d, buttonClose);
    EXPECT_EQ(run.wait(60s), 0);
}

TEST(StartSequence, TakenPortsAreRetriedOnFreshOnes) {
    tempFolder state;
    launcherRun run({"--browser", "--smoke-test"},
                    {{"STANDIN_PORT_IN_USE_TIMES", "2"}, {"STANDIN_STATE_DIR", state.path()}});
    writeFile(run.file("window.json"), R"({"port": 0, "placement": {"left": 1}})");
    run.start();
    EXPECT_EQ(run.wait(60s), 0) << run.log();
    std::smatch m;
    std::string log = run.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(server ready on port (\d+) after)"))) << log;
    auto [window, err] = readJSONFile(run.file("window.json"));
    EXPECT_EQ(window.number("port"), std::stoll(m[1]));
    EXPECT_TRUE(window.values.contains("placement")) << "other keys stay";
    size_t refusals = 0;
    for (size_t at = 0; (at = log.find("server did not start: code 1, reason \"port-in-use\"", at)) != std::string::npos; ++at)
        ++refusals;
    EXPECT_EQ(refusals, 2u);
}

TEST(StartSequence, DataMovedByTheServerIsFollowedAndTheOldFolderEmptied) {
    launcherRun run({"--browser"});
    tempFolder target;
    std::string moved = target / "Moved";
    run.env()["STANDIN_MOVE_TO"] = moved;
    writeFile(run.data() + "\\my notes.txt", "mine");
    run.start();
    dialogView view;
    run.nextDialog(view);
    // The restart from the new folder opens the browser there again.
    EXPECT_TRUE(run.waitLogged("previous data folder emptied: 1 files")) << run.log();
    EXPECT_TRUE(run.logged("data moved from " + run.data() + " to " + moved)) << run.log();
    EXPECT_EQ(readFile(run.data() + "\\my notes.txt"), "mine");
    EXPECT_FALSE(exists(run.data() + "\\foundation.sqlite"));
    EXPECT_TRUE(exists(moved + "\\foundation.sqlite"));
    // The location file is saved right after that line (flushed to disk
    // first, which a busy disk can make slow); the limit catches a hang only.
    auto [location, err] = loadLocation(run.home());
    for (auto end = std::chrono::steady_clock::now() + 90s;
         location.values.contains("previous") && std::chrono::steady_clock::now() < end; Sleep(20))
        location = loadLocation(run.home()).value;
    EXPECT_EQ(location.text("dataDir"), moved) << run.log();
    EXPECT_FALSE(location.values.contains("previous")) << run.log();
    EXPECT_EQ(runLauncher({"--home", run.home(), "--quit"}, {}, 60s), 0);
    EXPECT_EQ(run.wait(60s), 0);
}

// Waits for a dialog of the run with that instruction (another of its dialogs
// may be open below it); null when none comes within the limit.
HWND dialogWithInstruction(launcherRun& run, const std::string& instruction, dialogView& view,
                           std::chrono::milliseconds limit = 90s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end; Sleep(50)) {
        HWND d = findDialog(1s, run.processId()); // never another test's dialog
        if (!d) continue;
        view = readDialog(d);
        if (view.instruction == instruction) return d;
    }
    ADD_FAILURE() << "no dialog \"" << instruction << "\"; log:\n" << run.log();
    return nullptr;
}

TEST(StartSequence, FailedStartFromTheNewFolderGoesBack) {
    launcherRun run({"--browser"});
    tempFolder target;
    std::string moved = target / "Moved";
    run.env()["STANDIN_MOVE_TO"] = moved;
    run.env()["STANDIN_FAIL_IN"] = moved;
    run.env()["STANDIN_FAIL_CODE"] = "data-in-use";
    run.start();
    dialogView view;
    run.nextDialog(view);
    EXPECT_EQ(view.instruction, "Kalnora is running in the web browser");
    // The browser-mode dialog stays open below the notice.
    HWND d = dialogWithInstruction(run, "The data stayed in the previous folder", view);
    ASSERT_EQ(view.instruction, "The data stayed in the previous folder");
    EXPECT_EQ(view.content, "Kalnora did not start from the new folder (" + moved +
                                "), so it keeps using the previous one. Your data is where it was.");
    EXPECT_EQ(ids(view), std::vector<int>{buttonClose});
    run.press(d, buttonClose);
    // Back on the previous folder; a quit while that server is still starting would leave it to end alone.
    EXPECT_TRUE(run.waitLogged("server ready on port", 2)) << run.log();
    auto [location, err] = loadLocation(run.home());
    EXPECT_EQ(location.text("dataDir"), run.data());
    EXPECT_FALSE(location.values.contains("previous"));
    EXPECT_TRUE(run.logged("start from the new folder failed (data-in-use); back to " + run.data())) << run.log();
    EXPECT_EQ(runLauncher({"--home", run.home(), "--quit"}, {}, 60s), 0);
    EXPECT_EQ(run.wait(60s), 0);
}

TEST(StartSequence, CrashWhileRunningOffersToStartAgain) {
    launcherRun run({"--browser"}, {{"STANDIN_EXIT_AFTER_MS", "300"}, {"STANDIN_EXIT_CODE", "crash"},
                                    {"STANDIN_LINES", "2"}});
    run.start();
    for (int round = 0; round < 2; ++round) {
        dialogView view;
        HWND d = dialogWithInstruction(run, "Kalnora stopped working", view);
        ASSERT_EQ(view.instruction, "Kalnora stopped working") << run.log();
        EXPECT_EQ(view.content, "The part of the program that saves the data stopped unexpectedly. The data saved "
                                "until now is safe.");
        ASSERT_EQ(view.links.size(), 2u);
        EXPECT_EQ(view.links[0].label, "Start again");
        EXPECT_EQ(ids(view), (std::vector<int>{buttonRestart, buttonClose}));
        EXPECT_EQ(defaultId(view), buttonRestart);
        EXPECT_NE(view.details.find("line 2"), std::string::npos) << view.details;
        run.press(d, round == 0 ? buttonRestart : buttonClose);
    }
    EXPECT_EQ(run.wait(60s), 0);
    EXPECT_TRUE(run.logged("server ended on its own: code 3221225477 ")) << run.log();
}

TEST(StartSequence, PolishCrashDialog) {
    requirePolishInterface();
    launcherRun run({"--browser"}, {{"STANDIN_EXIT_AFTER_MS", "300"}, {"STANDIN_EXIT_CODE", "crash"}});
    run.start();
    dialogView view;
    HWND d = dialogWithInstruction(run, "Kalnora przestało działać", view);
    ASSERT_EQ(view.instruction, "Kalnora przestało działać") << run.log();
    EXPECT_EQ(view.content, "Część programu, która zapisuje dane, zatrzymała się nieoczekiwanie. Dane zapisane do tej "
                            "chwili są bezpieczne.");
    ASSERT_EQ(view.links.size(), 2u);
    EXPECT_EQ(view.links[0].label, "Uruchom ponownie");
    EXPECT_EQ(view.links[1].label, "Zamknij");
    run.press(d, buttonClose);
    EXPECT_EQ(run.wait(60s), 0);
}

// Held by another program at the start, the location file cannot be read:
// the run takes the default folder, but the file, which may name the folder
// that really holds the budget, is not written over for it.
TEST(StartSequence, ALocationFileThatCouldNotBeReadIsLeftAsItWas) {
    tempFolder gate, elsewhere;
    launcherRun run({"--browser"}, {{"STANDIN_READY_GATE", gate / "ready"}});
    writeFile(elsewhere / "foundation.sqlite", "budget");
    const std::string saved = nlohmann::json{{"dataDir", elsewhere.path()}, {"ready", true}}.dump();
    writeFile(run.file("location.json"), saved);
    uniqueHandle held(CreateFileW(utf16(run.file("location.json")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held) << winError().message();
    run.start();
    ASSERT_TRUE(run.waitLogged("location file unreadable, the default folder is used: open " +
                               run.file("location.json") + ": " + systemMessage(ERROR_SHARING_VIOLATION) + "\n"))
        << run.log();
    held.reset(); // before the server is ready, so the file could be written
    writeFile(gate / "ready", "");
    dialogView view;
    HWND d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "Kalnora is running in the web browser");
    EXPECT_TRUE(run.logged("location file left as it was: it could not be read at the start")) << run.log();
    run.press(d, buttonQuit);
    EXPECT_EQ(run.wait(60s), 0);
    EXPECT_EQ(readFile(run.file("location.json")), saved);
}

TEST(DataMissing, StartWithAnEmptyBudget) {
    launcherRun run({"--browser"});
    writeFile(run.file("location.json"), nlohmann::json{{"dataDir", run.home() + "\\elsewhere"}, {"ready", true},
                                                        {"previous", "C:\\old"}}.dump());
    run.start();
    dialogView view;
    HWND d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "The data is not where it used to be");
    EXPECT_EQ(view.content, "Kalnora cannot find the budget in the folder " + run.home() +
                                "\\elsewhere. If it is an external drive, connect it and try again.");
    EXPECT_EQ(ids(view), (std::vector<int>{buttonRetry, buttonEmptyBudget, buttonClose}));
    EXPECT_EQ(defaultId(view), buttonRetry);
    run.press(d, buttonRetry); // still missing: the same dialog
    d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "The data is not where it used to be");
    run.press(d, buttonEmptyBudget);
    d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "Kalnora is running in the web browser");
    auto [location, err] = loadLocation(run.home());
    EXPECT_EQ(location.text("dataDir"), run.data());
    EXPECT_TRUE(location.flag("ready")) << "marked ready once the new budget started";
    EXPECT_FALSE(location.values.contains("previous"));
    EXPECT_TRUE(exists(run.data() + "\\foundation.sqlite"));
    run.press(d, buttonQuit);
    EXPECT_EQ(run.wait(60s), 0);
}

// The damaged-data dialog of a run whose server always reports damage.
HWND damagedDialog(launcherRun& run, dialogView& view) {
    HWND d = run.nextDialog(view);
    EXPECT_TRUE(view.content.starts_with("The budget file in the folder")) << view.content;
    return d;
}

TEST(Recovery, CopyFoundGoBackAndRestore) {
    launcherRun run({"--browser"}, {{"STANDIN_START_ERROR", "data-damaged"}, {"STANDIN_RECOVER_CHECK", "copy"},
                                    {"STANDIN_RECOVER_APPLY", "done"}});
    run.start();
    dialogView view;
    HWND d = damagedDialog(run, view);
    run.press(d, buttonRecover);
    d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "A working copy was found");
    EXPECT_TRUE(view.content.starts_with("The copy from 5 Mar 2025, ")) << view.content;
    EXPECT_NE(view.content.find(": 1,234 transactions. "), std::string::npos) << view.content;
    EXPECT_EQ(ids(view), (std::vector<int>{buttonRecover, buttonBack}));
    EXPECT_EQ(defaultId(view), buttonRecover);
    run.press(d, buttonBack); // back to the damaged-data dialog, without details
    d = damagedDialog(run, view);
    EXPECT_TRUE(view.expander.empty());
    run.press(d, buttonRecover);
    d = run.nextDialog(view);
    run.press(d, buttonRecover); // restore: the server is started again
    d = damagedDialog(run, view);
    EXPECT_NE(run.log().find(" recover apply \"kalnora-auto-20250305-130700-000.sqlite\": <nil> "), std::string::npos)
        << run.log();
    run.press(d, buttonClose);
    EXPECT_EQ(run.wait(60s), 0);
}

TEST(Recovery, NoCopyOffersAnEmptyBudget) {
    launcherRun run({"--browser"}, {{"STANDIN_START_ERROR", "data-damaged"}, {"STANDIN_RECOVER_CHECK", "null"},
                                    {"STANDIN_RECOVER_APPLY", "done"}});
    writeFile(run.data() + "\\foundation.sqlite", "damaged");
    writeFile(run.file("location.json"), nlohmann::json{{"dataDir", run.data()}, {"ready", true}}.dump());
    run.start();
    dialogView view;
    HWND d = damagedDialog(run, view);
    run.press(d, buttonRecover);
    d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "No automatic copy opens");
    EXPECT_EQ(ids(view), (std::vector<int>{buttonEmptyBudget, buttonBack}));
    EXPECT_EQ(defaultId(view), buttonBack);
    run.press(d, buttonEmptyBudget);
    d = damagedDialog(run, view);
    EXPECT_FALSE(loadLocation(run.home()).value.flag("ready")) << "an empty budget is expected";
    run.press(d, buttonClose);
    EXPECT_EQ(run.wait(60s), 0);
}

TEST(Recovery, FailingCheckShowsTheServersOutput) {
    launcherRun run({"--browser"}, {{"STANDIN_START_ERROR", "data-damaged"}, {"STANDIN_RECOVER_CHECK", "garbage"}});
    run.start();
    dialogView view;
    HWND d = damagedDialog(run, view);
    run.press(d, buttonRecover);
    d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "The copy could not be restored");
    EXPECT_EQ(view.content, "The budget file was left as it was. The details are below.");
    EXPECT_NE(view.details.find("kalnora:recover:not json"), std::string::npos) << view.details;
    EXPECT_EQ(ids(view), std::vector<int>{buttonBack});
    run.press(d, buttonBack);
    d = damagedDialog(run, view);
    ASSERT_TRUE(dismissDialog(d));
    EXPECT_EQ(run.wait(60s), 0);
}

TEST(FreshStart, RenamesTheOldDataAsideOrSaysWhyNot) {
    for (bool folderExists : {true, false}) {
        launcherRun run({"--browser"}, {{"STANDIN_START_ERROR", "data-older"}, {"STANDIN_LINES", "1"}});
        if (folderExists) writeFile(run.data() + "\\foundation.sqlite", "old");
        run.start();
        dialogView view;
        HWND d = run.nextDialog(view);
        ASSERT_EQ(view.links.size(), 3u);
        SYSTEMTIME now;
        GetLocalTime(&now);
        std::string aside = sprintf("data-old-version-%d-%s-%s", now.wYear, (now.wMonth < 10 ? "0" : "") + std::to_string(now.wMonth),
                                    (now.wDay < 10 ? "0" : "") + std::to_string(now.wDay));
        EXPECT_EQ(view.links[0].label, "Start over, keeping the old data beside it");
        EXPECT_NE(view.links[0].note.find("\"" + aside + "\""), std::string::npos) << view.links[0].note;
        run.press(d, buttonStartFresh);
        d = run.nextDialog(view);
        if (folderExists) {
            EXPECT_TRUE(view.content.starts_with("The data in the folder")) << "back to the start failure";
            EXPECT_EQ(readFile(run.home() + "\\" + aside + "\\foundation.sqlite"), "old");
            EXPECT_TRUE(run.logged("start fresh: the old data is in " + run.home() + "\\" + aside)) << run.log();
        } else {
            EXPECT_EQ(view.instruction, "Kalnora could not start over");
            EXPECT_TRUE(view.content.starts_with("The folder " + run.data() + " could not be renamed")) << view.content;
            EXPECT_FALSE(view.details.empty());
            run.press(d, buttonBack);
            d = run.nextDialog(view);
            EXPECT_NE(view.details.find("line 1"), std::string::npos) << "the details it had before";
        }
        run.press(d, buttonClose);
        EXPECT_EQ(run.wait(60s), 0);
    }
}

// The visible task dialogs of a process.
std::vector<HWND> dialogsOf(DWORD processId) {
    struct search {
        DWORD processId;
        std::vector<HWND> found;
    } state{processId, {}};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<search*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            wchar_t className[16]{};
            GetClassNameW(w, className, 16);
            if (owner == s->processId && IsWindowVisible(w) && std::wstring_view(className) == L"#32770")
                s->found.push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&state));
    return state.found;
}

// How many servers a run started: each writes its arguments to server.log first.
size_t serversStarted(const launcherRun& run) {
    std::string log = readFile(run.home() + "\\logs\\server.log");
    size_t count = 0;
    for (size_t at = 0; (at = log.find("args: [", at)) != std::string::npos; ++at) ++count;
    return count;
}

// One flow's dialog, open when a --quit arrives: nothing its answer would start may start.
struct openDialogCase {
    const char* name;
    std::vector<std::string> args;
    environment env;
    std::string instruction;
    size_t servers; // started before the quit
    bool dataMissing = false;
};

void quitWhileDialogOpen(const openDialogCase& c) {
    SCOPED_TRACE(c.name);
    // A placement the user saved in an earlier run.
    const std::string window = R"({"placement": {"bottom": 700, "left": 100, "maximized": false, "right": 900, "top": 100}})";
    launcherRun run(c.args, c.env);
    writeFile(run.file("window.json"), window);
    if (c.dataMissing)
        writeFile(run.file("location.json"), nlohmann::json{{"dataDir", run.home() + "\\gone"}, {"ready", true}}.dump());
    run.start();
    dialogView view;
    ASSERT_TRUE(dialogWithInstruction(run, c.instruction, view));
    EXPECT_EQ(runLauncher({"--home", run.home(), "--quit"}, {}, 90s), 0);
    EXPECT_EQ(run.wait(60s), 0);
    // Anything the dialog's answer started would have had time to show by now.
    Sleep(3000);
    EXPECT_EQ(serversStarted(run), c.servers) << readFile(run.home() + "\\logs\\server.log");
    // A start opens server.log before anything else.
    if (c.servers == 0) {
        EXPECT_FALSE(exists(run.home() + "\\logs\\server.log")) << "a start began";
    }
    // Only the browser mode that ran before the crash opened the browser.
    EXPECT_EQ(run.opened().size(), std::string(c.name) == "crash in browser mode" ? 1u : 0u);
    EXPECT_EQ(readJSONFile(run.file("window.json")).value.values["placement"], nlohmann::json::parse(window)["placement"])
        << "a window never shown saves no placement";
    EXPECT_TRUE(run.logged("end: code 0")) << run.log();
}

TEST(Closing, QuitWhileADialogIsOpenStartsNothing) {
    const openDialogCase cases[] = {
        {"start failure", {"--browser"}, {{"STANDIN_START_ERROR", "data-in-use"}}, "Kalnora cannot start", 1},
        {"data missing", {"--browser"}, {}, "The data is not where it used to be", 0, true},
        {"crash in browser mode", {"--browser"}, {{"STANDIN_EXIT_AFTER_MS", "300"}, {"STANDIN_EXIT_CODE", "1"}},
         "Kalnora stopped working", 1},
    };
    for (const auto& c : cases) quitWhileDialogOpen(c);
}

// Runs where no WebView2 runtime is installed.
TEST(MissingWebView, QuitWhileItsDialogIsOpenStartsNothing) {
    quitWhileDialogOpen({"missing web view", {}, {}, "Microsoft Edge WebView2 is missing", 0});
}

TEST(Closing, RecoveryRunEndsWithTheLauncher) {
    tempFolder scratch;
    std::string mark = scratch / "recovery-lived.txt";
    std::string echo = scratch / "recovery-output.txt";
    launcherRun run({"--browser"}, {{"STANDIN_START_ERROR", "data-damaged"}, {"STANDIN_RECOVER_CHECK", "null"},
                                    {"STANDIN_RECOVER_SLEEP_MS", "8000"}, {"STANDIN_RECOVER_MARK", mark},
                                    {"STANDIN_RECOVER_ECHO", echo}});
    run.start();
    dialogView view;
    HWND d = dialogWithInstruction(run, "Kalnora cannot start", view);
    ASSERT_TRUE(d);
    run.press(d, buttonRecover); // the check runs, and sleeps 8 s before it answers
    // The check's own first line: the recovery run is up, on the data folder.
    const std::string started = "recover check: data folder " + run.data() + "\n";
    for (int i = 0; i < 3000 && readFile(echo) != started; ++i) Sleep(20);
    ASSERT_EQ(readFile(echo), started) << run.log();
    EXPECT_EQ(runLauncher({"--home", run.home(), "--quit"}, {}, 90s), 0);
    EXPECT_EQ(run.wait(60s), 0);
    Sleep(12000); // past the end of the check's sleep, had it lived on
    EXPECT_FALSE(exists(mark)) << "the recovery run outlived the launcher";
    EXPECT_EQ(readFile(echo), started) << "it wrote nothing more";
}

// What the process's dialogs say, for a failure's message.
std::string shownDialogs(DWORD processId) {
    std::string text;
    for (HWND d : dialogsOf(processId)) {
        dialogView view = readDialog(d);
        text += "dialog: " + view.instruction + "\n" + view.content + "\n" + view.details + "\n";
    }
    return text;
}

TEST(BrowserMode, LaterReadyServerUpdatesTheOneDialog) {
    launcherRun run({"--browser"});
    tempFolder target;
    std::string moved = target / "Moved";
    run.env()["STANDIN_MOVE_TO"] = moved;
    run.start();
    dialogView view;
    ASSERT_TRUE(dialogWithInstruction(run, "Kalnora is running in the web browser", view));
    // The server moves the data and ends; the launcher starts it again from the new folder.
    ASSERT_TRUE(run.waitLogged("server ready on port", 2)) << run.log() << shownDialogs(run.processId());
    std::string second = waitForOpened(run, 2);
    EXPECT_TRUE(std::regex_match(second, std::regex(R"(http://127\.0\.0\.1:\d+/app)"))) << second;
    Sleep(2000); // a second dialog would have come by now
    std::vector<HWND> shown = dialogsOf(run.processId());
    ASSERT_EQ(shown.size(), 1u) << "one running-in-the-browser dialog at a time";
    EXPECT_EQ(run.opened().size(), 2u) << "the browser opened once per ready server";
    // It offers the newer server's address.
    run.press(shown[0], buttonBrowserAgain);
    EXPECT_EQ(waitForOpened(run, 3), second);
    HWND d = run.nextDialog(view);
    EXPECT_EQ(view.instruction, "Kalnora is running in the web browser");
    run.press(d, buttonQuit); // ends the launcher
    EXPECT_EQ(run.wait(60s), 0);
    EXPECT_TRUE(run.logged("end: code 0")) << run.log();
}

TEST(StartSequence, RetriesAskForAFreshPort) {
    tempFolder state;
    std::string ports = state / "ports.txt";
    launcherRun run({"--browser", "--smoke-test"});
    // The saved port is refused, and so is the first retry (whatever its port):
    // a launcher that asked for the refused port again would never start.
    const long long saved = 47391;
    writeFile(run.file("window.json"), "{\"port\": " + std::to_string(saved) + "}");
    run.env()["STANDIN_REFUSE_PORTS"] = std::to_string(saved);
    run.env()["STANDIN_PORT_IN_USE_TIMES"] = "1";
    run.env()["STANDIN_STATE_DIR"] = state.path();
    run.env()["STANDIN_PORTS_FILE"] = ports;
    run.start();
    EXPECT_EQ(run.wait(90s), 0) << run.log();
    std::vector<long long> asked;
    std::istringstream lines(readFile(ports));
    for (std::string line; std::getline(lines, line);) asked.push_back(std::stoll(line));
    ASSERT_EQ(asked.size(), 3u) << readFile(ports);
    EXPECT_EQ(asked[0], saved);
    EXPECT_GT(asked[1], 0);
    EXPECT_GT(asked[2], 0);
    EXPECT_NE(asked[1], saved);
    EXPECT_NE(asked[2], saved);
    auto [window, err] = readJSONFile(run.file("window.json"));
    EXPECT_EQ(window.number("port"), asked[2]);
}

TEST(Smoke, BrowserRunPassesAndReports) {
    launcherRun run({"--smoke-test", "--browser", "--smoke-hold", "0"});
    run.start();
    EXPECT_EQ(run.wait(90s), 0) << run.log();
    std::string report = readFile(run.home() + "\\logs\\smoke.json");
    EXPECT_TRUE(std::regex_match(report, std::regex(R"(\{
  "serverReady": true,
  "pageReady": true,
  "title": "",
  "path": "/app",
  "lang": "",
  "pageScale": 0,
  "windowScale": 0,
  "graceful": true,
  "milliseconds": \d+
\})"))) << report;
    EXPECT_TRUE(run.logged("smoke test"));
    EXPECT_TRUE(run.logged("end: code 0"));
}

TEST(Smoke, FailuresEndTheRunWithCode1) {
    struct testCase {
        std::vector<std::string> args;
        environment env;
        std::string failure;
    } const cases[] = {
        {{"--smoke-test", "--browser"}, {{"STANDIN_START_ERROR", "data-damaged"}}, "the server did not start: data-damaged "},
        {{"--smoke-test"}, {}, "WebView2 is not installed"},
    };
    for (const auto& c : cases) {
        launcherRun run(c.args, c.env);
        run.start();
        EXPECT_EQ(run.wait(90s), 1) << run.log();
        auto report = nlohmann::json::parse(readFile(run.home() + "\\logs\\smoke.json"), nullptr, false);
        ASSERT_TRUE(report.is_object());
        EXPECT_TRUE(report.value("failure", "").starts_with(c.failure)) << report.dump();
        EXPECT_FALSE(report.value("serverReady", true));
        EXPECT_FALSE(report.value("pageReady", true));
        EXPECT_NE(run.log().find(" smoke: " + c.failure), std::string::npos) << run.log();
        EXPECT_TRUE(run.logged("end: code 1"));
    }
}

// A launcher that is closing (here it waits 15 s for a server that ignores the
// end of its input) answers a second start's activate message with "closing"
// and brings nothing forward; the second start waits for its lock and then
// starts normally.
TEST(Start, ASecondStartWaitsForARunningCopyThatIsClosing) {
    launcherRun run({"--browser"}, {{"STANDIN_IGNORE_STDIN", "1"}});
    run.start();
    dialogView view;
    HWND d = dialogWithInstruction(run, "Kalnora is running in the web browser", view);
    ASSERT_TRUE(d);
    HWND window = run.window();
    ASSERT_NE(window, nullptr);
    ASSERT_FALSE(waitForOpened(run).empty());
    size_t opened = run.opened().size();
    run.press(d, buttonQuit); // closing begins
    EXPECT_EQ(sendRegisteredMessage(window, activateMessageName, 10s), answerClosing) << run.log();
    EXPECT_EQ(runLauncher({"--home", run.home(), "--smoke-test", "--browser", "--smoke-hold", "0"}, {}, 120s), 0)
        << run.log();
    EXPECT_EQ(run.wait(0s), 0) << "the first copy had ended when the second one started";
    EXPECT_EQ(run.opened().size(), opened) << "the closing copy opened nothing for the second start";
    std::string log = run.log();
    EXPECT_EQ(log.find("second start: "), std::string::npos) << log;
    size_t firstEnd = log.find(" end: code 0\n");
    ASSERT_NE(firstEnd, std::string::npos) << log;
    EXPECT_LT(log.find(" server stopped: graceful=false "), firstEnd) << log;
    size_t secondStart = log.find(" start: version ", firstEnd);
    ASSERT_NE(secondStart, std::string::npos) << "the second start ran after the first copy's end:\n" << log;
    EXPECT_GT(log.rfind(" end: code 0\n"), secondStart) << log;
}

} // namespace
} // namespace kalnora::testing
