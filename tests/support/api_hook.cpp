/*
 * Redirects one imported function by rewriting its address in the running program's import table.
 * The constructor finds the entry, saves the address it holds and writes the replacement; the
 * destructor writes the saved address back. A null slot_ marks a hook that was not put in place,
 * so the destructor then leaves the table alone. Hooks on the same function must go in the reverse
 * order of their making, since each one saves whatever it found.
 */
#include "api_hook.h"

#include "format.h"

namespace kalnora::testing {

namespace {

// The import table entry through which this program calls module!function.
void** importSlot(const std::string& module, const std::string& function) {
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name;
         ++entry) {
        // Module names compare without regard to case, function names exactly.
        if (lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), module.c_str()) != 0) continue;
        // The names are in the lookup table; the addresses in the table the calls go through.
        DWORD lookup = entry->OriginalFirstThunk ? entry->OriginalFirstThunk : entry->FirstThunk;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + lookup);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        // Both tables run in step: a name matched at names[3] means the call goes through
        // slots[3]. An import by ordinal has no name to compare, so it is passed over.
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (function == reinterpret_cast<const char*>(byName->Name))
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

// Writes the entry, which the loader leaves read-only.
bool writeSlot(void** slot, void* value) {
    DWORD previous = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous)) return false;
    *slot = value;
    VirtualProtect(slot, sizeof *slot, previous, &previous);
    return true;
}

} // namespace

apiHook::apiHook(const std::string& module, const std::string& function, void* replacement) {
    slot_ = importSlot(module, function);
    if (!slot_) {
        failure_ = error(sprintf("this program imports no %s from %s", function, module));
        return;
    }
    original_ = *slot_;
    if (!writeSlot(slot_, replacement)) {
        failure_ = error(sprintf("the import of %s cannot be replaced", function), GetLastError());
        slot_ = nullptr;
    }
}

apiHook::~apiHook() {
    if (slot_) writeSlot(slot_, original_);
}

} // namespace kalnora::testing
