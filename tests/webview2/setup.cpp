// Installs the stand-in runtime into the Wine prefix the way the Evergreen
// WebView2 runtime registers itself, or removes it:
//   testRuntimeSetup machine|user|none|broken-missing|broken-zero|broken-dll VERSION [DLL]
// machine: the DLL under Program Files (x86) and the registry values under
// HKLM (32-bit view); user: the same under %LOCALAPPDATA% and HKCU; none:
// both removed. The broken forms install per machine with a fault: the DLL
// missing, the version "0.0.0.0", or a file that is no DLL. Its last line
// says what it did: a test entry that runs it passes on that line alone, as a
// Wine process can end with 0 though it failed.
#include "win32.h"

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

using namespace kalnora;
namespace fs = std::filesystem;

namespace {

constexpr wchar_t clientKey[] = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t stateKey[] = L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

fs::path knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    fs::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) out = path;
    CoTaskMemFree(path);
    return out;
}

fs::path runtimeRoot(bool machine) {
    return knownFolder(machine ? FOLDERID_ProgramFilesX86 : FOLDERID_LocalAppData) / L"Microsoft" / L"EdgeWebView";
}

bool setValue(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    HKEY k = nullptr;
    if (RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &k, nullptr) != ERROR_SUCCESS)
        return false;
    LONG r = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
    return r == ERROR_SUCCESS;
}

void removeKeys(HKEY root) {
    for (const wchar_t* key : {clientKey, stateKey}) RegDeleteKeyExW(root, key, KEY_WOW64_32KEY, 0);
}

void removeAll() {
    removeKeys(HKEY_LOCAL_MACHINE);
    removeKeys(HKEY_CURRENT_USER);
    std::error_code ignored;
    fs::remove_all(runtimeRoot(true), ignored);
    fs::remove_all(runtimeRoot(false), ignored);
}

// Whether a registration is left (a folder of files still in use may stay:
// without its keys no one finds it).
bool anyRegistered() {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        for (const wchar_t* key : {clientKey, stateKey}) {
            HKEY k = nullptr;
            if (RegOpenKeyExW(root, key, 0, KEY_READ | KEY_WOW64_32KEY, &k) == ERROR_SUCCESS) {
                RegCloseKey(k);
                return true;
            }
        }
    }
    return false;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "testRuntimeSetup: %s\n", what.c_str());
    return 1;
}

int done(const std::wstring& mode, const std::wstring& version) {
    if (mode == L"none")
        std::printf("testRuntimeSetup: no runtime registered\n");
    else
        std::printf("testRuntimeSetup: registered %s %s\n", utf8(mode).c_str(), utf8(version).c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const char* usage = "usage: testRuntimeSetup machine|user|none|broken-missing|broken-zero|broken-dll VERSION [DLL]";
    if (argc < 2) return fail(usage);
    std::wstring mode = argv[1];
    // A mistyped mode changes nothing: it would otherwise install per machine.
    const std::wstring modes[] = {L"machine", L"user", L"none", L"broken-missing", L"broken-zero", L"broken-dll"};
    if (std::find(std::begin(modes), std::end(modes), mode) == std::end(modes)) return fail(usage);
    removeAll();
    if (anyRegistered()) return fail("an earlier registration could not be removed");
    if (mode == L"none") return done(mode, L"");
    if (argc < 3) return fail("a version is needed");
    std::wstring version = argv[2];
    wchar_t self[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    fs::path dll = argc > 3 ? fs::path(argv[3]) : fs::path(std::wstring(self, n)).parent_path() / L"EmbeddedBrowserWebView.dll";

    bool machine = mode != L"user";
    fs::path folder = runtimeRoot(machine) / L"Application" / version;
    fs::path target = folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    std::error_code err;
    fs::create_directories(target.parent_path(), err);
    if (err) return fail("cannot create " + utf8(target.parent_path().wstring()));
    if (mode == L"broken-dll") {
        {
            uniqueHandle f(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
            DWORD written = 0;
            if (!f || !WriteFile(f.get(), "not a DLL", 9, &written, nullptr)) return fail("cannot write the broken DLL");
        }
    } else if (mode != L"broken-missing") {
        fs::copy_file(dll, target, fs::copy_options::overwrite_existing, err);
        if (err) return fail("cannot copy " + utf8(dll.wstring()) + ": " + err.message());
    }
    HKEY root = machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    std::wstring pv = mode == L"broken-zero" ? L"0.0.0.0" : version;
    if (!setValue(root, clientKey, L"pv", pv) || !setValue(root, stateKey, L"EBWebView", folder.wstring()))
        return fail("cannot write the registry");
    return done(mode, version);
}
