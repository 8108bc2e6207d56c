// Browser mode: the application in the user's web browser, with a small
// dialog as the sign that it runs; and the dialog for a missing web view.
#include "app.h"

#include "contract.h"
#include "dialogs.h"

#include <winhttp.h>

#include <optional>
#include <type_traits>

namespace kalnora {

namespace {

// winhttp is bound on first use: only a smoke run in browser mode needs it,
// and loading it (with what it loads) at every start costs memory.
struct winHttpFunctions {
    decltype(&WinHttpCrackUrl) crackUrl = nullptr;
    decltype(&WinHttpOpen) open = nullptr;
    decltype(&WinHttpSetTimeouts) setTimeouts = nullptr;
    decltype(&WinHttpConnect) connect = nullptr;
    decltype(&WinHttpOpenRequest) openRequest = nullptr;
    decltype(&WinHttpSendRequest) sendRequest = nullptr;
    decltype(&WinHttpReceiveResponse) receiveResponse = nullptr;
    decltype(&WinHttpQueryHeaders) queryHeaders = nullptr;
    decltype(&WinHttpCloseHandle) closeHandle = nullptr;
};

// The functions, or none when the system has no winhttp.
const winHttpFunctions* winHttp() {
    static const std::optional<winHttpFunctions> bound = []() -> std::optional<winHttpFunctions> {
        HMODULE dll = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); // kept for the run
        if (!dll) return std::nullopt;
        winHttpFunctions f;
        bool all = true;
        auto bind = [&](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
            all = all && slot;
        };
        bind(f.crackUrl, "WinHttpCrackUrl");
        bind(f.open, "WinHttpOpen");
        bind(f.setTimeouts, "WinHttpSetTimeouts");
        bind(f.connect, "WinHttpConnect");
        bind(f.openRequest, "WinHttpOpenRequest");
        bind(f.sendRequest, "WinHttpSendRequest");
        bind(f.receiveResponse, "WinHttpReceiveResponse");
        bind(f.queryHeaders, "WinHttpQueryHeaders");
        bind(f.closeHandle, "WinHttpCloseHandle");
        if (!all) return std::nullopt;
        return f;
    }();
    return bound ? &*bound : nullptr;
}

// GET of an address on the local server, following redirects; the status,
// or none when no response came within the limit.
std::optional<DWORD> httpStatus(const std::string& address, std::chrono::milliseconds limit) {
    const winHttpFunctions* http = winHttp();
    if (!http) return std::nullopt;
    std::wstring url = utf16(address);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!http->crackUrl(url.c_str(), 0, 0, &parts)) return std::nullopt;
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength + parts.dwExtraInfoLength);

    struct internetHandle {
        HINTERNET h;
        ~internetHandle() {
            if (h) winHttp()->closeHandle(h);
        }
    };
    internetHandle session{http->open(L"Kalnora", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.h) return std::nullopt;
    int ms = static_cast<int>(limit.count());
    http->setTimeouts(session.h, ms, ms, ms, ms);
    internetHandle connection{http->connect(session.h, host.c_str(), parts.nPort, 0)};
    if (!connection.h) return std::nullopt;
    internetHandle request{http->openRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, 0)};
    if (!request.h || !http->sendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !http->receiveResponse(request.h, nullptr))
        return std::nullopt;
    DWORD status = 0, size = sizeof status;
    if (!http->queryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    return status;
}

} // namespace

void app::webviewMissing() {
    if (smoke) {
        smokeFail("WebView2 is not installed");
        return;
    }
    dialog d = makeDialog(nullptr, TD_WARNING_ICON, "webviewTitle", say(lang, "webviewText"),
                          {link(buttonOpenBrowser, "openBrowser"), link(buttonGetWebview, "getWebview"),
                           link(buttonClose, "close")},
                          buttonOpenBrowser);
    switch (ask(d)) {
    case answerAbandoned: return;
    case buttonOpenBrowser: startBrowserMode(); return;
    case buttonGetWebview:
        openExternal(webviewDownloadPage);
        finish();
        return;
    default: finish(); return;
    }
}

void app::browserReady() {
    if (smoke) {
        // Well inside the run's deadline, which needs the UI thread to end the run.
        if (auto status = httpStatus(appAddress(), std::chrono::seconds(30))) {
            smoke->PageReady = *status == 200;
            smoke->Path = contract::appPage;
        }
        beginClose();
        return;
    }
    openExternal(appAddress());
    // One running-in-the-browser dialog at a time: while it is open (a later
    // server after a data move or a restart), it offers the new address.
    if (taskDialog) return;
    while (!closing.begun) {
        dialog d = makeDialog(nullptr, TD_INFORMATION_ICON, "browserTitle", say(lang, "browserText"),
                              {link(buttonBrowserAgain, "browserAgain"), link(buttonQuit, "quit")}, buttonQuit);
        d.onCreated = [this](HWND w) { taskDialog = w; };
        int chosen = ask(d);
        taskDialog = nullptr;
        if (chosen != buttonBrowserAgain || closing.begun) break;
        openExternal(appAddress());
    }
    beginClose();
}

} // namespace kalnora
