/*
 * Combines a DPI scale with a text scale, and divides the DPI part out again to recover the text
 * scale.
 */
#include "page_scale.h"

#include <cmath>

namespace kalnora {

double pageScale(unsigned dpi, double textScale) { return (dpi ? dpi : 96) / 96.0 * textScale; }

double textScaleOf(double firstScale, unsigned dpi) {
    if (!std::isfinite(firstScale) || firstScale <= 0 || dpi == 0) return 1;
    // At 144 DPI a first scale of 1.8 gives 1.8 / 1.5, so 120 percent.
    double percent = std::round(firstScale / (dpi / 96.0) * 100);
    // Windows' text size setting runs from 100 % to 225 %.
    if (percent < 100 || percent > 225) return 1;
    return percent / 100;
}

} // namespace kalnora
