// What the benchmark and the minimal program agree on.
#pragma once

// The window title of the minimal program's one task dialog.
inline constexpr char minimalDialogTitle[] = "Minimal";
