/*
 * Reads a process's figures from outside, largely by walking system tables and tallying the
 * entries that carry its process id. figuresOf runs the single counts one after another, so its
 * figures come from slightly different moments, and it opens the process itself only for GUI
 * objects and memory. A reading that fails gives 0, false or an empty list instead of an error.
 */
#include "process_figures.h"

#include <psapi.h>
#include <tlhelp32.h>

namespace kalnora::testing {

DWORD handleCount(DWORD processId) {
    // The raw buffer is read through this type and the table below, so their field order and sizes
    // decide which bytes count as the owner.
    struct entry {
        ULONG ownerPid;
        BYTE objectType, flags;
        USHORT value;
        PVOID object;
        ACCESS_MASK access;
    };
    struct table {
        ULONG count;
        // Stands for `count` entries: the loop below indexes past the first one into the rest of
        // the buffer.
        entry handles[1];
    };
    using query = LONG(WINAPI*)(int, PVOID, ULONG, PULONG);
    auto ntQuery = reinterpret_cast<query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    constexpr int systemHandleInformation = 16;
    std::vector<BYTE> buffer(1 << 20);
    ULONG needed = 0;
    LONG status;
    // The table's size changes as handles open and close, so the buffer doubles (1 MiB, 2 MiB, 4
    // MiB) until one query fits.
    while ((status = ntQuery(systemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed)) ==
           static_cast<LONG>(0xC0000004)) // STATUS_INFO_LENGTH_MISMATCH
        buffer.resize(buffer.size() * 2);
    if (status != 0) return 0;
    auto* all = reinterpret_cast<table*>(buffer.data());
    DWORD count = 0;
    for (ULONG i = 0; i < all->count; ++i) count += all->handles[i].ownerPid == processId;
    return count;
}

DWORD threadCount(DWORD processId) {
    // A thread snapshot covers every process whatever id is passed, hence the owner test in the
    // loop.
    uniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    DWORD count = 0;
    for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry))
        count += entry.th32OwnerProcessID == processId;
    return count;
}

namespace {

struct windowTally {
    DWORD processId;
    DWORD count = 0;
};

BOOL CALLBACK countChild(HWND, LPARAM p) {
    ++reinterpret_cast<windowTally*>(p)->count;
    return TRUE;
}

// Returns TRUE for foreign windows too, since FALSE would end the enumeration. A window with three
// descendants adds 4.
BOOL CALLBACK countTopLevel(HWND w, LPARAM p) {
    auto* tally = reinterpret_cast<windowTally*>(p);
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner != tally->processId) return TRUE;
    ++tally->count;
    EnumChildWindows(w, countChild, p);
    return TRUE;
}

} // namespace

DWORD windowCount(DWORD processId) {
    windowTally tally{processId};
    EnumWindows(countTopLevel, reinterpret_cast<LPARAM>(&tally));
    return tally.count;
}

processFigures figuresOf(DWORD processId) {
    processFigures f;
    f.handles = handleCount(processId);
    f.threads = threadCount(processId);
    uniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    // The handle and thread counts are already in `f` and survive a process that cannot be opened.
    if (!process) return f;
    DWORD user = GetGuiResources(process.get(), GR_USEROBJECTS);
    f.gdiObjects = GetGuiResources(process.get(), GR_GDIOBJECTS);
    // Two zeros are taken as "not counted here", and the windows are counted instead. With 0 USER
    // and 5 GDI objects the answer stands, and userObjects stays 0.
    f.guiResourcesCounted = user != 0 || f.gdiObjects != 0;
    f.userObjects = f.guiResourcesCounted ? user : windowCount(processId);
    PROCESS_MEMORY_COUNTERS_EX c{};
    c.cb = sizeof c;
    if (GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c))
        // Wine leaves PrivateUsage at 0; its PagefileUsage is the same commit charge there.
        f.privateBytes = c.PrivateUsage ? c.PrivateUsage : c.PagefileUsage;
    return f;
}

std::vector<DWORD> runningChildrenOf(DWORD parent, const wchar_t* exeName) {
    std::vector<DWORD> found;
    uniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
        if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, exeName) == 0)
            found.push_back(entry.th32ProcessID);
    return found;
}

std::vector<std::wstring> modulesOf(DWORD processId) {
    std::vector<std::wstring> found;
    uniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId));
    if (!snapshot) return found;
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot.get(), &entry); more; more = Module32NextW(snapshot.get(), &entry))
        found.push_back(entry.szModule);
    return found;
}

// Only a wait that times out means running; a process that has ended or cannot be opened gives
// false.
bool stillRunning(DWORD processId, std::chrono::milliseconds wait) {
    uniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, processId));
    return process && WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count())) == WAIT_TIMEOUT;
}

} // namespace kalnora::testing
