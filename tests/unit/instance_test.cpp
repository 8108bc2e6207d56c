/*
 * Tests the rule of one running copy per key, held by a named mutex, and the messages a later
 * start exchanges with the running copy's window. Two fakes play the running copy under a fresh
 * key: heldInstance owns the mutex on one thread, and answeringWindow answers activate and quit
 * requests on another. Tests combine or omit them, then make a start through acquireOnThread,
 * because mutex ownership belongs to a thread. Waiting for a process to end needs a real second
 * process, so one test launches this program again and finds its window by the shared key.
 */
#include "format.h"
#include "instance.h"
#include "window_class.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace kalnora {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

const std::string notAnswered = "the running Kalnora did not answer";

// A key that no other test, nor another run of this suite, uses at the same time.
std::string uniqueKey() {
    static std::atomic<int> counter;
    // The process id keeps parallel runs apart and the counter keeps tests in one run apart:
    // process 4120 gets test-4120-1, then test-4120-2.
    return sprintf("test-%d-%d", GetCurrentProcessId(), ++counter);
}

// The cast drops fractions, so 299.9 ms counts as 299 and a lower bound of 300 ms is never met
// early by rounding.
milliseconds since(steady::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady::now() - start);
}

// A stand-in for a running copy's window: a window of the key's class on its
// own thread that answers the two registered messages with fixed answers.
class answeringWindow {
public:
    // Returns only after the window's thread has reported its handle, so a test can look the
    // window up at once. The future for closing is taken before the thread starts, since the
    // thread fulfils that promise.
    answeringWindow(std::string key, LRESULT activateAnswer, LRESULT quitAnswer, bool closeOnQuit = false)
        : key_(std::move(key)), activateAnswer_(activateAnswer), quitAnswer_(quitAnswer), closeOnQuit_(closeOnQuit) {
        std::promise<HWND> created;
        auto window = created.get_future();
        closed_ = closedPromise_.get_future();
        thread_ = std::thread([this, created = std::move(created)]() mutable { run(created); });
        window_ = window.get();
    }
    ~answeringWindow() { close(); }

    HWND get() const { return window_; }
    int activations() const { return activations_; }
    int quits() const { return quits_; }

    // Only the thread that made a window can destroy it, so this posts WM_CLOSE and joins. Default
    // handling destroys the window, WM_DESTROY posts the quit message and the loop ends. A
    // repeated call, such as the destructor's after an explicit close, finds nothing to join and
    // returns.
    void close() {
        if (!thread_.joinable()) return;
        PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }
    // True once the window has closed by itself (after a Quit request).
    bool waitClosed(milliseconds limit) { return closed_.wait_for(limit) == std::future_status::ready; }

private:
    void run(std::promise<HWND>& created) {
        std::wstring className = utf16(windowClassName(key_));
        HINSTANCE module = GetModuleHandleW(nullptr);
        testing::registerWindowClass(className.c_str(), procedure);
        // Passing this object as the creation parameter lets the procedure find it from
        // WM_NCCREATE on. The window is never made visible.
        HWND window = CreateWindowExW(0, className.c_str(), L"", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                      nullptr, module, this);
        // A null handle after a failed creation is reported too, and the loop below is then
        // skipped, so the constructor gets its reply either way.
        created.set_value(window);
        MSG message;
        while (window && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
        // A class can be unregistered only once its windows are gone, which holds here because the
        // loop ends after WM_DESTROY.
        UnregisterClassW(className.c_str(), module);
        closedPromise_.set_value();
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        // Null for messages that arrive before WM_NCCREATE has stored the pointer, hence the
        // checks on self below.
        auto* self = reinterpret_cast<answeringWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && message == self->activateMsg_) {
            ++self->activations_;
            return self->activateAnswer_;
        }
        if (self && message == self->quitMsg_) {
            ++self->quits_;
            // Posted rather than closed on the spot, so the asker receives the quit answer before
            // the window goes away.
            if (self->closeOnQuit_) PostMessageW(window, WM_CLOSE, 0, 0);
            return self->quitAnswer_;
        }
        if (message == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcW(window, message, wParam, lParam);
    }

    std::string key_;
    LRESULT activateAnswer_, quitAnswer_;
    bool closeOnQuit_;
    // Windows gives every program in the session the same number for the same message name. The
    // number is known only at run time, so the procedure compares with if instead of a switch.
    UINT activateMsg_ = registerWindowMessage(activateMessageName);
    UINT quitMsg_ = registerWindowMessage(quitMessageName);
    // Counted on the window's thread and read on the test's thread, hence atomic.
    std::atomic<int> activations_{0}, quits_{0};
    std::promise<void> closedPromise_;
    std::future<void> closed_;
    HWND window_ = nullptr;
    std::thread thread_;
};

// A running copy's hold on the mutex: acquireInstance on a thread of its own
// (a mutex belongs to the thread that took it), kept until `release`,
// `abandon` or, when given, the hold time has passed.
class heldInstance {
public:
    // Waits until the thread has tried to take the mutex, so whatever a test does next meets a
    // settled owner. A test that relies on the hold checks owned().
    explicit heldInstance(const std::string& key, milliseconds holdFor = 60s) {
        std::promise<bool> ownedPromise;
        auto owned = ownedPromise.get_future();
        auto letGo = letGo_.get_future();
        thread_ = std::thread([this, key, holdFor, ownedPromise = std::move(ownedPromise), letGo = std::move(letGo)]() mutable {
            acquiredInstance got = acquireInstance(key, 0ms);
            ownedPromise.set_value(got.owned);
            // A timeout or a false value leads to a normal release when the lock goes out of scope
            // on this thread. With a hold of 2 s and no call to end, the wait times out and the
            // mutex is let go after about 2 s.
            bool abandon = letGo.wait_for(holdFor) == std::future_status::ready && letGo.get();
            // Ending this thread with the mutex still owned abandons it.
            if (abandon) leaked_ = std::move(got.lock);
        });
        owned_ = owned.get();
    }
    ~heldInstance() { end(false); }

    bool owned() const { return owned_; }
    void release() { end(false); }
    void abandon() { end(true); }

private:
    // The promise can be set only once, so the joinable check is what lets the destructor follow
    // release or abandon. After the hold time has run out the thread is finished but still
    // joinable, and setting the value does no harm.
    void end(bool abandon) {
        if (!thread_.joinable()) return;
        letGo_.set_value(abandon);
        thread_.join();
    }

    std::promise<bool> letGo_;
    std::thread thread_;
    // Keeps the abandoned mutex's handle open after its thread has ended. Were the last handle
    // closed, the named mutex would vanish and the next start would create a fresh one instead of
    // finding an abandoned one.
    instanceLock leaked_;
    bool owned_ = false;
};

// What one start's acquireInstance gave, run on its own thread and released there.
struct attempt {
    bool owned = false;
    bool hasLock = false;
    std::string err;
    milliseconds took{};
};

// A thread that already owns a mutex gets it again without waiting, so a start tried on the
// owner's own thread would always succeed. The fresh thread avoids that, and the join makes the
// captured references valid throughout.
attempt acquireOnThread(const std::string& key, milliseconds limit) {
    attempt a;
    std::thread([&] {
        auto start = steady::now();
        acquiredInstance got = acquireInstance(key, limit);
        a = {got.owned, static_cast<bool>(got.lock), got.err ? got.err.message() : "", since(start)};
    }).join();
    return a;
}

TEST(Instance, FirstStartOwnsTheNamedMutexUntilItReleases) {
    std::string key = uniqueKey();
    std::thread([&] {
        acquiredInstance got = acquireInstance(key, 0ms);
        EXPECT_TRUE(got.owned);
        EXPECT_FALSE(got.err) << got.err.message();
        // Installers and other programs find the one-copy mutex by this name.
        uniqueHandle byName(OpenMutexW(SYNCHRONIZE, FALSE, utf16("Local\\Kalnora." + key).c_str()));
        EXPECT_TRUE(byName);
        EXPECT_EQ(acquireOnThread(key, 0ms).err, notAnswered) << "held by this thread";
        // The second call checks that releasing a lock already released is harmless.
        got.lock.release();
        got.lock.release();
        EXPECT_FALSE(got.lock);
        // Still alive, so the next start owns the mutex only because it was released.
        attempt next = acquireOnThread(key, 0ms);
        EXPECT_TRUE(next.owned);
        EXPECT_EQ(next.err, "");
    }).join();
}

TEST(Instance, SecondStartLeavesItToTheRunningWindow) {
    std::string key = uniqueKey();
    heldInstance running(key);
    ASSERT_TRUE(running.owned());
    answeringWindow window(key, answerActivated, answerClosing);
    EXPECT_EQ(findInstanceWindow(key), window.get());

    attempt second = acquireOnThread(key, 90s);
    EXPECT_FALSE(second.owned);
    EXPECT_EQ(second.err, "");
    EXPECT_TRUE(second.hasLock);
    EXPECT_LT(second.took, 60s) << "the answer ends the wait, not the time limit";
    EXPECT_EQ(window.activations(), 1);

    // The second start released its unowned lock; the running copy still holds the mutex.
    window.close();
    EXPECT_EQ(acquireOnThread(key, 0ms).err, notAnswered);
}

TEST(Instance, SecondStartTakesOverOnceAClosingCopyLetsGo) {
    std::string key = uniqueKey();
    // Taken before the hold begins. The second start's own time could fall just short of 2 s, for
    // example 1.95 s if it began 50 ms into the hold.
    auto began = std::chrono::steady_clock::now();
    heldInstance closing(key, 2s);
    answeringWindow window(key, answerClosing, answerClosing);

    attempt second = acquireOnThread(key, 90s);
    EXPECT_TRUE(second.owned);
    EXPECT_EQ(second.err, "");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2s) << "not before the closing copy let go";
    EXPECT_LT(second.took, 60s) << "taken when the copy let go, not at the time limit";
    EXPECT_GE(window.activations(), 2) << "asked again on every pass";
}

TEST(Instance, SecondStartGivesUpWhenTheRunningCopyNeitherAnswersNorLetsGo) {
    struct testCase {
        const char* name;
        std::optional<LRESULT> answer; // no window at all when empty
    };
    const testCase cases[] = {
        {"still starting, no window", std::nullopt},
        {"window gives no answer", answerNone},
        {"window keeps closing", answerClosing},
    };
    const milliseconds limit = 600ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string key = uniqueKey();
        heldInstance running(key);
        // Built in place by emplace, because the window's thread and procedure keep a pointer to
        // the object and it must not move.
        std::optional<answeringWindow> window;
        if (c.answer) window.emplace(key, *c.answer, answerClosing);

        attempt second = acquireOnThread(key, limit);
        EXPECT_FALSE(second.owned);
        EXPECT_EQ(second.err, notAnswered);
        EXPECT_GE(second.took, limit);
        EXPECT_LT(second.took, limit + 30s) << "it gives up at its deadline (a generous bound: only a hang fails it)";
    }
}

TEST(Instance, MutexLeftByACrashedCopyIsTaken) {
    std::string key = uniqueKey();
    heldInstance crashed(key);
    ASSERT_TRUE(crashed.owned());
    crashed.abandon();

    attempt next = acquireOnThread(key, 0ms);
    EXPECT_TRUE(next.owned);
    EXPECT_EQ(next.err, "");
}

TEST(Instance, CopiesOfDifferentHomesDoNotSeeEachOther) {
    std::string keyA = uniqueKey(), keyB = uniqueKey();
    heldInstance runningA(keyA);
    answeringWindow windowA(keyA, answerActivated, answerClosing);

    EXPECT_EQ(findInstanceWindow(keyB), nullptr);
    attempt startB = acquireOnThread(keyB, 0ms);
    EXPECT_TRUE(startB.owned);
    EXPECT_EQ(startB.err, "");
    // B's start succeeded without sending A's window anything.
    EXPECT_EQ(windowA.activations(), 0);
}

TEST(Instance, AskReturnsTheWindowsAnswerAndZeroWhenItIsGone) {
    std::string key = uniqueKey();
    answeringWindow window(key, answerActivated, answerClosing);
    HWND handle = window.get();
    EXPECT_EQ(windowProcess(handle), GetCurrentProcessId());
    EXPECT_EQ(askInstance(handle, activateMessageName), answerActivated);
    EXPECT_EQ(askInstance(handle, quitMessageName), answerClosing);
    EXPECT_EQ(window.activations(), 1);
    EXPECT_EQ(window.quits(), 1);

    window.close();
    EXPECT_EQ(findInstanceWindow(key), nullptr);
    EXPECT_EQ(windowProcess(handle), 0u);
    EXPECT_EQ(askInstance(handle, activateMessageName), answerNone);
}

TEST(Instance, QuitWithNoRunningCopySucceedsAtOnce) {
    auto start = steady::now();
    EXPECT_TRUE(quitInstance(uniqueKey(), 10s));
    // Process id 0 counts as already ended.
    EXPECT_TRUE(waitProcessEnd(0, 10s));
    EXPECT_LT(since(start), 1s);
}

TEST(Instance, QuitFailsWhenTheCopyOutlivesTheLimit) {
    // The window belongs to this very process, which does not end.
    std::string key = uniqueKey();
    answeringWindow window(key, answerActivated, answerClosing);
    auto start = steady::now();
    // The window answers that it is closing but stays, so the answer alone must not count as
    // success.
    EXPECT_FALSE(quitInstance(key, 300ms));
    EXPECT_GE(since(start), 300ms);
    EXPECT_EQ(window.quits(), 1);
}

// This test program started again as a running copy of a key: see
// InstanceChild.DISABLED_AnswersUntilAskedToQuit.
constexpr std::string_view childKeyFlag = "--instance-key=";

struct childProcess {
    uniqueHandle process;
    DWORD id = 0;
    // Stops a child left running when a test fails half-way; one that has already ended is left
    // alone.
    ~childProcess() {
        if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) TerminateProcess(process.get(), 1);
    }
};

std::string childKey() {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string key;
    for (int i = 1; i < count; ++i) {
        std::string arg = utf8(args[i]);
        if (arg.starts_with(childKeyFlag)) key = arg.substr(childKeyFlag.size());
    }
    LocalFree(args);
    return key;
}

// Returns nothing because ASSERT macros need a void function; the result goes into child, and the
// caller checks for a fatal failure itself.
void startChild(const std::string& key, childProcess& child) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring command = utf16(sprintf("\"%s\" --gtest_filter=InstanceChild.* --gtest_also_run_disabled_tests %s%s",
                                         utf8(self), childKeyFlag, key));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets the string's own modifiable
    // buffer.
    ASSERT_TRUE(CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                               &startup, &info))
        << winError().message();
    uniqueHandle thread(info.hThread);
    child.process = uniqueHandle(info.hProcess);
    child.id = info.dwProcessId;
}

TEST(Instance, QuitAsksTheRunningCopyAndWaitsForItsProcessToEnd) {
    std::string key = uniqueKey();
    childProcess child;
    ASSERT_NO_FATAL_FAILURE(startChild(key, child));
    HWND window = nullptr;
    for (auto start = steady::now(); !window && since(start) < 15s; Sleep(20)) {
        // A child that dies at startup fails the test at once rather than after 15 s of polling.
        ASSERT_EQ(WaitForSingleObject(child.process.get(), 0), WAIT_TIMEOUT) << "the copy ended early";
        window = findInstanceWindow(key);
    }
    ASSERT_TRUE(window);
    EXPECT_EQ(windowProcess(window), child.id);

    auto start = steady::now();
    EXPECT_FALSE(waitProcessEnd(child.id, 200ms));
    EXPECT_GE(since(start), 200ms);

    EXPECT_TRUE(quitInstance(key, 15s));
    EXPECT_EQ(WaitForSingleObject(child.process.get(), 0), WAIT_OBJECT_0);
    DWORD exitCode = 1;
    GetExitCodeProcess(child.process.get(), &exitCode);
    EXPECT_EQ(exitCode, 0u) << "the copy closed on its Quit message";
    // The handle in child is still open, so Windows cannot have given this id to another process.
    EXPECT_TRUE(waitProcessEnd(child.id, 0ms)) << "an ended process";
}

// Runs only as the child of the test above, which passes the key.
TEST(InstanceChild, DISABLED_AnswersUntilAskedToQuit) {
    std::string key = childKey();
    if (key.empty()) GTEST_SKIP() << "started without " << childKeyFlag;
    answeringWindow window(key, answerActivated, answerClosing, true);
    // Bounds the child's life if nobody asks it to quit. The failed expectation then makes its
    // exit code nonzero, which the parent test checks.
    EXPECT_TRUE(window.waitClosed(20s));
}

} // namespace
} // namespace kalnora
