/*
 * Wraps the Windows calls the rest of the program shares: text conversion, error messages, command
 * lines, and a few shell and display queries. Strings are UTF-8 on the callers' side and become
 * UTF-16 only at the system call. commandLine builds on quoteArgument, and winError on
 * systemMessage.
 */
#include "win32.h"

#include "registry.h"

#include <shellapi.h>

namespace kalnora {

std::wstring utf16(std::string_view text) {
    // Windows would stop reading at a NUL and act on the shortened text, so such input becomes
    // empty instead.
    if (text.empty() || text.find('\0') != std::string_view::npos) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string systemMessage(unsigned long code) {
    wchar_t* buffer = nullptr;
    // Windows allocates the text, hence the LocalFree below. Inserts such as %1 stay as they are,
    // since no values are passed for them.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer ? buffer : L"", n);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "winapi error #" + std::to_string(code);
    return utf8(text);
}

error winError(unsigned long code) { return error(systemMessage(code), code); }

std::string quoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows: then each is doubled.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\'); // the closing quote follows
    return out + "\"";
}

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line = quoteArgument(program);
    for (const auto& arg : args) line += " " + quoteArgument(arg);
    return line;
}

UINT registerWindowMessage(std::string_view name) { return RegisterWindowMessageW(utf16(name).c_str()); }

void openExternal(std::string_view address) {
    ShellExecuteW(nullptr, L"open", utf16(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

unsigned windowDpi(HWND window) {
    using forWindow = UINT(WINAPI*)(HWND);
    using forSystem = UINT(WINAPI*)();
    static const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    // Looked up at run time, because a direct import would keep the program from loading on older
    // Windows without these functions. A result of 0 falls through to the next source, and at last
    // to 96, the 100% scale.
    static const auto dpiForWindow =
        reinterpret_cast<forWindow>(user32 ? GetProcAddress(user32, "GetDpiForWindow") : nullptr);
    static const auto dpiForSystem =
        reinterpret_cast<forSystem>(user32 ? GetProcAddress(user32, "GetDpiForSystem") : nullptr);
    if (window && dpiForWindow) {
        if (UINT dpi = dpiForWindow(window)) return dpi;
    }
    if (dpiForSystem) {
        if (UINT dpi = dpiForSystem()) return dpi;
    }
    return 96;
}

bool systemUsesDarkApps() { return readInteger(openPersonalize(), "AppsUseLightTheme") == 0ULL; }

} // namespace kalnora
