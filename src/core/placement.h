// Where the main window opens and how small it may get: the default size
// and position, the minimum tracking size, and the placement remembered in
// window.json. Pure: the caller supplies the DPI, the work area and the
// monitor test.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

#include <windows.h>

namespace kalnora {

// A window's position and size in physical pixels.
struct windowRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;

    bool operator==(const windowRect&) const = default;
};

// A size given for 96 DPI at the given DPI: (dpi / 96) × base, truncated.
int scaled(int base, unsigned dpi);

// The first-start rectangle: 1280 × 860 scaled, centred on the work area and
// never more than 92 % of it; CW_USEDEFAULT for the position without one.
windowRect defaultWindowRect(unsigned dpi, std::optional<RECT> workArea);

// The smallest size the user can drag a window to: 420 × 380 scaled.
SIZE minTrackSize(unsigned dpi);

// Where a page window opens after the window whose normal-position
// rectangle is `from`: the same size (at most the work area's), one step
// (32 scaled) right and down, held inside the work area's right and bottom
// edges when one is known.
windowRect cascadePlace(const RECT& from, unsigned dpi, std::optional<RECT> workArea);

// A rectangle in workspace coordinates (GetWindowPlacement's, which start at
// the work area's corner) in screen coordinates, on a monitor with that work area.
RECT screenFromWorkspace(const RECT& r, const RECT& monitor, const RECT& workArea);

// The placement saved in window.json ("placement"), when it can be used: at
// least 200 × 200 and touching a monitor. Sides that are not numbers count as
// 0; fractions are truncated. A side outside the signed 32-bit range cannot
// have come from Windows, so such a placement is not used at all.
std::optional<WINDOWPLACEMENT> placementFromState(const nlohmann::json& windowFile,
                                                  const std::function<bool(const RECT&)>& onSomeMonitor);

// The "placement" object saved for a placement GetWindowPlacement reported.
nlohmann::json placementJson(const WINDOWPLACEMENT& placement);

} // namespace kalnora
