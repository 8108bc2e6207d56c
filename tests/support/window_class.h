// Window classes of the test programs' own windows.
#pragma once

#include <windows.h>

namespace kalnora::testing {

// Registers a window class of this program: true when it is registered, by
// this call or an earlier one (of this thread or another).
bool registerWindowClass(const wchar_t* name, WNDPROC procedure, HBRUSH background = nullptr);

} // namespace kalnora::testing
