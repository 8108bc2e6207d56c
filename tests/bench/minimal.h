// What the benchmark and the minimal program agree on.
#pragma once

// The window class of the minimal program's one window.
inline constexpr wchar_t minimalWindowClass[] = L"Kalnora.Benchmark.Minimal";
