// Task dialogs: every question and notice of the program, with a plain
// message box where task dialogs are unavailable.
#pragma once

#include "buttons.h"
#include "error.h"
#include "text.h"

#include <functional>
#include <string>
#include <vector>

#include <windows.h>
#include <commctrl.h>

namespace kalnora {

// One command link: its label, then optionally a line feed and its note.
struct dialogButton {
    int id = 0;
    std::string text;
};

// One task dialog, described by value.
struct dialog {
    HWND ownerWindow = nullptr; // centred on it when given, else on the monitor
    std::string title = "Kalnora";
    std::string instruction;
    std::string content;
    std::string details; // empty: no expandable area
    PCWSTR icon = TD_INFORMATION_ICON; // TD_WARNING_ICON, TD_ERROR_ICON or TD_INFORMATION_ICON
    std::vector<dialogButton> buttons;
    int defaultButton = 0; // 0: the first link
    // Called with the dialog's window as soon as it exists; the window is
    // valid only until `show` returns.
    std::function<void(HWND)> onCreated;

    // Shows the dialog on the calling (UI) thread and waits for it: the chosen
    // link's id, or IDCANCEL when dismissed. `language` picks the expander's label.
    int show(lang language) const;
    // A message box with the instruction and content; then `defaultButton`,
    // or IDCANCEL when there is none.
    int fallback() const;
};

// The folder the user chose in the folder dialog; `chosen` is false after a
// cancel, which is no error.
struct pickedFolder {
    std::string path;
    bool chosen = false;
};

// The common file dialog in folder mode, modal over `owner`, titled `title`,
// opening in `start` when that names a folder that exists. Needs COM
// initialised as a single-threaded apartment on the calling thread.
result<pickedFolder> pickFolder(HWND owner, const std::string& start, const std::string& title);

} // namespace kalnora
