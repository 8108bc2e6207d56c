// The folder picker: the real common file dialog, found, read and answered
// by the dialog driver as a person would.
#include "app.h"
#include "dialog_driver.h"
#include "dialogs.h"
#include "files.h"
#include "paths.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

namespace kalnora {
namespace {

using namespace std::chrono_literals;

// Work that shows folder dialogs, run on a thread of its own that is a
// single-threaded apartment, as the UI thread is.
class pickerThread {
public:
    explicit pickerThread(std::function<void()> work) {
        // Wine connects a process to its desktop on the first window call; two
        // threads doing that at once can deadlock in its loader.
        GetDesktopWindow();
        done_ = std::async(std::launch::async, [work = std::move(work)] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
            work();
            CoUninitialize();
        });
    }
    ~pickerThread() {
        // A test that failed half-way must not leave a dialog waiting.
        // Any dialog of this process goes, a message box the file dialog raised included.
        while (done_.valid() && done_.wait_for(0s) != std::future_status::ready) {
            EnumWindows(
                [](HWND w, LPARAM) -> BOOL {
                    DWORD owner = 0;
                    GetWindowThreadProcessId(w, &owner);
                    wchar_t name[16] = {};
                    GetClassNameW(w, name, 16);
                    if (owner == GetCurrentProcessId() && std::wstring(name) == L"#32770")
                        PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
                    return TRUE;
                },
                0);
            done_.wait_for(1s);
        }
    }
    // The next folder dialog of this process with the title.
    HWND dialog(std::string_view title) const { return testing::findFileDialog(90s, GetCurrentProcessId(), title); }
    // True once the work has ended (within 90 s).
    bool finished() { return done_.wait_for(90s) == std::future_status::ready; }

private:
    std::future<void> done_;
};

bool samePath(const std::string& a, const std::string& b) { return lowerPath(cleanPath(a)) == lowerPath(cleanPath(b)); }

TEST(PickFolder, AnswersWithTheChosenFolder) {
    testing::tempFolder root;
    std::string chosen = root / "Budżet 2026";
    testing::makeFolder(chosen);
    result<pickedFolder> picked;
    pickerThread thread([&] { picked = pickFolder(nullptr, root.path(), "picker test"); });
    HWND d = thread.dialog("picker test");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(testing::dialogTitle(d), "picker test");
    ASSERT_TRUE(testing::chooseFolder(d, chosen));
    ASSERT_TRUE(thread.finished());
    EXPECT_FALSE(picked.err) << picked.err.message();
    EXPECT_TRUE(picked.value.chosen);
    EXPECT_TRUE(samePath(picked.value.path, chosen)) << picked.value.path;
}

TEST(PickFolder, OpensInTheStartFolder) {
    // A name typed without a folder is taken inside the folder the dialog opened in.
    testing::tempFolder root;
    testing::makeFolder(root / "start\\inner");
    result<pickedFolder> picked;
    pickerThread thread([&] { picked = pickFolder(nullptr, root / "start", "picker test"); });
    HWND d = thread.dialog("picker test");
    ASSERT_NE(d, nullptr);
    Sleep(500); // a name without a folder needs the dialog to have reached its start folder
    ASSERT_TRUE(testing::chooseFolder(d, "inner"));
    ASSERT_TRUE(thread.finished());
    EXPECT_FALSE(picked.err) << picked.err.message();
    EXPECT_TRUE(samePath(picked.value.path, root / "start\\inner")) << picked.value.path;
}

TEST(PickFolder, CancelIsNoError) {
    testing::tempFolder root;
    result<pickedFolder> picked{{"not touched", true}, {}};
    pickerThread thread([&] { picked = pickFolder(nullptr, root.path(), "picker test"); });
    HWND d = thread.dialog("picker test");
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(testing::cancelFileDialog(d));
    ASSERT_TRUE(thread.finished());
    EXPECT_FALSE(picked.err) << picked.err.message();
    EXPECT_FALSE(picked.value.chosen);
    EXPECT_EQ(picked.value.path, "");
}

// A start that is no folder: one that does not exist, a malformed path, or a file.
TEST(PickFolder, AStartFolderThatDoesNotExistIsIgnored) {
    testing::tempFolder root;
    testing::makeFolder(root / "real");
    testing::writeFile(root / "budget.sqlite", "a file, not a folder");
    const std::string starts[] = {root / "missing\\deeper", "C:\\bad<>|name", "Q:\\no drive",
                                  std::string("C:\\a\0b", 6), root / "budget.sqlite"};
    for (const std::string& start : starts) {
        SCOPED_TRACE(start);
        result<pickedFolder> picked;
        pickerThread thread([&] { picked = pickFolder(nullptr, start, "picker test"); });
        HWND d = thread.dialog("picker test");
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(testing::chooseFolder(d, root / "real"));
        ASSERT_TRUE(thread.finished());
        EXPECT_FALSE(picked.err) << picked.err.message();
        EXPECT_TRUE(samePath(picked.value.path, root / "real")) << picked.value.path;
    }
}

TEST(AnswerPickFolder, TitleFollowsThePurposeAndCancelAnswersNull) {
    struct {
        lang language;
        std::string purpose;
        std::string title;
    } cases[] = {
        {english, "secondCopy", "Choose a folder for Kalnora's second copy"},
        {english, "SecondCopy", "Choose a folder for Kalnora's data"},
        {english, "secondcopy", "Choose a folder for Kalnora's data"},
        {english, "", "Choose a folder for Kalnora's data"},
        {english, "data", "Choose a folder for Kalnora's data"},
        {polish, "secondCopy", "Wybierz folder na drugą kopię Kalnora"},
        {polish, "", "Wybierz folder na dane Kalnora"},
    };
    testing::tempFolder root;
    long long id = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + " for " + c.purpose);
        app a(options{}, c.language, "picker", logger(), root.path());
        std::vector<std::string> replies;
        ++id;
        pickerThread thread([&] {
            a.answerPickFolder(nullptr, [&](const std::string& text) { replies.push_back(text); }, id, root.path(),
                               c.purpose);
        });
        HWND d = thread.dialog(c.title);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(testing::cancelFileDialog(d));
        ASSERT_TRUE(thread.finished());
        EXPECT_EQ(replies, (std::vector<std::string>{R"({"type":"host-reply","id":)" + std::to_string(id) +
                                                     R"(,"value":null})"}));
    }
}

TEST(AnswerPickFolder, AFailedDialogIsLoggedAndAnsweredWithNull) {
    testing::tempFolder root;
    std::string logPath = root / "launcher.log";
    std::vector<std::string> replies;
    // A thread without COM cannot create the dialog.
    std::thread([&] {
        app a(options{}, english, "picker", logger(rotatingLog(logPath)), root.path());
        a.answerPickFolder(nullptr, [&](const std::string& text) { replies.push_back(text); }, 3, root.path(), "");
    }).join();
    EXPECT_EQ(replies, (std::vector<std::string>{R"({"type":"host-reply","id":3,"value":null})"}));
    std::string line = " folder picker: " + systemMessage(static_cast<unsigned long>(CO_E_NOTINITIALIZED)) + "\n";
    EXPECT_NE(testing::readFile(logPath).find(line), std::string::npos) << testing::readFile(logPath);
}

TEST(AnswerPickFolder, TwoPickersInTurnAnswerTheirOwnCalls) {
    testing::tempFolder root;
    std::string first = root / "first", second = root / "second copy";
    testing::makeFolder(first);
    testing::makeFolder(second);
    app a(options{}, english, "picker", logger(), root.path());
    std::vector<std::string> replies;
    std::atomic<HWND> asker = nullptr;
    pickerThread thread([&] {
        // The window that asks owns the dialog.
        HWND w = CreateWindowExW(0, L"Static", L"asker", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                                 nullptr, nullptr, nullptr);
        asker = w;
        auto reply = [&](const std::string& text) { replies.push_back(text); };
        a.answerPickFolder(w, reply, 7, root.path(), "");
        a.answerPickFolder(w, reply, 8, root.path(), "secondCopy");
        DestroyWindow(w);
    });
    HWND d = thread.dialog("Choose a folder for Kalnora's data");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(GetWindow(d, GW_OWNER), asker.load());
    EXPECT_FALSE(IsWindowEnabled(asker));
    ASSERT_TRUE(testing::chooseFolder(d, first));
    d = thread.dialog("Choose a folder for Kalnora's second copy");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(GetWindow(d, GW_OWNER), asker.load());
    ASSERT_TRUE(testing::chooseFolder(d, second));
    ASSERT_TRUE(thread.finished());

    ASSERT_EQ(replies.size(), 2u);
    for (auto [text, id, folder] : {std::tuple{replies[0], 7, first}, std::tuple{replies[1], 8, second}}) {
        nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
        EXPECT_EQ(reply["type"], "host-reply") << text;
        EXPECT_EQ(reply["id"], id) << text;
        ASSERT_TRUE(reply["value"].is_string()) << text;
        EXPECT_TRUE(samePath(reply["value"].get<std::string>(), folder)) << text;
    }
}

} // namespace
} // namespace kalnora
