#include "runtime.h"

#include <wincrypt.h>
#include <winver.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace kalnora::runtime {

// ---- journal ----

namespace {

std::mutex journalMu;

} // namespace

HMODULE thisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&thisModule), &module);
    return module;
}

bool failing(std::string_view what) {
    std::stringstream list(getEnv("KALNORA_TEST_WEBVIEW2_FAIL"));
    for (std::string item; std::getline(list, item, ',');) {
        if (item == what) return true;
    }
    return false;
}

outcome nextOutcome(const char* variable) {
    static std::mutex countMu;
    static std::map<std::string, size_t> counts;
    size_t index;
    {
        std::lock_guard lock(countMu);
        index = counts[variable]++;
    }
    std::vector<std::string> items;
    std::stringstream list(getEnv(variable));
    for (std::string item; std::getline(list, item, ',');) items.push_back(item);
    if (items.empty()) return {};
    std::string item = items[std::min(index, items.size() - 1)];
    outcome out;
    std::string how = item.substr(0, item.find('@'));
    if (item.find('@') != std::string::npos) {
        std::string delay = item.substr(item.find('@') + 1);
        if (delay.empty() || delay.find_first_not_of("0123456789") != std::string::npos || delay.size() > 7) how = "?";
        else out.delayMs = std::stoi(delay);
    }
    if (how == "ok") out.how = outcome::ok;
    else if (how == "fail") out.how = outcome::fail;
    else if (how == "never") out.how = outcome::never;
    else {
        journal({{"error", std::string(variable) + ": malformed item " + json(item).dump()}});
        out = {outcome::fail, 0};
    }
    return out;
}

void journal(const json& line) {
    std::wstring path = utf16(getEnv("KALNORA_TEST_WEBVIEW2_JOURNAL"));
    if (path.empty()) return;
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(journalMu);
    // Opened per line with shared access, so that several processes append and
    // readers see every line at once.
    uniqueHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    DWORD written = 0;
    WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

HRESULT called(const std::string& call, json args, HRESULT hr) {
    journal({{"call", call}, {"args", std::move(args)}, {"hr", static_cast<long>(hr)}});
    return hr;
}

// ---- text ----

LPWSTR coString(const std::string& text) {
    std::wstring wide = utf16(text);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
    if (out) std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, out);
    return out;
}

std::string textOf(LPCWSTR text) { return text ? utf8(text) : std::string(); }

std::string base64(std::string_view bytes) {
    if (bytes.empty()) return "";
    DWORD n = 0;
    auto flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), flags, nullptr, &n);
    std::string out(n, '\0');
    CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), flags, out.data(), &n);
    out.resize(n);
    return out;
}

std::string unbase64(std::string_view text) {
    DWORD n = 0;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr, nullptr))
        return "";
    std::string out(n, '\0');
    CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                         reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr);
    out.resize(n);
    return out;
}

json hwndJson(HWND window) { return static_cast<long long>(reinterpret_cast<intptr_t>(window)); }

std::string unixPath(const std::wstring& windowsPath) {
    using unixNameFn = char*(CDECL*)(LPCWSTR);
    static auto toUnix = reinterpret_cast<unixNameFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix) return utf8(windowsPath);
    char* name = toUnix(windowsPath.c_str());
    if (!name) return "";
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// ---- versions ----

namespace {

// This DLL's own version resource ("120.0.2210.91"): VS_FIXEDFILEINFO at
// offset 40 of VS_VERSIONINFO, after the header and its key.
std::string ownFileVersion() {
    HRSRC found = FindResourceW(thisModule(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)); // RT_VERSION
    HGLOBAL loaded = found ? LoadResource(thisModule(), found) : nullptr;
    const auto* bytes = loaded ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
    VS_FIXEDFILEINFO fixed{};
    if (!bytes || SizeofResource(thisModule(), found) < 40 + sizeof fixed) return "";
    std::memcpy(&fixed, bytes + 40, sizeof fixed);
    if (fixed.dwSignature != 0xFEEF04BD) return "";
    return std::to_string(HIWORD(fixed.dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed.dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed.dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed.dwFileVersionLS));
}

} // namespace

std::string runtimeVersion() {
    wchar_t buffer[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(thisModule(), buffer, MAX_PATH * 2);
    std::string path = utf8(std::wstring_view(buffer, n));
    // <runtime folder>\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll, or a
    // fixed-version runtime's <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll,
    // whose folder is no version ("Microsoft.WebView2.FixedVersionRuntime.<version>.x64"
    // as Microsoft ships it, but any folder an administrator names): the
    // version the DLL carries in its resource.
    std::vector<std::string> parts;
    std::stringstream in(path);
    for (std::string part; std::getline(in, part, '\\');) parts.push_back(part);
    if (parts.size() >= 4 && _stricmp(parts[parts.size() - 1].c_str(), "EmbeddedBrowserWebView.dll") == 0 &&
        _stricmp(parts[parts.size() - 2].c_str(), "x64") == 0 &&
        _stricmp(parts[parts.size() - 3].c_str(), "EBWebView") == 0) {
        const std::string& folder = parts[parts.size() - 4];
        bool versionNamed = !folder.empty() && folder.find_first_not_of("0123456789.") == std::string::npos;
        return versionNamed ? folder : ownFileVersion();
    }
    std::string configured = getEnv("KALNORA_TEST_WEBVIEW2_VERSION");
    return configured.empty() ? "120.0.2210.91" : configured;
}

// ---- UI queue ----

namespace {
constexpr UINT runTasks = WM_APP + 7;
constexpr wchar_t queueClass[] = L"KalnoraTestWebView2Queue";
} // namespace

uiQueue* uiQueue::current() {
    // One per thread, kept for the life of the process: tasks may still arrive
    // from the browser's reader after every web view of the thread is gone.
    thread_local uiQueue* queue = nullptr;
    if (queue) return queue;
    static std::once_flag registered;
    std::call_once(registered, [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = procedure;
        wc.hInstance = thisModule();
        wc.lpszClassName = queueClass;
        RegisterClassExW(&wc);
    });
    queue = new uiQueue();
    queue->thread_ = GetCurrentThreadId();
    queue->window_ = CreateWindowExW(0, queueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, thisModule(), nullptr);
    SetWindowLongPtrW(queue->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(queue));
    return queue;
}

void uiQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(task));
    }
    // A wake-up for every task: a modal loop of the host may throw a message
    // away (Wine's dialog loop drops the one it takes once its dialog has
    // ended), and the next wake-up then runs what that one would have.
    PostMessageW(window_, runTasks, 0, 0);
}

void uiQueue::run() {
    // The tasks waiting now, one at a time from the front: a nested message
    // loop inside a task runs those behind it from their own wake-ups, in order.
    size_t waiting = 0;
    {
        std::lock_guard lock(mu_);
        waiting = tasks_.size();
    }
    for (; waiting > 0; --waiting) {
        std::function<void()> task;
        {
            std::lock_guard lock(mu_);
            if (tasks_.empty()) return; // a loop inside an earlier task ran them
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

LRESULT CALLBACK uiQueue::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == runTasks) {
        if (auto* queue = reinterpret_cast<uiQueue*>(GetWindowLongPtrW(window, GWLP_USERDATA))) queue->run();
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

} // namespace kalnora::runtime
