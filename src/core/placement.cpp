/*
 * Works out window rectangles from plain numbers: a default one, one stepped off an existing
 * window, and one read back from saved JSON. Sizes written for 96 DPI go through one scaling
 * helper before they meet a work area's limits. Reading a saved placement stops with no value at
 * the first check that fails, so callers must handle its absence.
 */
#include "placement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kalnora {

namespace {

constexpr int minimumSavedSide = 200;

// A side of the saved rectangle: a number truncated toward zero, 0 for
// anything else; nothing when it does not fit a signed 32-bit integer.
std::optional<int> side(const nlohmann::json& placement, const char* key) {
    auto it = placement.find(key);
    if (it == placement.end() || !it->is_number()) return 0;
    // Truncation comes before the range test, so 2147483647.5 still fits; the negated test turns
    // away NaN too.
    double value = std::trunc(it->get<double>());
    // Large 64-bit integers lose no relevant precision as doubles: they are out of range either way.
    if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    return static_cast<int>(value);
}

} // namespace

int scaled(int base, unsigned dpi) { return static_cast<int>(dpi / 96.0 * base); }

windowRect defaultWindowRect(unsigned dpi, std::optional<rect> workArea) {
    int w = scaled(1280, dpi);
    int h = scaled(860, dpi);
    if (!workArea) return {defaultPosition, defaultPosition, w, h};
    long long areaW = static_cast<long long>(workArea->Right) - workArea->Left;
    long long areaH = static_cast<long long>(workArea->Bottom) - workArea->Top;
    // On a 1366 × 728 work area at 96 DPI this caps 1280 × 860 to 1256 × 669, placed 55 from the
    // left and 29 from the top.
    w = static_cast<int>(std::min<long long>(w, areaW * 92 / 100));
    h = static_cast<int>(std::min<long long>(h, areaH * 92 / 100));
    return {static_cast<int>(workArea->Left + (areaW - w) / 2), static_cast<int>(workArea->Top + (areaH - h) / 2), w,
            h};
}

point minTrackSize(unsigned dpi) { return {scaled(420, dpi), scaled(380, dpi)}; }

std::optional<windowPlacement> placementFromState(const nlohmann::json& windowFile,
                                                  const std::function<bool(const rect&)>& onSomeMonitor) {
    if (!windowFile.is_object()) return std::nullopt;
    auto it = windowFile.find("placement");
    if (it == windowFile.end() || !it->is_object()) return std::nullopt;
    const nlohmann::json& saved = *it;

    // Missing sides count as 0, so a placement with only right 800 and bottom 600 still passes as
    // 0, 0, 800, 600.
    auto left = side(saved, "left"), top = side(saved, "top"), right = side(saved, "right"),
         bottom = side(saved, "bottom");
    if (!left || !top || !right || !bottom) return std::nullopt;
    // In 64 bits, so that sides far apart cannot overflow into a small size.
    if (static_cast<long long>(*right) - *left < minimumSavedSide ||
        static_cast<long long>(*bottom) - *top < minimumSavedSide)
        return std::nullopt;
    rect normal{*left, *top, *right, *bottom};
    if (!onSomeMonitor(normal)) return std::nullopt;

    auto maximized = saved.find("maximized");
    // The type is tested before get<bool>(), which throws on other types; a saved 1 or "true"
    // counts as not maximized.
    bool wasMaximized = maximized != saved.end() && maximized->is_boolean() && maximized->get<bool>();
    return windowPlacement{normal, wasMaximized};
}

nlohmann::json placementJson(const windowPlacement& placement) {
    const rect& r = placement.NormalPosition;
    return {{"left", r.Left},
            {"top", r.Top},
            {"right", r.Right},
            {"bottom", r.Bottom},
            {"maximized", placement.Maximized}};
}

windowRect cascadePlace(const rect& from, unsigned dpi, std::optional<rect> workArea) {
    int w = from.Right - from.Left, h = from.Bottom - from.Top;
    int step = scaled(32, dpi);
    int x = from.Left + step, y = from.Top + step;
    if (workArea) {
        const rect& work = *workArea;
        w = std::min<int>(w, work.Right - work.Left);
        h = std::min<int>(h, work.Bottom - work.Top);
        // With a right edge of 1920, an 800 wide window stepped to x = 1132 would end at 1932, so
        // it moves back to 1120.
        if (work.Right < x + w) x = std::max<int>(work.Right - w, work.Left);
        if (work.Bottom < y + h) y = std::max<int>(work.Bottom - h, work.Top);
    }
    return {x, y, w, h};
}

rect screenFromWorkspace(const rect& r, const rect& monitor, const rect& workArea) {
    // A taskbar 48 high along the top makes dy 48, so a workspace top of 100 is 148 on screen;
    // along the bottom it changes nothing.
    int dx = workArea.Left - monitor.Left, dy = workArea.Top - monitor.Top;
    return {r.Left + dx, r.Top + dy, r.Right + dx, r.Bottom + dy};
}

} // namespace kalnora
