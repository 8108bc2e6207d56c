// The scale a web view draws its page at. WebView2's rasterization scale is
// the monitor's DPI scale combined with the user's text scale
// (ICoreWebView2Controller3 RasterizationScale,
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller3#get_rasterizationscale);
// the launcher keeps the text scale of the runtime's first figure and sets the
// figure itself when its window's DPI changes.
#pragma once

namespace kalnora {

// The rasterization scale for a window at `dpi`: dpi / 96 times the text scale.
double pageScale(unsigned dpi, double textScale);

// The text scale that a web view's first rasterization scale carries beyond
// its window's DPI, in whole percent as Windows stores it (1.00 to 2.25); 1
// when the two figures make no such scale (a monitor change while the web view
// was made, a runtime that reports none).
double textScaleOf(double firstScale, unsigned dpi);

} // namespace kalnora
