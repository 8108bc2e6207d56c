// Replaces a Windows function for this program's own calls while a test
// runs, to see the calls the program makes or to answer them otherwise.
// The launcher's code linked into the test program calls kernel32 through
// the program's import table; the hook swaps one entry of that table and
// puts it back when it goes out of scope. Calls from DLLs (the C runtime,
// Windows itself) are not seen. One thread at a time: install and remove
// hooks while nothing else calls the function.
#pragma once

#include "error.h"

#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace kalnora::testing {

class apiHook {
public:
    // Hooks `function` imported from `module` (such as "kernel32.dll").
    apiHook(const std::string& module, const std::string& function, void* replacement);
    ~apiHook();
    apiHook(const apiHook&) = delete;
    apiHook& operator=(const apiHook&) = delete;

    // Why the hook could not be made; none when it is in place.
    const error& failure() const { return failure_; }
    // The function as it was, to call through.
    template <class F>
    F original() const {
        return reinterpret_cast<F>(original_);
    }

private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
    error failure_;
};

} // namespace kalnora::testing
