// A stand-in for the update installer: it records how it was started (its
// command line, its arguments as Windows splits them, its working folder,
// its temporary folder, a marker from its environment, whether it runs
// inside a job and the SHA-256 of its own file, which tells which program
// ran) as JSON to the file named by KALNORA_TEST_INSTALLER_RECORD,
// then signals the event named by KALNORA_TEST_INSTALLER_EVENT.
#include "update.h"
#include "win32.h"

#include <nlohmann/json.hpp>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string variable(const wchar_t* name) {
    wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n == 0 || n >= 32768 ? std::string() : kalnora::utf8(std::wstring_view(value, n));
}

// The bytes of this program's own file.
std::string ownImage() {
    wchar_t path[32768];
    DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    std::ifstream in(std::filesystem::path(std::wstring(path, n)), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using kalnora::utf8;
    nlohmann::json record;
    record["commandLine"] = utf8(GetCommandLineW());
    int count = 0;
    if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
        record["args"] = nlohmann::json::array();
        for (int i = 0; i < count; ++i) record["args"].push_back(utf8(argv[i]));
        LocalFree(argv);
    }
    wchar_t folder[MAX_PATH + 1] = {};
    GetCurrentDirectoryW(MAX_PATH + 1, folder);
    record["folder"] = utf8(folder);
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    record["temp"] = utf8(temp);
    record["marker"] = variable(L"KALNORA_TEST_MARKER");
    BOOL inJob = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
    record["inJob"] = inJob != FALSE;
    record["sha256"] = kalnora::sha256Hex(ownImage());

    std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::wstring path = kalnora::utf16(variable(L"KALNORA_TEST_INSTALLER_RECORD"));
    kalnora::uniqueHandle out(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    bool saved = out && WriteFile(out.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    out.reset();
    kalnora::uniqueHandle done(
        OpenEventW(EVENT_MODIFY_STATE, FALSE, kalnora::utf16(variable(L"KALNORA_TEST_INSTALLER_EVENT")).c_str()));
    if (done) SetEvent(done.get());
    return saved ? 0 : 1;
}
