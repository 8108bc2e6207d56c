// The controller's window: placement, visibility, scale, the page's size,
// and the frames of the page's screencast, decoded with the system's imaging
// component (WIC) on a thread of the window's own and painted on WM_PAINT.
#include "surface.h"

#include <wincodec.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <thread>

namespace kalnora::runtime {

namespace {

constexpr wchar_t surfaceClass[] = L"KalnoraTestWebView2Surface";

// The user's text size (Settings, Accessibility, Text size), which the real
// runtime takes into its rasterization scale
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2controller3#get_rasterizationscale):
// Windows keeps it as whole percent, 100 to 225, in this value (it is what
// UISettings.TextScaleFactor reports); missing means 100 %.
double userTextScale() {
    DWORD percent = 0, size = sizeof percent;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Accessibility", L"TextScaleFactor", RRF_RT_REG_DWORD,
                     nullptr, &percent, &size) != ERROR_SUCCESS)
        return 1.0;
    return std::clamp<DWORD>(percent, 100, 225) / 100.0;
}

} // namespace

bool displayDrawable() {
    static const bool drawable = [] {
        // Wine names its display driver in the registry key of the desktop's
        // display device; Windows itself has no such property and always draws.
        HANDLE atom = GetPropW(GetDesktopWindow(), L"__wine_display_device_guid");
        wchar_t guid[64] = {};
        if (!atom || !GlobalGetAtomNameW(static_cast<ATOM>(reinterpret_cast<uintptr_t>(atom)), guid, 64)) return true;
        std::wstring key = L"System\\CurrentControlSet\\Control\\Video\\{" + std::wstring(guid) + L"}\\0000";
        wchar_t driver[MAX_PATH] = {};
        DWORD size = sizeof driver;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"GraphicsDriver", RRF_RT_REG_SZ, nullptr, driver, &size) !=
            ERROR_SUCCESS)
            return true;
        return _wcsicmp(driver, L"null") != 0;
    }();
    return drawable;
}

// ---- the frame pipeline ----

// The page's screencast for one window, across documents, renderers and
// crashes: frames arrive on the browser connection's reader, one thread
// decodes the newest of them and hands it to the UI thread, then
// acknowledges it (the browser sends the next frame only then). Ends when
// the window no longer wants frames; when the browser is gone its thread
// ends at once and `gone` is called (on the reader). Its thread never
// outlives it.
class framePipe {
public:
    using deliverFn = std::function<void(std::shared_ptr<const frame>)>;

    framePipe(std::shared_ptr<cdp::client> cdp, std::string session, json window, deliverFn deliver,
              std::function<void()> gone)
        : cdp_(std::move(cdp)), session_(std::move(session)), window_(std::move(window)), state_(std::make_shared<state>()) {
        cdp::client* connection = cdp_.get(); // alive while its reader calls the listener
        listener_ = cdp_->listen([s = state_, session = session_, window = window_, connection, gone](const cdp::event& e) {
            if (e.method == "Client.gone") {
                s->end();
                gone();
                return;
            }
            if (e.session != session) return;
            if (e.method == "Page.screencastVisibilityChanged") {
                journal({{"screencast", {{"window", window}, {"visible", e.params.value("visible", false)}}}});
                return;
            }
            if (e.method != "Page.screencastFrame") return;
            std::optional<int> dropped;
            bool first;
            {
                std::lock_guard lock(s->mu);
                first = s->received++ == 0;
                if (s->pending) dropped = s->pending->ack;
                s->pending = encoded{e.params.value("data", ""), e.params.value("sessionId", 0),
                                     e.params.value("metadata", json::object())};
            }
            if (first) journal({{"screencast", {{"window", window}, {"frame", "first"}}}});
            s->wake.notify_one();
            // A frame replaced before it was decoded is acknowledged all the same.
            if (dropped) connection->send("Page.screencastFrameAck", {{"sessionId", *dropped}}, session);
        });
        thread_ = std::thread([this, deliver = std::move(deliver)] { decodeLoop(deliver); });
        start();
    }

    ~framePipe() {
        cdp_->unlisten(listener_);
        state_->end();
        thread_.join();
        if (!cdp_->gone()) cdp_->send("Page.stopScreencast", json::object(), session_);
    }
    framePipe(const framePipe&) = delete;
    framePipe& operator=(const framePipe&) = delete;

    // How many frames the browser has sent.
    int received() const {
        std::lock_guard lock(state_->mu);
        return state_->received;
    }

private:
    // How long a refused start waits before it asks again.
    static constexpr std::chrono::milliseconds retryDelay{200};

    // Asks the browser for the screencast. While the page's main frame is
    // between two documents (a navigation being committed, for long on a busy
    // machine) the browser refuses ("Not attached to an active page") and
    // would never send a frame: the decoding thread asks again a moment later.
    void start() {
        cdp_->send("Page.startScreencast", {{"format", "png"}, {"everyNthFrame", 1}}, session_,
                   [s = state_, window = window_](const cdp::reply& r) {
                       if (!r.err) return;
                       journal({{"screencast", {{"window", window}, {"error", r.err.message()}}}});
                       {
                           std::lock_guard lock(s->mu);
                           s->refused = true;
                       }
                       s->wake.notify_all();
                   });
    }

    struct encoded {
        std::string data; // base64 PNG
        int ack = 0;
        json metadata;
    };
    struct state {
        std::mutex mu;
        std::condition_variable wake;
        std::optional<encoded> pending;
        int received = 0;
        bool refused = false; // the browser refused the screencast: to be asked again
        bool ending = false;
        void end() {
            {
                std::lock_guard lock(mu);
                ending = true;
            }
            wake.notify_all();
        }
    };

    void decodeLoop(const deliverFn& deliver) {
        // WIC on this thread's own apartment; the UI thread's is the host's business.
        bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        {
            comPtr<IWICImagingFactory> factory;
            CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(factory.put()));
            for (;;) {
                encoded next;
                {
                    std::unique_lock lock(state_->mu);
                    state_->wake.wait(lock, [&] { return state_->ending || state_->pending || state_->refused; });
                    if (state_->ending) break;
                    if (state_->refused) {
                        state_->refused = false;
                        if (state_->wake.wait_for(lock, retryDelay, [&] { return state_->ending; })) break;
                        lock.unlock();
                        start();
                        continue;
                    }
                    next = std::move(*state_->pending);
                    state_->pending.reset();
                }
                if (factory) {
                    if (auto decoded = decode(factory.get(), next)) deliver(std::move(decoded));
                }
                cdp_->send("Page.screencastFrameAck", {{"sessionId", next.ack}}, session_);
            }
        }
        if (com) CoUninitialize();
    }

    static std::shared_ptr<const frame> decode(IWICImagingFactory* factory, const encoded& e) {
        std::string png = unbase64(e.data);
        comPtr<IWICStream> stream;
        comPtr<IWICBitmapDecoder> decoder;
        comPtr<IWICBitmapFrameDecode> source;
        comPtr<IWICFormatConverter> converter;
        if (png.empty() || FAILED(factory->CreateStream(stream.put())) ||
            FAILED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()))) ||
            FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put())) ||
            FAILED(decoder->GetFrame(0, source.put())) || FAILED(factory->CreateFormatConverter(converter.put())) ||
            FAILED(converter->Initialize(source.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                         WICBitmapPaletteTypeCustom)))
            return nullptr;
        auto f = std::make_shared<frame>();
        UINT width = 0, height = 0;
        if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0) return nullptr;
        f->width = static_cast<int>(width);
        f->height = static_cast<int>(height);
        f->pixels.resize(static_cast<size_t>(width) * height);
        if (FAILED(converter->CopyPixels(nullptr, width * 4, width * height * 4, reinterpret_cast<BYTE*>(f->pixels.data()))))
            return nullptr;
        f->viewportWidth = e.metadata.value("deviceWidth", 0.0);
        f->viewportHeight = e.metadata.value("deviceHeight", 0.0);
        return f;
    }

    std::shared_ptr<cdp::client> cdp_;
    std::string session_;
    json window_; // names the window in the journal
    std::shared_ptr<state> state_;
    int listener_ = 0;
    std::thread thread_;
};

// ---- the window ----

surface::surface(browserHost* browser, std::string session, HWND parent)
    : browser_(browser), session_(std::move(session)), ui_(uiQueue::current()), parent_(parent) {}

std::shared_ptr<surface> surface::make(browserHost* browser, std::string session, HWND parent) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = procedure;
        wc.hInstance = thisModule();
        wc.hCursor = nullptr; // the page's, set on WM_SETCURSOR
        wc.hbrBackground = nullptr; // painted whole on WM_PAINT, never erased to another colour first
        wc.lpszClassName = surfaceClass;
        RegisterClassExW(&wc);
    });
    std::shared_ptr<surface> s(new surface(browser, std::move(session), parent));
    s->dpi_ = windowDpi(parent);
    s->textScale_ = userTextScale();
    s->scale_ = s->dpi_ / 96.0 * s->textScale_;
    s->cursor_ = LoadCursorW(nullptr, IDC_ARROW);
    s->window_ = CreateWindowExW(0, surfaceClass, L"", WS_CHILD | WS_CLIPSIBLINGS | WS_VISIBLE, 0, 0, 0, 0, parent,
                                 nullptr, thisModule(), s.get());
    journal({{"surface", {{"window", hwndJson(s->window_)}, {"parent", hwndJson(parent)}}}});
    return s;
}

surface::~surface() { close(); }

LRESULT CALLBACK surface::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
        auto* created = reinterpret_cast<CREATESTRUCTW*>(l);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created->lpCreateParams));
    }
    // Until CreateWindowExW returns (window_ unset) and after detach, the defaults.
    auto* self = reinterpret_cast<surface*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self || self->window_ != window) return DefWindowProcW(window, message, w, l);
    return self->handle(message, w, l);
}

LRESULT surface::handle(UINT message, WPARAM w, LPARAM l) {
    switch (message) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT:
        paint();
        return 0;
    case WM_SETCURSOR:
        if (LOWORD(l) == HTCLIENT && setCursor()) return TRUE;
        break;
    case WM_MOUSEMOVE:
    case WM_MOUSELEAVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
        mouse(message, w, l);
        return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
        key(message, w, l);
        return 0;
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
        // The page sees them, and the host's system keys (Alt+F4, the menu) still work.
        key(message, w, l);
        break;
    case WM_CHAR:
        character(w);
        return 0;
    case WM_SYSCHAR:
        character(w);
        break;
    case WM_GETDLGCODE:
        return DLGC_WANTALLKEYS | DLGC_WANTCHARS | DLGC_WANTARROWS | DLGC_WANTTAB;
    case WM_DPICHANGED_AFTERPARENT:
        // ShouldDetectMonitorScaleChanges: "When true, the WebView will track
        // monitor DPI scale changes, update the RasterizationScale property ...
        // When false, ... the app must update the RasterizationScale property itself."
        // (https://learn.microsoft.com/dotnet/api/microsoft.web.webview2.core.corewebview2controller.shoulddetectmonitorscalechanges)
        dpi_ = windowDpi(parent_);
        if (detectScale_) {
            scale_ = dpi_ / 96.0 * textScale_;
            place();
        }
        return 0;
    case WM_NCDESTROY:
        // The host destroyed the window (with its parent): the frames end with it.
        detach();
        break;
    default:
        break;
    }
    return DefWindowProcW(window_, message, w, l);
}

void surface::detach() {
    if (!window_) return;
    stopFrames();
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    journal({{"surface", {{"window", hwndJson(window_)}, {"destroyed", true}}}});
    window_ = nullptr;
}

void surface::close() {
    if (closed_) return;
    closed_ = true;
    stopFrames();
    if (HWND w = window_) {
        detach();
        DestroyWindow(w);
    }
}

void surface::setParent(HWND parent) {
    parent_ = parent;
    if (window_) SetParent(window_, parent);
    place();
}

void surface::setBounds(const RECT& bounds) {
    bounds_ = bounds;
    place();
}

void surface::setVisible(bool visible) {
    visible_ = visible;
    if (window_) ShowWindow(window_, visible ? SW_SHOWNA : SW_HIDE);
    // A hidden window wants no frames; they start again with its next paint.
    if (!visible) stopFrames();
}

void surface::setBoundsMode(int mode) {
    boundsMode_ = mode;
    place();
}

void surface::setScale(double scale) {
    if (scale <= 0) return;
    scale_ = scale;
    place();
}

void surface::setDetectsScaleChanges(bool detect) { detectScale_ = detect; }

void surface::monitorDpiChanged(unsigned dpi) {
    if (closed_ || !window_ || dpi == 0) return;
    HWND top = GetAncestor(window_, GA_ROOT);
    RECT r{};
    GetWindowRect(top, &r);
    // Windows suggests the window's rectangle scaled by the change, its corner kept.
    auto scaled = [&](long v) { return static_cast<long>(std::lround(v * static_cast<double>(dpi) / dpi_)); };
    RECT suggested{r.left, r.top, r.left + scaled(r.right - r.left), r.top + scaled(r.bottom - r.top)};
    unsigned old = dpi_;
    dpi_ = dpi;
    SendMessageW(top, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    // The child window hears of it after its parent (WM_DPICHANGED_AFTERPARENT), and
    // the runtime follows only while it detects scale changes itself. Under Wine the
    // window's DPI does not change with the message: the DPI told is the one kept.
    if (detectScale_ && !closed_) {
        scale_ = dpi_ / 96.0 * textScale_;
        place();
    }
    journal({{"monitor", {{"window", hwndJson(top)}, {"dpi", dpi}, {"from", old}}}});
}

void surface::setBackground(const unsigned char argb[4]) {
    std::copy(argb, argb + 4, background_.begin());
    if (window_) InvalidateRect(window_, nullptr, FALSE);
    if (closed_) return;
    // The page's background where it paints none. Frames wait until the page
    // has made one in the new colour (two animation frames later): the first
    // frame of a screencast may be the page's last one, made before.
    int change = ++colourChanges_;
    send("Emulation.setDefaultBackgroundColorOverride",
         {{"color", {{"r", argb[1]}, {"g", argb[2]}, {"b", argb[3]}, {"a", argb[0] / 255.0}}}});
    std::weak_ptr<surface> weak = weak_from_this();
    browser_->cdp->send("Runtime.evaluate",
                        {{"expression", "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"},
                         {"awaitPromise", true}},
                        session_, [weak, ui = ui_, change, window = hwndJson(window_)](const cdp::reply& r) {
                            journal({{"screencast", {{"window", window}, {"colour", change}, {"painted", !r.err}}}});
                            ui->post([weak, change] {
                                auto self = weak.lock();
                                if (!self || self->colourChanges_ != change) return;
                                self->colourSettled_ = change;
                                self->startFrames();
                            });
                        });
}

void surface::focus() {
    if (window_) SetFocus(window_);
}

RECT surface::pixelBounds() const {
    if (boundsMode_ != 1) return bounds_;
    // Bounds in pixels divided by the scale.
    auto px = [&](long v) { return static_cast<long>(std::lround(v * scale_)); };
    return RECT{px(bounds_.left), px(bounds_.top), px(bounds_.right), px(bounds_.bottom)};
}

// The window over the bounds, and the page laid out for it.
void surface::place() {
    if (closed_) return;
    RECT r = pixelBounds();
    if (window_)
        SetWindowPos(window_, nullptr, r.left, r.top, std::max(0L, r.right - r.left), std::max(0L, r.bottom - r.top),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    applyMetrics();
}

void surface::applyMetrics() {
    RECT r = pixelBounds();
    long width = r.right - r.left, height = r.bottom - r.top;
    if (width <= 0 || height <= 0) {
        send("Emulation.clearDeviceMetricsOverride", json::object());
        return;
    }
    // The page's viewport in CSS pixels; the frames come in physical pixels.
    send("Emulation.setDeviceMetricsOverride", {{"width", std::lround(width / scale_)},
                                                {"height", std::lround(height / scale_)},
                                                {"deviceScaleFactor", scale_},
                                                {"mobile", false}});
}

void surface::send(const std::string& method, json params) {
    if (!closed_) browser_->cdp->send(method, std::move(params), session_);
}

void surface::paint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window_, &ps);
    RECT client;
    GetClientRect(window_, &client);
    int drawnWidth = 0, drawnHeight = 0;
    if (frame_) {
        // The browser sends frames in CSS pixels: drawn at the window's scale,
        // pixel for pixel at scale 1 and whole pixels repeated at 2 or 3.
        drawnWidth = frame_->viewportWidth > 0 ? static_cast<int>(std::lround(frame_->viewportWidth * scale_)) : frame_->width;
        drawnHeight = frame_->viewportHeight > 0 ? static_cast<int>(std::lround(frame_->viewportHeight * scale_)) : frame_->height;
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = frame_->width;
        info.bmiHeader.biHeight = -frame_->height; // top-down
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        if (drawnWidth == frame_->width && drawnHeight == frame_->height) {
            SetDIBitsToDevice(dc, 0, 0, frame_->width, frame_->height, 0, 0, 0, frame_->height, frame_->pixels.data(),
                              &info, DIB_RGB_COLORS);
        } else {
            bool whole = drawnWidth % frame_->width == 0 && drawnHeight % frame_->height == 0;
            SetStretchBltMode(dc, whole ? COLORONCOLOR : HALFTONE);
            StretchDIBits(dc, 0, 0, drawnWidth, drawnHeight, 0, 0, frame_->width, frame_->height, frame_->pixels.data(),
                          &info, DIB_RGB_COLORS, SRCCOPY);
        }
    }
    // The background colour where no frame covers the window (all of it before the first).
    auto deleteBrush = [](HBRUSH b) { DeleteObject(b); };
    std::unique_ptr<std::remove_pointer_t<HBRUSH>, decltype(deleteBrush)> brush(
        CreateSolidBrush(RGB(background_[1], background_[2], background_[3])), deleteBrush);
    RECT right{std::min<long>(drawnWidth, client.right), 0, client.right, client.bottom};
    RECT below{0, std::min<long>(drawnHeight, client.bottom), right.left, client.bottom};
    for (const RECT& r : {right, below})
        if (r.right > r.left && r.bottom > r.top) FillRect(dc, &r, brush.get());
    EndPaint(window_, &ps);
    // Frames are wanted once the window is drawn, and only where they can be seen.
    startFrames();
}

void surface::startFrames() {
    if (frames_ || closed_ || !window_ || !visible_ || colourSettled_ != colourChanges_ || browser_->cdp->gone() ||
        !displayDrawable())
        return;
    std::weak_ptr<surface> weak = weak_from_this();
    auto shown = [weak, ui = ui_](std::shared_ptr<const frame> f) {
        ui->post([weak, f = std::move(f)] {
            if (auto self = weak.lock()) self->show(f);
        });
    };
    // The window keeps its last frame when the browser has ended.
    auto gone = [weak, ui = ui_] {
        ui->post([weak] {
            if (auto self = weak.lock()) self->stopFrames();
        });
    };
    frames_ = std::make_unique<framePipe>(browser_->cdp, session_, hwndJson(window_), shown, gone);
    journal({{"surface", {{"window", hwndJson(window_)}, {"frames", "started"}}}});
}

void surface::stopFrames() {
    if (!frames_) return;
    int received = frames_->received();
    frames_.reset(); // joins its thread
    journal({{"surface", {{"window", hwndJson(window_)}, {"frames", "ended"}, {"received", received}}}});
}

void surface::show(std::shared_ptr<const frame> f) {
    // A frame that arrives after the window has gone, or has been hidden, is dropped.
    if (!window_ || !frames_) return;
    frame_ = std::move(f);
    InvalidateRect(window_, nullptr, FALSE);
}

} // namespace kalnora::runtime
