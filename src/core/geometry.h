// Window geometry as the placement arithmetic works on it: the launcher's own
// forms of the Windows structures it needs (the shell converts to and from
// RECT, POINT and WINDOWPLACEMENT), in physical pixels.
#pragma once

#include <climits>

namespace kalnora {

// A point, as POINT.
struct point {
    int X = 0;
    int Y = 0;

    bool operator==(const point&) const = default;
};

// A rectangle by its edges, as RECT.
struct rect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;

    bool operator==(const rect&) const = default;
};

// What a window placement says that the launcher keeps: the normal-position
// rectangle, and whether the window is shown maximized (any other showing,
// minimised included, comes back normal).
struct windowPlacement {
    rect NormalPosition;
    bool Maximized = false;

    bool operator==(const windowPlacement&) const = default;
};

// The position that lets Windows choose (CW_USEDEFAULT).
inline constexpr int defaultPosition = INT_MIN;

// A window's position and size in physical pixels.
struct windowRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;

    bool operator==(const windowRect&) const = default;
};

} // namespace kalnora
