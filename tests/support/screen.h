// What a screen shows, read back as a user would see it: a rectangle of the
// screen (the display's own pixels, through the screen's device context),
// PNG pictures decoded and written with WIC, and the few measures of a
// picture that the tests compare.
#pragma once

#include "error.h"
#include "win32.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kalnora::testing {

// Pixels as 0xRRGGBB, row by row from the top.
struct image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    // The part of the picture inside `r` (in its own coordinates, clipped to it).
    image crop(const RECT& r) const;
};

// The screen's pixels in `r` (screen coordinates).
result<image> captureScreen(const RECT& r);
// The screen's pixels over the window's client area.
result<image> captureClient(HWND window);
result<image> decodePng(std::string_view png);
error savePng(const image& picture, const std::string& path);

// The colour that most pixels have.
uint32_t commonColour(const image& picture);
// How many different colours the picture has.
size_t colourCount(const image& picture);
// The share (0 to 1) of pixels whose channels are all at least `floor`.
double lightShare(const image& picture, int floor = 0xe0);
// The share of pixels that two pictures of one size have alike, each channel
// within `tolerance`; 0 for pictures of different sizes.
double sameShare(const image& a, const image& b, int tolerance = 8);

// A user's hand on the mouse and the keyboard (SendInput): the system
// delivers it to the window under the cursor, or to the one with the focus.
void moveMouse(POINT screen);
// Presses and releases the left button `times` times at the point.
void click(POINT screen, int times = 1);
// Turns the wheel by `notches` (positive: away from the user) at the point.
void turnWheel(POINT screen, int notches);
// Types the text key by key, with Shift where the keyboard needs it.
void typeText(std::wstring_view text);
void pressKey(WORD virtualKey);
// Holds the keys down in order and lets them go in reverse: a chord such as Ctrl+R.
void pressKeys(std::initializer_list<WORD> chord);
// The screen point of a point in a window's client area.
POINT onScreen(HWND window, double x, double y);

} // namespace kalnora::testing
