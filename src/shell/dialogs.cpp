#include "dialogs.h"

#include "win32.h"

#include <shobjidl.h>

namespace kalnora {

namespace {

static_assert(sizeof(TASKDIALOGCONFIG) == 160 && sizeof(TASKDIALOG_BUTTON) == 12, "packed as Windows expects");

using taskDialogIndirectFn = decltype(&TaskDialogIndirect);

// TaskDialogIndirect exists only in version 6 of the common controls, which
// the program's manifest selects; looked up by name so that a system without
// it still starts and falls back to a message box.
taskDialogIndirectFn findTaskDialogIndirect() {
    HMODULE controls = GetModuleHandleW(L"comctl32.dll");
    if (!controls) controls = LoadLibraryW(L"comctl32.dll"); // stays loaded for the life of the process
    if (!controls) return nullptr;
    return reinterpret_cast<taskDialogIndirectFn>(GetProcAddress(controls, "TaskDialogIndirect"));
}

// The handler of the dialog being shown. Only the UI thread shows dialogs;
// a dialog shown from another's modal loop takes the slot over, which is
// harmless: the outer dialog has long been created by then.
std::function<void(HWND)> createdHandler;

HRESULT CALLBACK notified(HWND window, UINT notification, WPARAM, LPARAM, LONG_PTR) {
    if (notification == TDN_CREATED && createdHandler) createdHandler(window);
    return S_OK;
}

// A text for the dialog, or null for an empty one.
PCWSTR textOrNull(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

} // namespace

int dialog::show(lang language) const {
    static const taskDialogIndirectFn taskDialogIndirect = findTaskDialogIndirect();
    if (!taskDialogIndirect) return fallback();

    // Every converted text lives until the dialog has closed.
    std::wstring titleText = utf16(title), instructionText = utf16(instruction), contentText = utf16(content),
                 detailsText = utf16(details), expanderText = utf16(say(language, "details"));
    std::vector<std::wstring> buttonTexts;
    std::vector<TASKDIALOG_BUTTON> links;
    buttonTexts.reserve(buttons.size());
    for (const dialogButton& button : buttons) buttonTexts.push_back(utf16(button.text));
    for (size_t i = 0; i < buttons.size(); ++i) links.push_back({buttons[i].id, textOrNull(buttonTexts[i])});

    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = ownerWindow;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_USE_COMMAND_LINKS;
    if (ownerWindow) config.dwFlags |= TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = textOrNull(titleText);
    config.pszMainIcon = icon;
    config.pszMainInstruction = textOrNull(instructionText);
    config.pszContent = textOrNull(contentText);
    config.cButtons = static_cast<UINT>(links.size());
    config.pButtons = links.empty() ? nullptr : links.data();
    config.nDefaultButton = defaultButton;
    if (!detailsText.empty()) {
        config.pszExpandedInformation = detailsText.c_str();
        config.pszExpandedControlText = textOrNull(expanderText);
        config.pszCollapsedControlText = textOrNull(expanderText);
    }
    config.pfCallback = notified;

    int chosen = 0;
    createdHandler = onCreated;
    HRESULT result = taskDialogIndirect(&config, &chosen, nullptr, nullptr);
    createdHandler = nullptr;
    return SUCCEEDED(result) ? chosen : fallback();
}

int dialog::fallback() const {
    std::string message = content.empty() ? instruction : instruction + "\n\n" + content;
    MessageBoxW(ownerWindow, utf16(message).c_str(), utf16(title).c_str(), MB_ICONERROR);
    return defaultButton != 0 ? defaultButton : IDCANCEL;
}

namespace {

// FOS_NOCHANGEDIR | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST
constexpr FILEOPENDIALOGOPTIONS folderOptions = 0x868;
static_assert(folderOptions == (FOS_NOCHANGEDIR | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST));

// An error for a failed COM call: its result code and the system's text for it.
error comError(HRESULT result) { return winError(static_cast<unsigned long>(result)); }

} // namespace

result<pickedFolder> pickFolder(HWND owner, const std::string& start, const std::string& title) {
    comPtr<IFileOpenDialog> dialog;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  reinterpret_cast<void**>(dialog.put()));
    if (FAILED(hr)) return {{}, comError(hr)};
    if (!dialog) return {{}, comError(E_NOINTERFACE)};

    FILEOPENDIALOGOPTIONS options = 0;
    if (hr = dialog->GetOptions(&options); FAILED(hr)) return {{}, comError(hr)};
    if (hr = dialog->SetOptions(options | folderOptions); FAILED(hr)) return {{}, comError(hr)};
    if (hr = dialog->SetTitle(utf16(title).c_str()); FAILED(hr)) return {{}, comError(hr)};

    // A start folder that does not exist, is no path, or is a file leaves the dialog where Windows
    // opens it: a dialog set to open "in" a file cannot be answered under Wine.
    if (std::wstring folder = utf16(start); !folder.empty()) {
        comPtr<IShellItem> item;
        SFGAOF kind = 0;
        if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem,
                                                  reinterpret_cast<void**>(item.put()))) &&
            item && SUCCEEDED(item->GetAttributes(SFGAO_FOLDER, &kind)) && (kind & SFGAO_FOLDER))
            dialog->SetFolder(item.get());
    }

    hr = dialog->Show(owner);
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return {{}, {}};
    if (FAILED(hr)) return {{}, comError(hr)};

    comPtr<IShellItem> chosen;
    hr = dialog->GetResult(chosen.put());
    if (FAILED(hr)) return {{}, comError(hr)};
    if (!chosen) return {{}, comError(E_POINTER)};
    PWSTR raw = nullptr;
    if (hr = chosen->GetDisplayName(SIGDN_FILESYSPATH, &raw); FAILED(hr)) return {{}, comError(hr)};
    std::string path = raw ? utf8(raw) : std::string();
    CoTaskMemFree(raw);
    return {{path, !path.empty()}, {}};
}

} // namespace kalnora
