// Where the main window opens and how small it may get: the default size
// and position, the minimum tracking size, and the placement remembered in
// window.json. Pure: the caller supplies the DPI, the work area and the
// monitor test.
#pragma once

#include "geometry.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace kalnora {

// A size given for 96 DPI at the given DPI: (dpi / 96) × base, truncated.
int scaled(int base, unsigned dpi);

// The first-start rectangle: 1280 × 860 scaled, centred on the work area and
// never more than 92 % of it; defaultPosition for the position without one.
windowRect defaultWindowRect(unsigned dpi, std::optional<rect> workArea);

// The smallest size the user can drag a window to: 420 × 380 scaled, as the
// point that MINMAXINFO takes it in.
point minTrackSize(unsigned dpi);

// Where a page window opens after the window whose normal-position
// rectangle is `from`: the same size (at most the work area's), one step
// (32 scaled) right and down, held inside the work area's right and bottom
// edges when one is known.
windowRect cascadePlace(const rect& from, unsigned dpi, std::optional<rect> workArea);

// A rectangle in workspace coordinates (GetWindowPlacement's, which start at
// the work area's corner) in screen coordinates, on a monitor with that work area.
rect screenFromWorkspace(const rect& r, const rect& monitor, const rect& workArea);

// The placement saved in window.json ("placement"), when it can be used: at
// least 200 × 200 and touching a monitor. Sides that are not numbers count as
// 0; fractions are truncated. A side outside the signed 32-bit range cannot
// have come from Windows, so such a placement is not used at all.
std::optional<windowPlacement> placementFromState(const nlohmann::json& windowFile,
                                                  const std::function<bool(const rect&)>& onSomeMonitor);

// The "placement" object saved for a window's placement.
nlohmann::json placementJson(const windowPlacement& placement);

} // namespace kalnora
