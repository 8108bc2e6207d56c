/*
 * Carries the launcher's UTF-8 text, rectangles and error codes across to Windows calls and back.
 * Failures of the calls that can report one go through winError, which pairs the code with the
 * text from systemMessage. To start a child, a caller can make pipes with makePipe and pass their
 * child ends to startHidden, which narrows handle inheritance with inheritOnly and can tie the
 * child to the job from launcherJob. That job and the DPI functions are looked up once and kept
 * for the life of the process.
 */
#include "win32.h"

#include "registry.h"

#include <dwmapi.h>
#include <shellapi.h>

#include <algorithm>
#include <span>

namespace kalnora {

std::wstring utf16(std::string_view text) {
    // A C string ends at its first NUL, so Windows would act on a shortened name; such text is
    // dropped whole instead.
    if (text.empty() || text.find('\0') != std::string_view::npos) return {};
    // The first call only measures. As the length is passed explicitly, n counts no terminator:
    // "é", two bytes in UTF-8, gives n = 1.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Measures, then converts, as utf16 does, but an embedded NUL is kept here.
std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Day of the week and milliseconds are dropped.
dateTime dateTimeOf(const SYSTEMTIME& t) { return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond}; }

dateTime localNow() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return dateTimeOf(now);
}

rect rectOf(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

RECT winRect(const rect& r) { return {r.Left, r.Top, r.Right, r.Bottom}; }

windowPlacement placementOf(const WINDOWPLACEMENT& placement) {
    // Any other state, minimized included, counts as not maximized; the normal rectangle is kept
    // either way.
    return {rectOf(placement.rcNormalPosition), placement.showCmd == SW_SHOWMAXIMIZED};
}

WINDOWPLACEMENT winPlacement(const windowPlacement& placement) {
    WINDOWPLACEMENT p{};
    // SetWindowPlacement fails unless length holds the size of the structure.
    p.length = sizeof p;
    p.showCmd = placement.Maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
    p.rcNormalPosition = winRect(placement.NormalPosition);
    return p;
}

std::string systemMessage(unsigned long code) {
    // Log lines are English: US English first, then any English, then the
    // system's own choice where Windows has no English text for the code.
    std::wstring text;
    for (DWORD language : {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), MAKELANGID(LANG_ENGLISH, SUBLANG_NEUTRAL),
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)}) {
        wchar_t* buffer = nullptr;
        // Windows allocates the buffer, hence the LocalFree below. Inserts such as %1 stay as they
        // are, since there are no arguments to fill them. On failure n is 0 and the next language
        // is tried.
        DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        text.assign(buffer ? buffer : L"", n);
        LocalFree(buffer);
        if (n > 0) break;
    }
    // System messages end in a line break: code 5 gives "Access is denied.\r\n", which becomes
    // "Access is denied."
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "winapi error #" + std::to_string(code);
    return utf8(text);
}

// The default code is read at the call, before systemMessage makes calls that could replace the
// thread's last error.
error winError(unsigned long code) { return error(systemMessage(code), code); }

error writeAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5
        // GiB takes at least three writes.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return winError();
        // Advances by what was really written, so a short write goes on from where it stopped.
        bytes.remove_prefix(written);
    }
    return {};
}

result<pipeEnds> makePipe(bool childReads) {
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0)) return {{}, winError()};
    pipeEnds ends{uniqueHandle(childReads ? write : read), uniqueHandle(childReads ? read : write)};
    // CreatePipe without security attributes makes both ends non-inheritable; only the child's end
    // is opened up. If a child also held our write end, its reads would never see the end of the
    // data.
    if (!SetHandleInformation(ends.child.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return {{}, winError()};
    return {std::move(ends), {}};
}

namespace {

// A process attribute list that limits inheritance to the given handles.
// get() is null when the system refuses the attribute; the child then
// inherits every inheritable handle.
class inheritOnly {
public:
    explicit inheritOnly(std::span<HANDLE> handles) {
        SIZE_T size = 0;
        // Meant to fail: it only reports the size needed for a list of one attribute.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        // The list keeps a pointer to the handles, not a copy, so the caller's array must outlive
        // this object.
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size_bytes(), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            return;
        }
        // Set only once both steps succeeded, so the destructor never deletes a list that was not
        // initialized.
        list_ = list;
    }
    ~inheritOnly() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    inheritOnly(const inheritOnly&) = delete;
    inheritOnly& operator=(const inheritOnly&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The job of the children that end with the launcher; its handle is closed
// only by the end of the process, which ends them. Null when the system
// refuses the job.
HANDLE launcherJob() {
    // Made on the first call; a refusal is remembered too, and later calls return null without
    // another attempt.
    static const HANDLE job = [] {
        uniqueHandle created(CreateJobObjectW(nullptr, nullptr));
        if (!created) return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(created.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
            return HANDLE(nullptr);
        return created.release();
    }();
    return job;
}

} // namespace

result<uniqueHandle> startHidden(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& folder, childStreams streams, bool endsWithLauncher) {
    // The same handle may serve two streams; the list names each once.
    std::vector<HANDLE> inherited{streams.input, streams.output};
    if (streams.error != streams.output) inherited.push_back(streams.error);
    inheritOnly only(inherited);
    STARTUPINFOEXW si{};
    // The size tells Windows which structure it gets, and must agree with
    // EXTENDED_STARTUPINFO_PRESENT in the flags below.
    si.StartupInfo.cb = only.get() ? sizeof si : sizeof si.StartupInfo;
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = streams.input;
    si.StartupInfo.hStdOutput = streams.output;
    si.StartupInfo.hStdError = streams.error;
    si.lpAttributeList = only.get();
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (only.get() ? EXTENDED_STARTUPINFO_PRESENT : 0);
    HANDLE job = endsWithLauncher ? launcherJob() : nullptr;
    if (job) flags |= CREATE_SUSPENDED; // in the job before it runs a single instruction

    // A named, writable string, because CreateProcessW may modify the command line in place.
    std::wstring line = utf16(commandLine(program, args));
    PROCESS_INFORMATION pi{};
    // Inheritance must be TRUE even with a handle list, which only narrows it. The null
    // environment hands on the launcher's own.
    if (!CreateProcessW(utf16(program).c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        utf16(folder).c_str(), &si.StartupInfo, &pi))
        return {{}, winError()};
    uniqueHandle thread(pi.hThread);
    if (job) {
        // Where the system refuses (a job of our own that allows no nesting),
        // the child runs all the same, as any other child would.
        AssignProcessToJobObject(job, pi.hProcess);
        // Runs whether or not the assignment succeeded; otherwise the child would stay suspended.
        ResumeThread(thread.get());
    }
    return {uniqueHandle(pi.hProcess), {}};
}

// Windows gives the same number for the same name throughout a session, so separate processes can
// agree on a message.
UINT registerWindowMessage(std::string_view name) { return RegisterWindowMessageW(utf16(name).c_str()); }

void openExternal(std::string_view address) {
    ShellExecuteW(nullptr, L"open", utf16(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

unsigned windowDpi(HWND window) {
    using forWindow = UINT(WINAPI*)(HWND);
    using forSystem = UINT(WINAPI*)();
    static const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    static const auto dpiForWindow =
        reinterpret_cast<forWindow>(user32 ? GetProcAddress(user32, "GetDpiForWindow") : nullptr);
    static const auto dpiForSystem =
        reinterpret_cast<forSystem>(user32 ? GetProcAddress(user32, "GetDpiForSystem") : nullptr);
    if (window && dpiForWindow) {
        // A DPI of 0, as for an invalid window, falls through to the system's value.
        if (UINT dpi = dpiForWindow(window)) return dpi;
    }
    if (dpiForSystem) {
        if (UINT dpi = dpiForSystem()) return dpi;
    }
    return 96;
}

// Only a stored 0 means dark; a missing value compares unequal and counts as light.
bool systemUsesDarkApps() { return readInteger(openPersonalize(), "AppsUseLightTheme") == 0ULL; }

void useDarkTitleBar(HWND window) {
    constexpr DWORD immersiveDarkMode = 20; // DWMWA_USE_IMMERSIVE_DARK_MODE
    BOOL on = TRUE;
    // The result is not checked: where Windows does not know the attribute, the title bar keeps
    // its usual look.
    DwmSetWindowAttribute(window, immersiveDarkMode, &on, sizeof on);
}

} // namespace kalnora
