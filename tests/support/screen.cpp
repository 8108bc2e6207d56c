/*
 * Copies screen pixels into plain arrays, turns those into PNG files and PNG bytes back into them,
 * measures them, and plays mouse and keyboard input. Captured and decoded pictures both have the
 * unused top byte of each pixel cleared, so that equal colours are equal numbers when the measures
 * count them. Input goes through SendInput, and the click and wheel functions move the cursor
 * first because the system delivers those events where it stands. None of the input functions
 * waits for the receiving window to react.
 */
#include "screen.h"

#include <wincodec.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

namespace kalnora::testing {

namespace {

// WIC needs COM on the calling thread; a thread that has it already keeps its own.
comPtr<IWICImagingFactory> imagingFactory() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    comPtr<IWICImagingFactory> factory;
    // A failure here leaves the pointer null, which both callers test before they use it.
    CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(factory.put()));
    return factory;
}

// A DC from GetDC goes back with ReleaseDC, while one from CreateCompatibleDC, as in memoryDc, is
// ended with DeleteDC.
struct screenDc {
    HDC dc = GetDC(nullptr);
    ~screenDc() { ReleaseDC(nullptr, dc); }
};
struct memoryDc {
    HDC dc;
    explicit memoryDc(HDC like) : dc(CreateCompatibleDC(like)) {}
    ~memoryDc() { DeleteDC(dc); }
};
struct gdiObject {
    HGDIOBJ h;
    ~gdiObject() { DeleteObject(h); }
};

// The largest difference among the three colour channels. For 0x102030 and 0x122038 the gaps are
// 8, 0 and 2, so the result is 8.
int channelGap(uint32_t a, uint32_t b) {
    int gap = 0;
    for (int shift : {0, 8, 16}) gap = std::max(gap, std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)));
    return gap;
}

} // namespace

image image::crop(const RECT& r) const {
    image out;
    // The right edge is clamped from `left` upwards, so the width cannot turn negative. In a
    // picture 100 wide, 90 to 130 becomes 90 to 100, and 120 to 130 becomes the empty span 100 to
    // 100.
    long left = std::clamp<long>(r.left, 0, width), right = std::clamp<long>(r.right, left, width);
    long top = std::clamp<long>(r.top, 0, height), bottom = std::clamp<long>(r.bottom, top, height);
    out.width = static_cast<int>(right - left);
    out.height = static_cast<int>(bottom - top);
    for (long y = top; y < bottom; ++y)
        out.pixels.insert(out.pixels.end(), pixels.begin() + y * width + left, pixels.begin() + y * width + right);
    return out;
}

result<image> captureScreen(const RECT& r) {
    image out;
    out.width = r.right - r.left;
    out.height = r.bottom - r.top;
    // Catches reversed rectangles as well as empty ones, before the sizes reach GDI.
    if (out.width <= 0 || out.height <= 0) return {{}, error("an empty rectangle")};
    screenDc screen;
    memoryDc memory(screen.dc);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = out.width;
    info.bmiHeader.biHeight = -out.height; // top-down
    info.bmiHeader.biPlanes = 1;
    // With 32 bits a pixel the rows need no padding, so the whole bitmap can be copied below as
    // one run of uint32_t.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    gdiObject bitmap{CreateDIBSection(screen.dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0)};
    if (!bitmap.h || !bits) return {{}, winError()};
    HGDIOBJ old = SelectObject(memory.dc, bitmap.h);
    // CAPTUREBLT brings in layered windows that lie over the rectangle.
    BOOL copied = BitBlt(memory.dc, 0, 0, out.width, out.height, screen.dc, r.left, r.top, SRCCOPY | CAPTUREBLT);
    // `bitmap` is destroyed before `memory`, and a bitmap still selected into a DC cannot be
    // deleted, so the old one goes back first.
    SelectObject(memory.dc, old);
    if (!copied) return {{}, winError()};
    // GDI may batch its drawing; the flush completes it before the bits are read directly.
    GdiFlush();
    auto* pixels = static_cast<const uint32_t*>(bits);
    out.pixels.assign(pixels, pixels + static_cast<size_t>(out.width) * out.height);
    for (auto& p : out.pixels) p &= 0xffffff;
    return {out, {}};
}

// Moves the client rectangle, which starts at 0,0, to its place on the screen: 800 by 600 at (100,
// 50) becomes (100, 50) to (900, 650). The pixels come from the screen, so a window lying on top
// is captured too.
result<image> captureClient(HWND window) {
    RECT client;
    if (!GetClientRect(window, &client)) return {{}, winError()};
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    OffsetRect(&client, origin.x, origin.y);
    return captureScreen(client);
}

// Each step runs only if the one before succeeded, so `hr` keeps the first failure for the single
// check near the end.
result<image> decodePng(std::string_view png) {
    auto factory = imagingFactory();
    if (!factory) return {{}, error("no imaging component")};
    comPtr<IWICStream> stream;
    comPtr<IWICBitmapDecoder> decoder;
    comPtr<IWICBitmapFrameDecode> source;
    comPtr<IWICFormatConverter> converter;
    HRESULT hr = factory->CreateStream(stream.put());
    // The stream reads the caller's bytes in place, without a copy, so `png` must stay valid until
    // decoding is over.
    if (SUCCEEDED(hr))
        hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(png.data())), static_cast<DWORD>(png.size()));
    if (SUCCEEDED(hr)) hr = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put());
    if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, source.put());
    if (SUCCEEDED(hr)) hr = factory->CreateFormatConverter(converter.put());
    // Whatever pixel format the PNG has, this gives four bytes a pixel in the order blue, green,
    // red, unused, which reads as 0xRRGGBB in a little-endian uint32_t.
    if (SUCCEEDED(hr))
        hr = converter->Initialize(source.get(), GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone, nullptr, 0,
                                   WICBitmapPaletteTypeCustom);
    // These stay 0 after an earlier failure, so the resize below is harmless and the error is
    // returned after it.
    UINT width = 0, height = 0;
    if (SUCCEEDED(hr)) hr = converter->GetSize(&width, &height);
    image out;
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    out.pixels.resize(static_cast<size_t>(width) * height);
    if (SUCCEEDED(hr))
        hr = converter->CopyPixels(nullptr, width * 4, width * height * 4, reinterpret_cast<BYTE*>(out.pixels.data()));
    if (FAILED(hr)) return {{}, error("the PNG cannot be decoded", static_cast<unsigned long>(hr))};
    for (auto& p : out.pixels) p &= 0xffffff;
    return {out, {}};
}

error savePng(const image& picture, const std::string& path) {
    auto factory = imagingFactory();
    if (!factory) return error("no imaging component");
    comPtr<IWICStream> stream;
    comPtr<IWICBitmapEncoder> encoder;
    comPtr<IWICBitmapFrameEncode> target;
    HRESULT hr = factory->CreateStream(stream.put());
    if (SUCCEEDED(hr)) hr = stream->InitializeFromFilename(utf16(path).c_str(), GENERIC_WRITE);
    if (SUCCEEDED(hr)) hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put());
    if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
    if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(target.put(), nullptr);
    if (SUCCEEDED(hr)) hr = target->Initialize(nullptr);
    if (SUCCEEDED(hr)) hr = target->SetSize(picture.width, picture.height);
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
    if (SUCCEEDED(hr)) hr = target->SetPixelFormat(&format);
    if (SUCCEEDED(hr))
        hr = target->WritePixels(picture.height, picture.width * 4, picture.width * picture.height * 4,
                                 reinterpret_cast<BYTE*>(const_cast<uint32_t*>(picture.pixels.data())));
    // The frame has to be committed before the encoder, whose own commit finishes the file.
    if (SUCCEEDED(hr)) hr = target->Commit();
    if (SUCCEEDED(hr)) hr = encoder->Commit();
    return FAILED(hr) ? error("the PNG cannot be written", static_cast<unsigned long>(hr)) : error();
}

// The map is ordered and max_element keeps the first of equals, so a tie goes to the lowest colour
// value. An empty picture gives 0, the same as black.
uint32_t commonColour(const image& picture) {
    std::map<uint32_t, size_t> counts;
    for (uint32_t p : picture.pixels) ++counts[p];
    auto most = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; });
    return most == counts.end() ? 0 : most->first;
}

size_t colourCount(const image& picture) { return std::set<uint32_t>(picture.pixels.begin(), picture.pixels.end()).size(); }

// One dark channel rules a pixel out: with a floor of 0xe0, 0xe0e0e0 counts and 0xffffdf does not.
double lightShare(const image& picture, int floor) {
    if (picture.pixels.empty()) return 0;
    size_t light = std::count_if(picture.pixels.begin(), picture.pixels.end(), [floor](uint32_t p) {
        return static_cast<int>(p & 0xff) >= floor && static_cast<int>((p >> 8) & 0xff) >= floor &&
               static_cast<int>((p >> 16) & 0xff) >= floor;
    });
    return static_cast<double>(light) / picture.pixels.size();
}

// A pixel is judged by its worst channel, and a gap equal to `tolerance` still counts as alike.
// Three such pixels out of four give 0.75.
double sameShare(const image& a, const image& b, int tolerance) {
    if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 0;
    size_t same = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) same += channelGap(a.pixels[i], b.pixels[i]) <= tolerance;
    return static_cast<double>(same) / a.pixels.size();
}

namespace {

// One SendInput call inserts the events as an unbroken series, with no other input between them.
void sendInputs(std::vector<INPUT> inputs) {
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

INPUT mouseInput(DWORD flags, DWORD data = 0) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    in.mi.mouseData = data;
    return in;
}

INPUT keyInput(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return in;
}

} // namespace

void moveMouse(POINT screen) {
    // Absolute input is in 65536ths of the primary screen.
    INPUT in = mouseInput(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE);
    // The added 1 offsets the rounding. On a screen 1920 wide, x = 1 gives 34, which scales back
    // to 0.996 of a pixel, just short of 1; 35 scales back to 1.025.
    in.mi.dx = MulDiv(screen.x, 65536, GetSystemMetrics(SM_CXSCREEN)) + 1;
    in.mi.dy = MulDiv(screen.y, 65536, GetSystemMetrics(SM_CYSCREEN)) + 1;
    sendInputs({in});
}

void click(POINT screen, int times) {
    moveMouse(screen);
    // All presses go out in one batch without pauses, so two of them can register as a double
    // click.
    std::vector<INPUT> inputs;
    for (int i = 0; i < times; ++i) {
        inputs.push_back(mouseInput(MOUSEEVENTF_LEFTDOWN));
        inputs.push_back(mouseInput(MOUSEEVENTF_LEFTUP));
    }
    sendInputs(inputs);
}

void turnWheel(POINT screen, int notches) {
    moveMouse(screen);
    // Turning towards the user makes a negative amount, such as -240 for -2 notches; the cast
    // keeps its bits in the unsigned field.
    sendInputs({mouseInput(MOUSEEVENTF_WHEEL, static_cast<DWORD>(notches * WHEEL_DELTA))});
}

void typeText(std::wstring_view text) {
    for (wchar_t c : text) {
        // The low byte is the virtual key and bit 0 of the high byte asks for Shift. On a US
        // layout 'A' gives 0x141: key 0x41 with Shift, so four events.
        SHORT scan = VkKeyScanW(c);
        auto vk = static_cast<WORD>(scan & 0xff);
        bool shift = (scan >> 8) & 1;
        std::vector<INPUT> inputs;
        if (shift) inputs.push_back(keyInput(VK_SHIFT, false));
        inputs.push_back(keyInput(vk, false));
        inputs.push_back(keyInput(vk, true));
        if (shift) inputs.push_back(keyInput(VK_SHIFT, true));
        sendInputs(inputs);
    }
}

void pressKey(WORD virtualKey) { sendInputs({keyInput(virtualKey, false), keyInput(virtualKey, true)}); }

void pressKeys(std::initializer_list<WORD> chord) {
    std::vector<INPUT> inputs;
    for (WORD vk : chord) inputs.push_back(keyInput(vk, false));
    // Letting go in reverse keeps the modifiers down until the last key is up: Ctrl down, R down,
    // R up, Ctrl up.
    for (auto vk = std::rbegin(chord); vk != std::rend(chord); ++vk) inputs.push_back(keyInput(*vk, true));
    sendInputs(inputs);
}

POINT onScreen(HWND window, double x, double y) {
    // Rounds to the nearest whole pixel before the shift to screen coordinates, so 10.4 becomes 10
    // and 10.5 becomes 11.
    POINT p{static_cast<LONG>(std::lround(x)), static_cast<LONG>(std::lround(y))};
    ClientToScreen(window, &p);
    return p;
}

} // namespace kalnora::testing
