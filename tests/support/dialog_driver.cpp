#include "dialog_driver.h"

#include <commctrl.h>

#include <thread>

// How Wine's common controls build a task dialog: every part is a child
// window of the dialog (class "#32770"), in this z-order:
//   - the main icon: a "Static" with style SS_ICON;
//   - the main instruction, the content and, when there are details, the
//     expanded information: one "Static" each, hidden while collapsed; a
//     part that is empty gets no control at all;
//   - the command links: one "Button" each, with style BS_COMMANDLINK or
//     BS_DEFCOMMANDLINK for the default one, the link's id as its control id,
//     and its whole text, label and note divided by a line feed, as its text;
//   - the details expander: an owner-drawn "Button" whose text is the label
//     of its present state.
// A message box has a "Static" icon, a "Static" with its message and a push
// button. Escape does not end a task dialog that has no Cancel button there,
// but its close box (WM_CLOSE) and TDM_CLICK_BUTTON with IDCANCEL do.

namespace kalnora::testing {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr UINT sendTimeoutMs = 5000;
// Windows of another process give no signal when they appear or close.
constexpr auto pollInterval = 20ms;

std::string className(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return utf8(name);
}

// WM_GETTEXT, which Windows carries across processes.
std::string windowText(HWND window) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, sendTimeoutMs, &length)) return {};
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                             sendTimeoutMs, &copied))
        return {};
    text.resize(copied);
    return utf8(text);
}

LONG styleOf(HWND window) { return GetWindowLongW(window, GWL_STYLE); }

std::vector<HWND> childrenOf(HWND dialog) {
    std::vector<HWND> children;
    EnumChildWindows(
        dialog,
        [](HWND child, LPARAM found) {
            reinterpret_cast<std::vector<HWND>*>(found)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    return children;
}

bool isExpander(HWND child) { return className(child) == "Button" && (styleOf(child) & BS_TYPEMASK) == BS_OWNERDRAW; }

bool isCommandLink(HWND child) {
    LONG type = styleOf(child) & BS_TYPEMASK;
    return className(child) == "Button" && (type == BS_COMMANDLINK || type == BS_DEFCOMMANDLINK);
}

commandLink readLink(HWND button) {
    commandLink link{GetDlgCtrlID(button), windowText(button), {}, (styleOf(button) & BS_TYPEMASK) == BS_DEFCOMMANDLINK};
    if (size_t lineFeed = link.label.find('\n'); lineFeed != std::string::npos) {
        link.note = link.label.substr(lineFeed + 1);
        link.label.erase(lineFeed);
        if (!link.label.empty() && link.label.back() == '\r') link.label.pop_back();
    }
    return link;
}

template <class condition>
bool waitFor(std::chrono::milliseconds limit, condition done) {
    auto deadline = steady::now() + limit;
    while (!done()) {
        if (steady::now() >= deadline) return false;
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

// The first visible dialog window ("#32770") of the process with the title
// that `accept` also takes, within `limit`.
HWND findDialogWindow(std::chrono::milliseconds limit, DWORD processId, std::string_view title,
                      bool (*accept)(HWND)) {
    struct search {
        DWORD processId;
        std::string_view title;
        bool (*accept)(HWND);
        HWND found = nullptr;
    } wanted{processId, title, accept};
    waitFor(limit, [&] {
        EnumWindows(
            [](HWND window, LPARAM param) {
                auto* wanted = reinterpret_cast<search*>(param);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                // A dialog becomes visible once all its parts exist.
                if (!IsWindowVisible(window) || className(window) != "#32770" ||
                    (wanted->processId && owner != wanted->processId) || windowText(window) != wanted->title ||
                    !wanted->accept(window))
                    return TRUE;
                wanted->found = window;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&wanted));
        return wanted.found != nullptr;
    });
    return wanted.found;
}

// The file dialog's name box: its first "Edit" child (Wine's and Windows'
// folder dialogs both have one, inside a combo box on Windows).
HWND nameBox(HWND dialog) {
    for (HWND child : childrenOf(dialog))
        if (className(child) == "Edit") return child;
    return nullptr;
}

} // namespace

HWND findDialog(std::chrono::milliseconds limit, DWORD processId, std::string_view title) {
    return findDialogWindow(limit, processId, title, [](HWND) { return true; });
}

HWND findFileDialog(std::chrono::milliseconds limit, DWORD processId, std::string_view title) {
    return findDialogWindow(limit, processId, title, [](HWND window) { return nameBox(window) != nullptr; });
}

std::string dialogTitle(HWND dialog) { return windowText(dialog); }

bool chooseFolder(HWND dialog, const std::string& folder) {
    HWND box = nameBox(dialog);
    if (!box) return false;
    std::wstring text = utf16(folder);
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                             sendTimeoutMs, &ignored))
        return false;
    return PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0) != 0;
}

bool cancelFileDialog(HWND dialog) {
    return PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0) != 0;
}

dialogView readDialog(HWND dialog) {
    dialogView view;
    view.title = windowText(dialog);
    std::vector<HWND> labels;
    for (HWND child : childrenOf(dialog)) {
        if (isCommandLink(child)) view.links.push_back(readLink(child));
        else if (isExpander(child)) view.expander = windowText(child);
        else if (className(child) == "Static" && (styleOf(child) & SS_TYPEMASK) != SS_ICON) labels.push_back(child);
    }
    // The expanded information follows the instruction and the content.
    if (!view.expander.empty() && !labels.empty()) {
        HWND details = labels.back();
        labels.pop_back();
        view.details = windowText(details);
        view.detailsShown = IsWindowVisible(details);
    }
    if (labels.size() > 0) view.instruction = windowText(labels[0]);
    if (labels.size() > 1) view.content = windowText(labels[1]);
    return view;
}

// A click reaches a dialog as a posted message that its loop dispatches, and
// so do these. A message sent from another thread would be handled inside the
// loop's wait for its next message: Wine's dialog loop, finding its dialog
// ended when that wait returns, throws away the message it took, which may be
// one the program posted to itself (a queue's wake-up) and then never sees.
bool pressButton(HWND dialog, int id) {
    return PostMessageW(dialog, TDM_CLICK_BUTTON, static_cast<WPARAM>(id), 0) != 0;
}

bool dismissDialog(HWND dialog) { return PostMessageW(dialog, WM_CLOSE, 0, 0) != 0; }

bool toggleDetails(HWND dialog) {
    for (HWND child : childrenOf(dialog)) {
        if (!isExpander(child)) continue;
        DWORD_PTR ignored = 0;
        return SendMessageTimeoutW(child, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, sendTimeoutMs, &ignored) != 0;
    }
    return false;
}

bool waitDialogClosed(HWND dialog, std::chrono::milliseconds limit) {
    // A dialog is hidden as soon as it ends, and destroyed soon after.
    return waitFor(limit, [&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); });
}

LRESULT sendRegisteredMessage(HWND window, std::string_view name, std::chrono::milliseconds limit) {
    // As a second start does: the window may then come to the front.
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    AllowSetForegroundWindow(processId);
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, registerWindowMessage(name), 0, 0, SMTO_ABORTIFHUNG,
                             static_cast<UINT>(limit.count()), &answer))
        return 0;
    return static_cast<LRESULT>(answer);
}

} // namespace kalnora::testing
