// Small Windows helpers: text conversion, owned handles and COM pointers,
// system error texts, registered messages and the shell's "open".
#pragma once

#include "command_line.h"
#include "date_time.h"
#include "error.h"
#include "geometry.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace kalnora {

// The text as UTF-16 for a Windows call; a text holding a NUL becomes empty.
std::wstring utf16(std::string_view text);
// UTF-16 from Windows back to UTF-8.
std::string utf8(std::wstring_view text);

// The core's forms of Windows structures, and back.
dateTime dateTimeOf(const SYSTEMTIME& t);
// The local date and time now (GetLocalTime).
dateTime localNow();
rect rectOf(const RECT& r);
RECT winRect(const rect& r);
windowPlacement placementOf(const WINDOWPLACEMENT& placement);
// A placement for SetWindowPlacement: shown maximized or normal.
WINDOWPLACEMENT winPlacement(const windowPlacement& placement);
static_assert(CW_USEDEFAULT == defaultPosition);

// The system's message for a Windows error code, or "winapi error #N".
std::string systemMessage(unsigned long code);
// An error for a Windows error code (GetLastError() by default).
error winError(unsigned long code = GetLastError());

// Owns a kernel handle; both NULL and INVALID_HANDLE_VALUE mean none.
class uniqueHandle {
public:
    uniqueHandle() = default;
    explicit uniqueHandle(HANDLE h) : h_(h) {}
    uniqueHandle(uniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    uniqueHandle& operator=(uniqueHandle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    uniqueHandle(const uniqueHandle&) = delete;
    uniqueHandle& operator=(const uniqueHandle&) = delete;
    ~uniqueHandle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) {
        if (*this) CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

// Owns one reference of a COM interface.
template <class T>
class comPtr {
public:
    comPtr() = default;
    explicit comPtr(T* p) : p_(p) {} // takes over a reference
    // A reference of its own to an object someone else holds.
    static comPtr shared(T* p) {
        if (p) p->AddRef();
        return comPtr(p);
    }
    comPtr(const comPtr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    comPtr(comPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    comPtr& operator=(comPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~comPtr() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-parameters: releases what is held and gives the slot.
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }

private:
    T* p_ = nullptr;
};

// Writes all the bytes to the file at its current position.
error writeAll(HANDLE file, std::string_view bytes);

// An anonymous pipe: the end a child inherits and the end we keep.
struct pipeEnds {
    uniqueHandle ours;
    uniqueHandle child;
};
result<pipeEnds> makePipe(bool childReads);

// The standard handles of a child; the only handles it inherits.
struct childStreams {
    HANDLE input;
    HANDLE output;
    HANDLE error;
};

// Starts a program without a console window and hidden, in `folder`, with
// the launcher's environment. Inheritance is limited to the three streams, so
// nothing else the launcher has open (log files, another server's pipes)
// reaches the child. The value is the process handle. With `endsWithLauncher`
// the child is ended by the system when the launcher ends, however it ends
// (a process-wide job object that kills its processes when it closes).
result<uniqueHandle> startHidden(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& folder, childStreams streams, bool endsWithLauncher = false);

// RegisterWindowMessageW on the name.
UINT registerWindowMessage(std::string_view name);

// Opens an address or folder with the program Windows picks for it.
void openExternal(std::string_view address);

// The window's DPI, else the system's, else 96. The DPI functions are looked
// up at run time, so the launcher also starts on systems without them.
unsigned windowDpi(HWND window);

// Gives the window the dark title bar of the dark theme.
void useDarkTitleBar(HWND window);

// Whether the user's applications use the dark theme (AppsUseLightTheme 0).
bool systemUsesDarkApps();

} // namespace kalnora
