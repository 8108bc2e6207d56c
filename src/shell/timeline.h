// A debugging aid for the start-up's timing, off unless asked for: with
// KALNORA_DEBUG_TIMELINE naming a file, each marked step appends one line
// "<milliseconds since this process was created> <step>" to it. The
// benchmark reads it; without the variable a mark costs one check.
#pragma once

#include "win32.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kalnora {

inline void markStep(std::string_view step) {
    static const std::wstring file = [] {
        const wchar_t* named = _wgetenv(L"KALNORA_DEBUG_TIMELINE");
        return std::wstring(named ? named : L"");
    }();
    if (file.empty()) return;
    FILETIME created{}, exited{}, kernel{}, user{}, now{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    GetSystemTimePreciseAsFileTime(&now);
    auto ticks = [](FILETIME t) { return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    char line[160];
    int n = std::snprintf(line, sizeof line, "%.1f %.*s\n", (ticks(now) - ticks(created)) / 10'000.0,
                          static_cast<int>(std::min<size_t>(step.size(), 120)), step.data());
    uniqueHandle out(CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (out) WriteFile(out.get(), line, static_cast<DWORD>(n), &written, nullptr);
}

} // namespace kalnora
