// Finds, reads and presses the program's task dialogs (and the message box
// that stands in for them) and its folder dialog from a test, in this process
// or another one.
#pragma once

#include "win32.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kalnora::testing {

// One command link as the dialog shows it.
struct commandLink {
    int id = 0;
    std::string label;
    std::string note; // empty for a link without one
    bool isDefault = false;

    bool operator==(const commandLink&) const = default;
};

// What a task dialog shows. A message box reads as its message in
// `instruction` and nothing else.
struct dialogView {
    std::string title;
    std::string instruction;
    std::string content;
    std::string expander; // the details expander's label; empty when there is no expander
    std::string details;  // the text of the details area
    bool detailsShown = false;
    std::vector<commandLink> links;
};

// The first visible dialog window titled `title` (of process `processId`,
// any process when 0) that appears within `limit`; null when none does.
HWND findDialog(std::chrono::milliseconds limit, DWORD processId = 0, std::string_view title = "Kalnora");

dialogView readDialog(HWND dialog);

// Chooses the command link `id`, as a click on it would: handed to the
// dialog's loop, which ends the dialog later (waitDialogClosed); false when
// the dialog could not be reached.
bool pressButton(HWND dialog, int id);
// Closes the dialog as its close box does, later as pressButton.
bool dismissDialog(HWND dialog);
// Opens or closes the details area, as a click on the expander would.
bool toggleDetails(HWND dialog);

// True once the dialog has closed, false when it is still open after `limit`.
bool waitDialogClosed(HWND dialog, std::chrono::milliseconds limit);

// ---- The common file dialog in folder mode (the folder picker) ----

// The first visible common file dialog titled `title` (of process
// `processId`, any when 0) that appears within `limit`; null when none does.
// A task dialog of the same title is not one: a file dialog has a name box.
HWND findFileDialog(std::chrono::milliseconds limit, DWORD processId, std::string_view title);
// The text of the dialog's title bar.
std::string dialogTitle(HWND dialog);
// Types `folder` into the dialog's name box and presses OK, as a person
// would; a relative name is taken inside the folder the dialog shows.
bool chooseFolder(HWND dialog, const std::string& folder);
// Presses Cancel.
bool cancelFileDialog(HWND dialog);

// Sends a registered message ("Kalnora.Activate", "Kalnora.Quit") and gives
// the window's answer, 0 when it did not answer within `limit`.
LRESULT sendRegisteredMessage(HWND window, std::string_view name, std::chrono::milliseconds limit);

} // namespace kalnora::testing
