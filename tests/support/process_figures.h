// What a running process holds, read from outside it: handles, window
// objects, threads, private memory, its modules and the processes it started.
#pragma once

#include "win32.h"

#include <chrono>
#include <string>
#include <vector>

namespace kalnora::testing {

struct processFigures {
    DWORD handles = 0;
    // USER objects: GetGuiResources where the system counts them, else the
    // process's windows (top-level and child), which Wine always can count.
    DWORD userObjects = 0;
    // GDI objects: GetGuiResources; 0 where the system does not count them (Wine).
    DWORD gdiObjects = 0;
    bool guiResourcesCounted = false; // whether GetGuiResources answered
    DWORD threads = 0;
    SIZE_T privateBytes = 0;
};

// The handles a process holds, from the system's table of every handle
// (GetProcessHandleCount of another process gives 0 under Wine); 0 when unreadable.
DWORD handleCount(DWORD processId);
DWORD threadCount(DWORD processId);
// The windows of a process: top-level ones and all their children.
DWORD windowCount(DWORD processId);
// Every figure at once; the handle count and memory are 0 when unreadable.
processFigures figuresOf(DWORD processId);

// Running processes that `parent` started, with the given program file name (such as node.exe).
std::vector<DWORD> runningChildrenOf(DWORD parent, const wchar_t* exeName);
// The file names (such as kernel32.dll) of the modules a process has loaded.
std::vector<std::wstring> modulesOf(DWORD processId);
// Whether a process still runs after waiting `wait` for its end.
bool stillRunning(DWORD processId, std::chrono::milliseconds wait);

} // namespace kalnora::testing
