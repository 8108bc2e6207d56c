// The main window: its class, its placement, and the messages it shares
// with the page windows.
#include "app.h"

#include "instance.h"
#include "placement.h"

namespace kalnora {

namespace {

// Only the main window's branch of windowProc answers this number, by draining the queue, so it
// has to be posted to that window.
constexpr UINT wakeUpMessage = WM_APP + 1;

} // namespace

bool app::createWindow(bool hidden) {
    GetModuleHandleExW(0, nullptr, &instance);
    icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    int small = scaled(16, windowDpi(nullptr));
    iconSmall = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, small, small, LR_SHARED));
    className = utf16(windowClassName(key));

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hIcon = icon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = className.c_str();
    wc.hIconSm = iconSmall;
    if (!RegisterClassExW(&wc)) {
        logger.printf("window class: %v", winError());
        return false;
    }

    windowRect r = defaultWindowRect(windowDpi(nullptr), primaryWorkArea());
    HWND created = CreateWindowExW(0, className.c_str(), L"Kalnora", WS_OVERLAPPEDWINDOW, r.x, r.y, r.w, r.h, nullptr,
                                   nullptr, instance, nullptr);
    if (!created) {
        logger.printf("window: %v", winError());
        return false;
    }
    HWND hwnd = mainWindow.hwnd = created;
    bool waiting = false;
    {
        std::lock_guard lock(mu);
        wakeWindow = hwnd;
        waiting = !queue.empty();
    }
    if (waiting) PostMessageW(hwnd, wakeUpMessage, 0, 0); // posted before there was a window to wake
    if (dark) useDarkTitleBar(hwnd);
    if (hidden) return true;

    int show = SW_SHOWNORMAL;
    if (auto placement = savedPlacement()) {
        SetWindowPlacement(hwnd, &*placement);
        show = static_cast<int>(placement->showCmd);
    }
    ShowWindow(hwnd, show);
    UpdateWindow(hwnd);
    SetForegroundWindow(hwnd);
    return true;
}

std::optional<rect> app::primaryWorkArea() const {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) return std::nullopt;
    return rectOf(info.rcWork);
}

std::optional<WINDOWPLACEMENT> app::savedPlacement() const {
    // The check fails for a rectangle that touches no monitor, such as one saved on a screen since
    // unplugged.
    auto saved = placementFromState(state.values, [](const rect& r) {
        RECT area = winRect(r);
        return MonitorFromRect(&area, MONITOR_DEFAULTTONULL) != nullptr;
    });
    if (!saved) return std::nullopt;
    return winPlacement(*saved);
}

void app::savePlacement() {
    assertUiThread();
    // A window that is not on screen has no placement of the user's to keep:
    // one never shown (browser mode, a missing web view, a smoke run) would
    // save its default rectangle over the one saved in an earlier run. The
    // main window is hidden only after its placement has been saved.
    HWND hwnd = mainWindow.hwnd;
    if (browserMode || !hwnd || !IsWindowVisible(hwnd)) return;
    WINDOWPLACEMENT wp{};
    // GetWindowPlacement fails unless the length is set first.
    wp.length = sizeof wp;
    if (!GetWindowPlacement(hwnd, &wp)) return;
    state.values["placement"] = placementJson(placementOf(wp));
    if (error err = state.save()) logger.printf("window file: %v", err);
}

// The last activated window wins, unless it is the main window and closing has hidden it. Then the
// last of the extras stands in, or the hidden main window when there are none.
HWND app::front() const {
    HWND hwnd = mainWindow.hwnd;
    if (lastActive && !(lastActive == hwnd && closing.mainHidden)) return lastActive;
    return closing.mainHidden && !extras.empty() ? extras.back()->hwnd : hwnd;
}

// Without an owner, a dialog is centred on the monitor instead of on a window.
HWND app::owner() const { return browserMode ? nullptr : front(); }

LRESULT CALLBACK app::windowProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    app* a = currentApp();
    if (!a) return DefWindowProcW(w, message, wParam, lParam);
    if (auto page = a->extra(w)) return a->extraProc(*page, message, wParam, lParam);
    // While CreateWindowExW runs, the main handle is still null, so the new window's first
    // messages pass this test and are handled below.
    if (a->mainWindow.hwnd && a->mainWindow.hwnd != w) return DefWindowProcW(w, message, wParam, lParam);
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_CLOSE:
        // Returning 0 keeps the window open for now; DefWindowProcW would destroy it at once.
        a->requestClose();
        return 0;
    case wakeUpMessage:
        a->runQueue();
        return 0;
    default:
        break;
    }
    if (auto handled = a->sharedProc(a->mainWindow, w, message, wParam, lParam)) return *handled;
    return DefWindowProcW(w, message, wParam, lParam);
}

// An empty result means the message still needs default handling, even where something was done
// for it here; a value is the final answer.
std::optional<LRESULT> app::sharedProc(webWindow& window, HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_MOVE:
        if (window.embedded && !window.closed && window.web)
            window.web.controller->NotifyParentWindowPositionChanged();
        return std::nullopt;
    case WM_SIZE:
        resizeWeb(window);
        if (window.active && wParam != SIZE_MINIMIZED) focusWeb(window);
        return std::nullopt;
    case WM_ACTIVATE:
        // The high word tells whether the window is minimized, so only the low word is compared.
        window.active = LOWORD(wParam) != WA_INACTIVE;
        if (window.active) {
            // Losing activation does not clear this, so front() still finds the window while
            // another program is in use.
            lastActive = w;
            focusWeb(window);
        }
        return std::nullopt;
    case WM_SETFOCUS:
        focusWeb(window);
        return std::nullopt;
    default:
        break;
    }
    if (message == WM_GETMINMAXINFO) {
        point min = minTrackSize(windowDpi(w));
        reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = POINT{min.X, min.Y};
        return 0;
    }
    if (message == WM_DPICHANGED) {
        // The web view does not follow the monitor by itself (ShouldDetectMonitorScaleChanges
        // is off): its page is scaled to the new DPI here, the user's text scale kept.
        if (window.embedded && !window.closed && window.web) {
            if (HRESULT hr = window.web.followDpi(LOWORD(wParam)); FAILED(hr))
                logger.printf("WebView2 scale%s: %v", windowTag(window), webviewError(hr));
        }
        const RECT& r = *reinterpret_cast<const RECT*>(lParam);
        // Windows suggests this rectangle for the new DPI. Applying it changes the size, and the
        // resulting WM_SIZE fits the web view, which has its new scale by then.
        SetWindowPos(w, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    if (message == activateMsg) {
        // Once closing has begun, no window is raised and no browser opened; the sender learns
        // this from the answer.
        if (closing.begun) return answerClosing;
        if (browserMode) {
            if (!server.origin.empty()) openExternal(appAddress());
        } else {
            HWND f = front();
            // SW_SHOW alone would leave a minimized window minimized.
            if (IsIconic(f)) ShowWindow(f, SW_RESTORE);
            ShowWindow(f, SW_SHOW);
            SetForegroundWindow(f);
        }
        return answerActivated;
    }
    if (message == quitMsg) {
        // Closing is posted rather than run here, so that the sender gets its answer first.
        post([this] { beginClose(); });
        return answerClosing;
    }
    return std::nullopt;
}

} // namespace kalnora
