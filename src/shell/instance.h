// One running copy per home folder: a named mutex, and registered messages
// sent to the running copy's window.
#pragma once

#include "error.h"
#include "instance_names.h"
#include "win32.h"

#include <chrono>
#include <string>
#include <string_view>

namespace kalnora {

// Answers of a running copy's window to the two messages.
inline constexpr LRESULT answerNone = 0;      // no answer, hung or gone
inline constexpr LRESULT answerActivated = 1; // it came to the front
inline constexpr LRESULT answerClosing = 2;   // it is closing, or has queued its closing

// The one-copy mutex; released and closed when it goes out of scope.
class instanceLock {
public:
    instanceLock() = default;
    explicit instanceLock(uniqueHandle mutex) : handle_(std::move(mutex)) {}
    instanceLock(instanceLock&&) = default;
    instanceLock& operator=(instanceLock&& o) noexcept {
        if (this != &o) {
            release();
            handle_ = std::move(o.handle_);
        }
        return *this;
    }
    ~instanceLock() { release(); }

    explicit operator bool() const { return static_cast<bool>(handle_); }
    void release();

private:
    uniqueHandle handle_;
};

struct acquiredInstance {
    instanceLock lock;
    bool owned = false;
    error err;
};

DWORD windowProcess(HWND window);
HWND findInstanceWindow(std::string_view key);
LRESULT askInstance(HWND window, std::string_view messageName);
acquiredInstance acquireInstance(std::string_view key, std::chrono::milliseconds limit);
bool waitProcessEnd(DWORD processId, std::chrono::milliseconds limit);
bool quitInstance(std::string_view key, std::chrono::milliseconds limit);

} // namespace kalnora
