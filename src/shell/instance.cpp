#include "instance.h"

#include <algorithm>

namespace kalnora {

namespace {

// How long one ask may take, and how long one pass waits for the mutex.
constexpr UINT askTimeoutMs = 5000;
constexpr DWORD mutexPollMs = 300;

bool taken(DWORD wait) { return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED; }

} // namespace

void instanceLock::release() {
    if (!handle_) return;
    // Fails when this thread never owned the mutex (a second start); nothing to undo then.
    ReleaseMutex(handle_.get());
    handle_.reset();
}

DWORD windowProcess(HWND window) {
    DWORD processId = 0;
    if (!GetWindowThreadProcessId(window, &processId)) return 0;
    return processId;
}

HWND findInstanceWindow(std::string_view key) {
    return FindWindowW(utf16(windowClassName(key)).c_str(), nullptr);
}

LRESULT askInstance(HWND window, std::string_view messageName) {
    // The running copy may only take the foreground if the asker lets it.
    if (DWORD processId = windowProcess(window)) AllowSetForegroundWindow(processId);
    UINT message = registerWindowMessage(messageName);
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, message, 0, 0, SMTO_ABORTIFHUNG, askTimeoutMs, &answer)) return answerNone;
    return static_cast<LRESULT>(answer);
}

acquiredInstance acquireInstance(std::string_view key, std::chrono::milliseconds limit) {
    uniqueHandle mutex(CreateMutexW(nullptr, FALSE, utf16(instanceMutexName(key)).c_str()));
    if (!mutex) return {instanceLock(), false, winError()};
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (taken(WaitForSingleObject(mutex.get(), 0))) return {instanceLock(std::move(mutex)), true, {}};
        // A running copy that came to the front has taken over this start.
        HWND window = findInstanceWindow(key);
        if (window && askInstance(window, activateMessageName) == answerActivated)
            return {instanceLock(std::move(mutex)), false, {}};
        if (std::chrono::steady_clock::now() > deadline)
            return {instanceLock(std::move(mutex)), false, error("the running Kalnora did not answer")};
        // Still starting (no window yet) or closing: give it time to let go of the mutex.
        if (taken(WaitForSingleObject(mutex.get(), mutexPollMs))) return {instanceLock(std::move(mutex)), true, {}};
    }
}

bool waitProcessEnd(DWORD processId, std::chrono::milliseconds limit) {
    if (processId == 0) return true;
    uniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, processId));
    // Typically it has ended already and its id is gone.
    if (!process) return true;
    auto ms = std::clamp<long long>(limit.count(), 0, INFINITE - 1);
    return WaitForSingleObject(process.get(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

bool quitInstance(std::string_view key, std::chrono::milliseconds limit) {
    HWND window = findInstanceWindow(key);
    if (!window) return true;
    DWORD processId = windowProcess(window);
    askInstance(window, quitMessageName);
    return waitProcessEnd(processId, limit);
}

} // namespace kalnora
