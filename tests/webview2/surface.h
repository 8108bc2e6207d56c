// The window in which a controller shows its page, as the real runtime's own
// child window does: a child of the host's window over the controller's
// bounds, painted with the frames of the page's screencast, and the user's
// mouse, wheel and keys on it sent to the page as input events, so that the
// page sees them as a user's (trusted events, user gestures).
#pragma once

#include "runtime.h"

#include <array>
#include <cstdint>
#include <optional>

namespace kalnora::runtime {

// One decoded frame of the page: top-down 32-bit BGRA pixels, and the size of
// the page's viewport that it shows, in CSS pixels.
struct frame {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    double viewportWidth = 0, viewportHeight = 0;
};

class framePipe;

class surface : public std::enable_shared_from_this<surface> {
public:
    // Makes the window, a child of `parent`, on the calling (UI) thread.
    static std::shared_ptr<surface> make(browserHost* browser, std::string session, HWND parent);
    ~surface();
    surface(const surface&) = delete;
    surface& operator=(const surface&) = delete;

    HWND window() const { return window_; }
    HWND parent() const { return parent_; }
    void setParent(HWND parent);
    // The controller's bounds, in the parent's client area.
    const RECT& bounds() const { return bounds_; }
    void setBounds(const RECT& bounds);
    bool visible() const { return visible_; }
    void setVisible(bool visible);
    // COREWEBVIEW2_BOUNDS_MODE: 0 bounds in pixels, 1 in pixels divided by the scale.
    int boundsMode() const { return boundsMode_; }
    void setBoundsMode(int mode);
    // Physical pixels per CSS pixel (RasterizationScale): the monitor's DPI / 96
    // times the user's text scale, as the real runtime starts it, unless the host sets it.
    double scale() const { return scale_; }
    void setScale(double scale);
    bool detectsScaleChanges() const { return detectScale_; }
    void setDetectsScaleChanges(bool detect);
    // The parent's monitor now has `dpi`: Windows sends WM_DPICHANGED to the
    // top-level window, with the rectangle it suggests, and the runtime
    // follows it only while it detects scale changes itself.
    void monitorDpiChanged(unsigned dpi);
    // A, R, G, B: what the window shows until the page's first frame.
    const std::array<unsigned char, 4>& background() const { return background_; }
    void setBackground(const unsigned char argb[4]);
    // Gives the window the keyboard focus, as MoveFocus does.
    void focus();
    // Ends the frames and destroys the window; nothing is shown or sent afterwards.
    void close();

private:
    surface(browserHost* browser, std::string session, HWND parent);
    static LRESULT CALLBACK procedure(HWND, UINT, WPARAM, LPARAM);
    LRESULT handle(UINT message, WPARAM w, LPARAM l);

    RECT pixelBounds() const;
    void place();
    void applyMetrics();
    void paint();
    void show(std::shared_ptr<const frame> f);
    void startFrames();
    void stopFrames();
    void detach();

    // Input, in input.cpp.
    void mouse(UINT message, WPARAM w, LPARAM l);
    void key(UINT message, WPARAM w, LPARAM l);
    void character(WPARAM w);
    void askCursor(double x, double y);
    bool setCursor();
    void send(const std::string& method, json params);

    browserHost* browser_;
    std::string session_;
    uiQueue* ui_;
    HWND parent_;
    HWND window_ = nullptr;
    bool closed_ = false;

    RECT bounds_{};
    bool visible_ = true;
    int boundsMode_ = 0;
    double scale_ = 1.0;
    bool detectScale_ = true;
    unsigned dpi_ = 96;       // the monitor's, as the window last learned it
    double textScale_ = 1.0;  // the user's, read when the window is made
    std::array<unsigned char, 4> background_{255, 255, 255, 255};
    int colourChanges_ = 0, colourSettled_ = 0; // frames start once the page has made one in the newest colour

    std::shared_ptr<const frame> frame_;
    std::unique_ptr<framePipe> frames_;

    // Input state.
    bool trackingLeave_ = false;
    wchar_t highSurrogate_ = 0;
    HCURSOR cursor_ = nullptr;
    bool askingCursor_ = false;
    std::optional<std::pair<double, double>> cursorWanted_;
};

// Whether what windows show reaches a screen: false under Wine's null display
// driver, which the headless test prefixes use.
bool displayDrawable();

} // namespace kalnora::runtime
