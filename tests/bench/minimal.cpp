// The smallest Win32 program whose first window is a task dialog, as the
// launcher's is: version 6 of the common controls (its manifest), one
// TaskDialogIndirect with two command links, ending when the dialog closes.
// The benchmark measures the launcher's start-up and memory against it.
#include "minimal.h"

#include <windows.h>
#include <commctrl.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const TASKDIALOG_BUTTON links[] = {{107, L"Again\nA note under the link."}, {108, L"Quit"}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_USE_COMMAND_LINKS;
    config.pszWindowTitle = L"Minimal";
    config.pszMainIcon = TD_INFORMATION_ICON;
    config.pszMainInstruction = L"A minimal program is running";
    config.pszContent = L"It shows this dialog and ends when the dialog closes.";
    config.cButtons = 2;
    config.pButtons = links;
    config.nDefaultButton = 108;
    int chosen = 0;
    return SUCCEEDED(TaskDialogIndirect(&config, &chosen, nullptr, nullptr)) ? 0 : 1;
}
