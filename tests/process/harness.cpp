/*
 * Starts the programs under test, plays another running copy of the launcher, and records the
 * addresses that Windows is asked to open. A child takes the current environment with changes
 * merged in, and its process does not outlive the object. The other copy is either a window on a
 * thread of this process or a second process of this same executable, both found by a window class
 * derived from the key. For opened addresses, the registry points at this executable, which
 * appends to the file named by KALNORA_TEST_OPENED, and the tests read that file back line by
 * line.
 */
#include "harness.h"

#include "instance.h"
#include "window_class.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

namespace kalnora::testing {

std::string installDir() {
    // An unset variable fails the test without stopping it: the caller gets an empty string and
    // paths that start at "\\".
    std::string dir = utf8(_wgetenv(L"KALNORA_TEST_INSTALL") ? _wgetenv(L"KALNORA_TEST_INSTALL") : L"");
    if (dir.empty()) ADD_FAILURE() << "KALNORA_TEST_INSTALL is not set";
    return dir;
}

std::string launcherPath() { return installDir() + "\\Kalnora.exe"; }
std::string runtimePath() { return installDir() + "\\runtime\\node.exe"; }
std::string applicationPath() { return installDir() + "\\app\\dist\\main.js"; }

scopedEnvironment::scopedEnvironment(environment values) : values_(std::move(values)) {
    // This changes the process's own environment, which environmentBlock reads, so a child
    // constructed during this object's lifetime sees the values. A name without a value is unset.
    for (const auto& [name, value] : values_)
        SetEnvironmentVariableW(utf16(name).c_str(), value ? utf16(*value).c_str() : nullptr);
}

scopedEnvironment::~scopedEnvironment() {
    // The names are removed, not put back to an earlier value, so use this for variables that were
    // not set before.
    for (const auto& [name, value] : values_) SetEnvironmentVariableW(utf16(name).c_str(), nullptr);
}

namespace {

// The current environment with the changes applied, as a CreateProcessW block.
std::wstring environmentBlock(const environment& changes) {
    // Windows treats variable names without regard to case, so a change to "PATH" must replace an
    // inherited "Path" instead of adding a second entry.
    std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
                 return _wcsicmp(a.c_str(), b.c_str()) < 0;
             })>
        vars;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        std::wstring entry = p;
        // Searching from index 1 skips a leading '=': "=C:=C:\x" splits at index 3 into the name
        // "=C:" and the value "C:\x".
        size_t eq = entry.find(L'=', 1); // entries such as "=C:=C:\x" start with '='
        if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : changes) {
        if (value) vars[utf16(name)] = utf16(*value);
        else vars.erase(utf16(name));
    }
    std::wstring out;
    // Each entry ends with its own null character, and the one added on return closes the block.
    for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
    return out + L'\0';
}

// The limited token linked to this process's elevated one, as a primary
// token; empty when this process does not run elevated (its own token is
// limited already) or has none linked.
uniqueHandle limitedToken() {
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return {};
    uniqueHandle token(own);
    TOKEN_ELEVATION elevated{};
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    if (!GetTokenInformation(own, TokenElevation, &elevated, sizeof elevated, &size) || !elevated.TokenIsElevated ||
        !GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size))
        return {};
    // Owns the linked token through both returns below. CreateProcessAsUserW needs a primary
    // token, hence the duplicate, which has a handle of its own.
    uniqueHandle linkedToken(linked.LinkedToken);
    HANDLE primary = nullptr;
    if (!DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &primary))
        return {};
    return uniqueHandle(primary);
}

} // namespace

child::child(const std::string& program, const std::vector<std::string>& args, const environment& env,
             elevation token) {
    std::wstring line = utf16(commandLine(program, args));
    std::wstring block = environmentBlock(env);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // When a limited start is asked for but limitedToken finds none, the handle stays empty and
    // the program starts with this process's own token.
    uniqueHandle limited = token == elevation::limited ? limitedToken() : uniqueHandle();
    // Under a heavy load Wine has failed to start a program now and then with
    // ERROR_INTERNAL_ERROR, before any of it ran; such a start is tried again.
    for (int attempt = 1;; ++attempt) {
        // The command line goes in as a writable buffer because CreateProcessW may modify it. The
        // flag is needed because the block holds wide characters.
        bool started = limited ? CreateProcessAsUserW(limited.get(), utf16(program).c_str(), line.data(), nullptr,
                                                      nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                                                      nullptr, &si, &pi)
                               : CreateProcessW(utf16(program).c_str(), line.data(), nullptr, nullptr, FALSE,
                                                CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi);
        if (started) break;
        DWORD failure = GetLastError();
        // At most three starts, two seconds apart, and only for this one error. After a failure
        // process_ stays empty, so wait() returns -1 and the destructor does nothing.
        if (failure != ERROR_INTERNAL_ERROR || attempt == 3) {
            ADD_FAILURE() << "cannot start " << program << ": " << systemMessage(failure);
            return;
        }
        Sleep(2000);
    }
    CloseHandle(pi.hThread);
    process_.reset(pi.hProcess);
    id_ = pi.dwProcessId;
}

child::~child() {
    // A wait of zero only asks whether the process still runs. TerminateProcess returns before the
    // process is gone, so a further wait gives it up to five seconds to end.
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.get(), 1);
        WaitForSingleObject(process_.get(), 5000);
    }
}

// Returns -1 for a program that never started or was ended at the limit. Exit codes are unsigned
// 32-bit values widened to long long, so even 0xFFFFFFFF comes back as 4294967295 and not as -1.
long long child::wait(std::chrono::milliseconds limit) {
    if (!process_) return -1;
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        TerminateProcess(process_.get(), 1);
        WaitForSingleObject(process_.get(), 5000);
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
}

long long runLauncher(const std::vector<std::string>& args, const environment& env, std::chrono::milliseconds limit) {
    return child(launcherPath(), args, env).wait(limit);
}

fakeInstance::fakeInstance(const std::string& key, LRESULT activateAnswer, LRESULT quitAnswer)
    : key_(key), activateAnswer_(activateAnswer), quitAnswer_(quitAnswer) {
    std::atomic<bool> created{false};
    // A window's messages go to the thread that created it, so creation and the message loop share
    // this thread, and the window answers while the test itself is blocked.
    thread_ = std::thread([this, &created] {
        std::wstring className = utf16(windowClassName(key_));
        registerWindowClass(className.c_str(), proc);
        HWND w = CreateWindowExW(0, className.c_str(), L"Kalnora", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // Stored before the flag is raised: the constructor returns only after that, so the
        // destructor has a window to post to.
        window_ = w;
        created = true;
        created.notify_one();
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
        // The class can only be unregistered once its window is gone, which the end of the loop
        // ensures. A later instance with the same key can then register it again.
        UnregisterClassW(className.c_str(), GetModuleHandleW(nullptr));
    });
    created.wait(false);
}

fakeInstance::~fakeInstance() {
    // WM_CLOSE is posted so that the window's own thread destroys it. WM_DESTROY then posts the
    // quit message, the loop ends and join() returns.
    PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
}

LRESULT CALLBACK fakeInstance::proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<fakeInstance*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    static const UINT activate = registerWindowMessage(activateMessageName);
    static const UINT quit = registerWindowMessage(quitMessageName);
    // During CreateWindowExW the user data is not set yet, so self is null and messages get the
    // default handling.
    if (self && m == activate) {
        ++self->activations_;
        return self->activateAnswer_;
    }
    if (self && m == quit) return self->quitAnswer_;
    if (m == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(w, m, wp, lp);
}

child startOtherCopy(const std::string& key, const std::string& behaviour) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // Started and ready once its window exists.
    child c(utf8(self), {"--other-copy", key, behaviour});
    // Polls for up to 200 × 25 ms, five seconds, so that callers can count on the window being
    // there.
    for (int i = 0; i < 200 && !findInstanceWindow(key); ++i) Sleep(25);
    EXPECT_NE(findInstanceWindow(key), nullptr) << "the other copy did not show its window";
    return c;
}

int otherCopyMain(const std::string& key, const std::string& behaviour) {
    // Held until this function returns, so the named mutex exists for as long as the window does.
    uniqueHandle mutex(CreateMutexW(nullptr, TRUE, utf16("Local\\Kalnora." + key).c_str()));
    // The window procedure must convert to a plain function pointer, so the lambda cannot capture
    // the behaviour and reads it from a static.
    static std::string mode;
    mode = behaviour;
    std::wstring className = utf16(windowClassName(key));
    auto procedure = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        static const UINT activate = registerWindowMessage(activateMessageName);
        static const UINT quit = registerWindowMessage(quitMessageName);
        if (m == activate || m == quit) {
            // "silent" answers 0 to both messages. "quits" answers like a normal copy, 1 to
            // activate and 2 to quit, and then closes; other values answer the same but keep
            // running.
            if (mode == "silent") return 0;
            // Posted, not sent, so the answer goes back to the sender before the window is
            // destroyed.
            if (m == quit && mode == "quits") PostMessageW(w, WM_CLOSE, 0, 0);
            return m == activate ? 1 : 2;
        }
        if (m == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcW(w, m, wp, lp);
    };
    registerWindowClass(className.c_str(), procedure);
    CreateWindowExW(0, className.c_str(), L"Kalnora", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                    GetModuleHandleW(nullptr), nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    return 0;
}

void registerOpenRecorder() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --record-opened \"%1\"";
    for (const wchar_t* kind : {L"http", L"https", L"mailto", L"Folder", L"Directory"}) {
        std::wstring key = std::wstring(L"Software\\Classes\\") + kind + L"\\shell\\open\\command";
        HKEY k = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
            ERROR_SUCCESS)
            continue;
        // A null value name sets the key's default value, where the shell looks for the command.
        // The size is in bytes and includes the terminating null.
        RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
}

int recordOpened(const std::string& address) {
    const wchar_t* file = _wgetenv(L"KALNORA_TEST_OPENED");
    if (!file) return 1;
    // Append access puts each write at the end of the file, and the sharing flags let several
    // recorders and a reading test have it open together.
    uniqueHandle out(CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string line = address + "\n";
    DWORD written = 0;
    // The address and its line break go out in one write, so that lines from recorders running at
    // once do not mix.
    return out && WriteFile(out.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ? 0 : 1;
}

std::vector<std::string> openedAddresses(const std::string& recordFile) {
    std::vector<std::string> lines;
    std::string text = readFile(recordFile), line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

} // namespace kalnora::testing
