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
std::optional<LONG> side(const nlohmann::json& placement, const char* key) {
    auto it = placement.find(key);
    if (it == placement.end() || !it->is_number()) return 0;
    double value = std::trunc(it->get<double>());
    // Large 64-bit integers lose no relevant precision as doubles: they are out of range either way.
    if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    return static_cast<LONG>(value);
}

} // namespace

int scaled(int base, unsigned dpi) { return static_cast<int>(dpi / 96.0 * base); }

windowRect defaultWindowRect(unsigned dpi, std::optional<RECT> workArea) {
    int w = scaled(1280, dpi);
    int h = scaled(860, dpi);
    if (!workArea) return {CW_USEDEFAULT, CW_USEDEFAULT, w, h};
    long long areaW = static_cast<long long>(workArea->right) - workArea->left;
    long long areaH = static_cast<long long>(workArea->bottom) - workArea->top;
    w = static_cast<int>(std::min<long long>(w, areaW * 92 / 100));
    h = static_cast<int>(std::min<long long>(h, areaH * 92 / 100));
    return {static_cast<int>(workArea->left + (areaW - w) / 2), static_cast<int>(workArea->top + (areaH - h) / 2), w,
            h};
}

SIZE minTrackSize(unsigned dpi) { return {scaled(420, dpi), scaled(380, dpi)}; }

std::optional<WINDOWPLACEMENT> placementFromState(const nlohmann::json& windowFile,
                                                  const std::function<bool(const RECT&)>& onSomeMonitor) {
    if (!windowFile.is_object()) return std::nullopt;
    auto it = windowFile.find("placement");
    if (it == windowFile.end() || !it->is_object()) return std::nullopt;
    const nlohmann::json& saved = *it;

    auto left = side(saved, "left"), top = side(saved, "top"), right = side(saved, "right"),
         bottom = side(saved, "bottom");
    if (!left || !top || !right || !bottom) return std::nullopt;
    // In 64 bits, so that sides far apart cannot overflow into a small size.
    if (static_cast<long long>(*right) - *left < minimumSavedSide ||
        static_cast<long long>(*bottom) - *top < minimumSavedSide)
        return std::nullopt;
    RECT normal{*left, *top, *right, *bottom};
    if (!onSomeMonitor(normal)) return std::nullopt;

    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    auto maximized = saved.find("maximized");
    bool wasMaximized = maximized != saved.end() && maximized->is_boolean() && maximized->get<bool>();
    placement.showCmd = wasMaximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
    placement.rcNormalPosition = normal;
    return placement;
}

nlohmann::json placementJson(const WINDOWPLACEMENT& placement) {
    const RECT& r = placement.rcNormalPosition;
    return {{"left", r.left},
            {"top", r.top},
            {"right", r.right},
            {"bottom", r.bottom},
            {"maximized", placement.showCmd == SW_SHOWMAXIMIZED}};
}

windowRect cascadePlace(const RECT& from, unsigned dpi, std::optional<RECT> workArea) {
    int w = from.right - from.left, h = from.bottom - from.top;
    int step = scaled(32, dpi);
    int x = from.left + step, y = from.top + step;
    if (workArea) {
        const RECT& work = *workArea;
        w = std::min<int>(w, work.right - work.left);
        h = std::min<int>(h, work.bottom - work.top);
        if (work.right < x + w) x = std::max<int>(work.right - w, work.left);
        if (work.bottom < y + h) y = std::max<int>(work.bottom - h, work.top);
    }
    return {x, y, w, h};
}

RECT screenFromWorkspace(const RECT& r, const RECT& monitor, const RECT& workArea) {
    LONG dx = workArea.left - monitor.left, dy = workArea.top - monitor.top;
    return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

} // namespace kalnora
