// The user's input on the controller's window, sent to the page as the
// browser's own input events (Input.dispatchMouseEvent, dispatchKeyEvent):
// the page gets trusted events and user gestures, as from a real window.
// The mouse cursor follows what the page shows under it.
#include "surface.h"

#include <windowsx.h>

#include <map>

namespace kalnora::runtime {

namespace {

// The browser's modifier bits.
constexpr int altBit = 1, controlBit = 2, metaBit = 4, shiftBit = 8;

// The top bit of the SHORT means down, which makes it negative. GetKeyState follows the messages
// this thread has taken from its queue, so the answer fits the message being handled rather than
// the keyboard at this instant.
bool pressed(int key) { return GetKeyState(key) < 0; }

// Gathers the bits for key events, whose messages carry no modifier flags of their own: Control
// with Shift gives 2 + 8 = 10.
int keyModifiers() {
    return (pressed(VK_MENU) ? altBit : 0) | (pressed(VK_CONTROL) ? controlBit : 0) |
           (pressed(VK_LWIN) || pressed(VK_RWIN) ? metaBit : 0) | (pressed(VK_SHIFT) ? shiftBit : 0);
}

// Control and Shift come from the flags in the mouse message itself; these have no bit for Alt or
// the Windows keys, so those are asked from the key state.
int mouseModifiers(WORD keys) {
    return (pressed(VK_MENU) ? altBit : 0) | (keys & MK_CONTROL ? controlBit : 0) |
           (pressed(VK_LWIN) || pressed(VK_RWIN) ? metaBit : 0) | (keys & MK_SHIFT ? shiftBit : 0);
}

// Gives the held buttons as the protocol's bit set, so left and middle together are 1 + 4 = 5. In
// a button-up message the released button is no longer among the flags.
int mouseButtons(WORD keys) {
    return (keys & MK_LBUTTON ? 1 : 0) | (keys & MK_RBUTTON ? 2 : 0) | (keys & MK_MBUTTON ? 4 : 0);
}

// The DOM's key and code of the keys that type no character (code and key alike).
const std::map<UINT, std::pair<const char*, const char*>> namedKeys = {
    {VK_BACK, {"Backspace", "Backspace"}}, {VK_TAB, {"Tab", "Tab"}}, {VK_RETURN, {"Enter", "Enter"}},
    {VK_PAUSE, {"Pause", "Pause"}}, {VK_CAPITAL, {"CapsLock", "CapsLock"}}, {VK_ESCAPE, {"Escape", "Escape"}},
    {VK_SPACE, {" ", "Space"}}, {VK_PRIOR, {"PageUp", "PageUp"}}, {VK_NEXT, {"PageDown", "PageDown"}},
    {VK_END, {"End", "End"}}, {VK_HOME, {"Home", "Home"}}, {VK_LEFT, {"ArrowLeft", "ArrowLeft"}},
    {VK_UP, {"ArrowUp", "ArrowUp"}}, {VK_RIGHT, {"ArrowRight", "ArrowRight"}}, {VK_DOWN, {"ArrowDown", "ArrowDown"}},
    {VK_INSERT, {"Insert", "Insert"}}, {VK_DELETE, {"Delete", "Delete"}}, {VK_LWIN, {"Meta", "MetaLeft"}},
    {VK_RWIN, {"Meta", "MetaRight"}}, {VK_APPS, {"ContextMenu", "ContextMenu"}}, {VK_NUMLOCK, {"NumLock", "NumLock"}},
    {VK_SCROLL, {"ScrollLock", "ScrollLock"}}, {VK_SNAPSHOT, {"PrintScreen", "PrintScreen"}},
};

// The code of a key that types a character, on a US layout.
const std::map<UINT, const char*> characterCodes = {
    {VK_OEM_1, "Semicolon"}, {VK_OEM_PLUS, "Equal"}, {VK_OEM_COMMA, "Comma"}, {VK_OEM_MINUS, "Minus"},
    {VK_OEM_PERIOD, "Period"}, {VK_OEM_2, "Slash"}, {VK_OEM_3, "Backquote"}, {VK_OEM_4, "BracketLeft"},
    {VK_OEM_5, "Backslash"}, {VK_OEM_6, "BracketRight"}, {VK_OEM_7, "Quote"}, {VK_MULTIPLY, "NumpadMultiply"},
    {VK_ADD, "NumpadAdd"}, {VK_SUBTRACT, "NumpadSubtract"}, {VK_DECIMAL, "NumpadDecimal"}, {VK_DIVIDE, "NumpadDivide"},
};

// key, code and location (0 standard, 1 left, 2 right, 3 keypad) of a key message.
struct keyNames {
    std::string key, code;
    int location = 0;
};

// Tries the cases from the most special to the most general: modifiers with a left and a right
// side, keys with fixed names, function keys, and last the keys that type a character, whose code
// comes from the key and whose key value from the keyboard layout.
keyNames namesOf(UINT vk, LPARAM l) {
    bool extended = (l >> 24) & 1;
    UINT scan = (l >> 16) & 0xff;
    switch (vk) {
    // The right Shift key does not set the extended bit, unlike right Control and right Alt, so
    // its scan code 0x36 tells the two sides apart.
    case VK_SHIFT: return {"Shift", scan == 0x36 ? "ShiftRight" : "ShiftLeft", scan == 0x36 ? 2 : 1};
    case VK_CONTROL: return {"Control", extended ? "ControlRight" : "ControlLeft", extended ? 2 : 1};
    case VK_MENU: return {"Alt", extended ? "AltRight" : "AltLeft", extended ? 2 : 1};
    default: break;
    }
    if (auto named = namedKeys.find(vk); named != namedKeys.end()) return {named->second.first, named->second.second};
    if (vk >= VK_F1 && vk <= VK_F24) {
        // The function keys have consecutive codes: VK_F5 is 0x74 and VK_F1 is 0x70, which gives 4
        // + 1 and the name F5.
        std::string name = "F" + std::to_string(vk - VK_F1 + 1);
        return {name, name};
    }
    keyNames names;
    if (vk >= 'A' && vk <= 'Z') {
        // The virtual key codes of letters and digits equal their ASCII characters, so 0x51 gives
        // KeyQ and 0x37 gives Digit7.
        names.code = std::string("Key") + static_cast<char>(vk);
    } else if (vk >= '0' && vk <= '9') {
        names.code = std::string("Digit") + static_cast<char>(vk);
    } else if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) {
        names.code = "Numpad" + std::to_string(vk - VK_NUMPAD0);
        names.location = 3;
    } else if (auto c = characterCodes.find(vk); c != characterCodes.end()) {
        names.code = c->second;
        // The table also holds the punctuation keys of the main block; only the codes from
        // VK_MULTIPLY to VK_DIVIDE lie on the keypad.
        if (vk >= VK_MULTIPLY && vk <= VK_DIVIDE) names.location = 3;
    }
    // The character the key types without modifiers, in the case that Shift and Caps Lock give.
    wchar_t c = static_cast<wchar_t>(MapVirtualKeyW(vk, MAPVK_VK_TO_CHAR) & 0x7fff);
    // The mapping gives letters in upper case. Shift and Caps Lock cancel each other, so the
    // letter turns to lower case when both are on or both are off.
    if (c >= L'A' && c <= L'Z' && pressed(VK_SHIFT) == ((GetKeyState(VK_CAPITAL) & 1) != 0)) c = c - L'A' + L'a';
    // Zero means that the layout has no character for this key.
    names.key = c ? utf8(std::wstring(1, c)) : "Unidentified";
    return names;
}

// The Windows cursor for a CSS cursor.
HCURSOR cursorFor(const std::string& css) {
    static const std::map<std::string, LPCWSTR> cursors = {
        {"pointer", IDC_HAND}, {"text", IDC_IBEAM}, {"vertical-text", IDC_IBEAM}, {"wait", IDC_WAIT},
        {"progress", IDC_APPSTARTING}, {"crosshair", IDC_CROSS}, {"move", IDC_SIZEALL}, {"all-scroll", IDC_SIZEALL},
        {"not-allowed", IDC_NO}, {"no-drop", IDC_NO}, {"help", IDC_HELP}, {"ew-resize", IDC_SIZEWE},
        {"col-resize", IDC_SIZEWE}, {"e-resize", IDC_SIZEWE}, {"w-resize", IDC_SIZEWE}, {"ns-resize", IDC_SIZENS},
        {"row-resize", IDC_SIZENS}, {"n-resize", IDC_SIZENS}, {"s-resize", IDC_SIZENS}, {"nesw-resize", IDC_SIZENESW},
        {"ne-resize", IDC_SIZENESW}, {"sw-resize", IDC_SIZENESW}, {"nwse-resize", IDC_SIZENWSE},
        {"nw-resize", IDC_SIZENWSE}, {"se-resize", IDC_SIZENWSE},
    };
    auto it = cursors.find(css);
    // Keywords without an entry, such as default or grab, get the arrow. With a null instance
    // these are shared system cursors, which nobody has to destroy.
    return LoadCursorW(nullptr, it == cursors.end() ? IDC_ARROW : it->second);
}

// What the page shows under a point, as a CSS cursor: the element's own, or
// for "auto" the text cursor over editable or selectable text and the arrow elsewhere.
std::string cursorScript(double x, double y) {
    // The script is a function called on the spot with the point in CSS pixels. A cursor list ends
    // in its keyword, so "url(a.png), pointer" gives pointer. The caret lookup can answer with
    // text near the point, so the rectangles of that text are checked to see whether the point is
    // really on it.
    return "((x, y) => { const e = document.elementFromPoint(x, y);" R"JS(
  if (!e) return 'default';
  const style = getComputedStyle(e), c = style.cursor.split(',').pop().trim();
  if (c !== 'auto') return c;
  if (e.isContentEditable || e.localName === 'textarea' || (e.localName === 'input' &&
      !['button', 'submit', 'reset', 'checkbox', 'radio', 'range', 'color', 'file', 'image'].includes(e.type))) return 'text';
  const at = style.userSelect !== 'none' && document.caretRangeFromPoint(x, y);
  if (!at || at.startContainer.nodeType !== Node.TEXT_NODE) return 'default';
  const text = document.createRange();
  text.selectNodeContents(at.startContainer);
  for (const r of text.getClientRects())
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return 'text';
  return 'default';
}))JS" "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

} // namespace

// Turns one mouse message into one protocol event: the common fields are filled first, the switch
// adds the type and its details, and the cases that break reach the send at the end.
void surface::mouse(UINT message, WPARAM w, LPARAM l) {
    // The macros keep the sign, which matters because a captured mouse left of or above the window
    // has negative coordinates.
    POINT at{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
    // Wheel messages carry screen coordinates, unlike the other mouse messages, which are relative
    // to the client area.
    if (message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL) ScreenToClient(window_, &at);
    WORD keys = GET_KEYSTATE_WPARAM(w);
    // Window pixels become CSS pixels: with scale_ at 2, x = 300 is sent as 150.
    json event = {{"x", at.x / scale_}, {"y", at.y / scale_}, {"modifiers", mouseModifiers(keys)},
                  {"buttons", mouseButtons(keys)}};
    auto press = [&](const char* button, int clicks) {
        if (GetFocus() != window_) SetFocus(window_); // a click focuses the page, as in a browser
        // Capture keeps the moves and the release coming here when the mouse is dragged out of the
        // window; without it the page could believe that the button is still down.
        SetCapture(window_);
        event["type"] = "mousePressed";
        event["button"] = button;
        event["clickCount"] = clicks;
    };
    auto release = [&](const char* button) {
        // Capture lasts until the last button is up. If left is released while right is held, the
        // flags still give 2 and a drag with the right button goes on.
        if (mouseButtons(keys) == 0) ReleaseCapture();
        event["type"] = "mouseReleased";
        event["button"] = button;
        event["clickCount"] = 1;
    };
    switch (message) {
    case WM_MOUSEMOVE:
        if (!trackingLeave_) {
            TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window_, 0};
            // A tracking request is good for one WM_MOUSELEAVE, so it is made once per visit of
            // the mouse. If it fails the flag stays false and the next move tries again.
            trackingLeave_ = TrackMouseEvent(&track) != FALSE;
        }
        event["type"] = "mouseMoved";
        // The protocol takes one button for a move, so with several held the order is left, right,
        // middle; the full set is in buttons.
        event["button"] = keys & MK_LBUTTON ? "left" : keys & MK_RBUTTON ? "right" : keys & MK_MBUTTON ? "middle" : "none";
        askCursor(at.x / scale_, at.y / scale_);
        break;
    case WM_MOUSELEAVE:
        trackingLeave_ = false;
        return;
    case WM_LBUTTONDOWN: press("left", 1); break;
    // Windows sends this message in place of the second button-down, so it has to act as a press
    // too, with a count of 2.
    case WM_LBUTTONDBLCLK: press("left", 2); break;
    case WM_RBUTTONDOWN: press("right", 1); break;
    case WM_RBUTTONDBLCLK: press("right", 2); break;
    case WM_MBUTTONDOWN: press("middle", 1); break;
    case WM_MBUTTONDBLCLK: press("middle", 2); break;
    case WM_LBUTTONUP: release("left"); break;
    case WM_RBUTTONUP: release("right"); break;
    case WM_MBUTTONUP: release("middle"); break;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL: {
        // One notch (120) scrolls 100 CSS pixels; a positive vertical delta scrolls up.
        double delta = GET_WHEEL_DELTA_WPARAM(w) * 100.0 / WHEEL_DELTA;
        event["type"] = "mouseWheel";
        event["deltaX"] = message == WM_MOUSEHWHEEL ? delta : 0.0;
        // The sign is turned because a positive deltaY scrolls down in the page: one notch away
        // from the user, 120, becomes -100. Horizontally both sides count to the right, so deltaX
        // keeps its sign.
        event["deltaY"] = message == WM_MOUSEWHEEL ? -delta : 0.0;
        break;
    }
    default:
        return;
    }
    send("Input.dispatchMouseEvent", std::move(event));
}

// Sends the press or release of a key, with the system variants (Alt held, or F10) treated alike
// and marked. Bit 30 of l says that the key was down before; it is set on every release as well,
// so it counts as a repeat only for a press.
void surface::key(UINT message, WPARAM w, LPARAM l) {
    bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
    auto vk = static_cast<UINT>(w);
    keyNames names = namesOf(vk, l);
    // A key press without its character: the character follows as its own
    // event (WM_CHAR), as Chromium does on Windows.
    send("Input.dispatchKeyEvent", {{"type", down ? "rawKeyDown" : "keyUp"},
                                    {"modifiers", keyModifiers()},
                                    {"windowsVirtualKeyCode", vk},
                                    {"nativeVirtualKeyCode", vk},
                                    {"key", names.key},
                                    {"code", names.code},
                                    {"location", names.location},
                                    {"isKeypad", names.location == 3},
                                    {"autoRepeat", down && ((l >> 30) & 1)},
                                    {"isSystemKey", message == WM_SYSKEYDOWN || message == WM_SYSKEYUP}});
}

// Receives UTF-16 units, so a character beyond the first 65536 comes in two calls. For U+1F600 the
// first call stores 0xD83D and sends nothing; the second brings 0xDE00 and sends both as one text.
void surface::character(WPARAM w) {
    auto c = static_cast<wchar_t>(w);
    if (IS_HIGH_SURROGATE(c)) {
        highSurrogate_ = c;
        return;
    }
    std::wstring text(1, c);
    if (IS_LOW_SURROGATE(c) && highSurrogate_) text.insert(text.begin(), highSurrogate_);
    // Cleared after any other unit, so that a half left alone cannot join a later character.
    highSurrogate_ = 0;
    // Control characters did their work as keys (Backspace, Tab, Escape); Enter's
    // character is the one that submits forms.
    if ((c < 0x20 && c != L'\r') || c == 0x7f) return;
    std::string typed = utf8(text);
    send("Input.dispatchKeyEvent", {{"type", "char"},
                                    {"modifiers", keyModifiers()},
                                    {"text", typed},
                                    {"unmodifiedText", typed},
                                    {"key", c == L'\r' ? "Enter" : typed}});
}

// Keeps at most one question to the page under way, however fast the mouse moves. With moves to A,
// B and C before the first answer, A is asked, B is stored and then replaced by C, and C is asked
// once A's answer is in.
void surface::askCursor(double x, double y) {
    cursorWanted_ = {x, y};
    if (askingCursor_ || closed_) return;
    askingCursor_ = true;
    // Emptied as it is taken, so that a point found there after the answer can only be from a
    // later move.
    auto [atX, atY] = *std::exchange(cursorWanted_, std::nullopt);
    // A weak pointer, so that an open question does not keep the surface alive; ui is captured by
    // itself because the callback needs it even when the surface is gone.
    std::weak_ptr<surface> weak = weak_from_this();
    browser_->cdp->send("Runtime.evaluate", {{"expression", cursorScript(atX, atY)}, {"returnByValue", true},
                                             {"silent", true}},
                        session_, [weak, ui = ui_](const cdp::reply& r) {
                            // This part runs on the client's reader thread and so leaves the
                            // surface's fields alone; they change only in the function that is
                            // posted. An error gives a null value and with it the arrow, and the
                            // posted function still clears askingCursor_.
                            json value = r.err ? json() : r.result.value("result", json::object()).value("value", json());
                            std::string css = value.is_string() ? value.get<std::string>() : "default";
                            ui->post([weak, css] {
                                auto self = weak.lock();
                                if (!self) return;
                                // Has to be cleared before the askCursor call below, which would
                                // otherwise only store the point and return.
                                self->askingCursor_ = false;
                                self->cursor_ = cursorFor(css);
                                self->setCursor();
                                if (self->cursorWanted_) {
                                    auto [x, y] = *self->cursorWanted_;
                                    self->askCursor(x, y);
                                }
                            });
                        });
}

// The cursor is shared by all windows, and an answer may come after the mouse has moved on, so it
// is set only while this very window is under the mouse. False means that it was left as it was.
bool surface::setCursor() {
    POINT at;
    if (!window_ || !GetCursorPos(&at) || WindowFromPoint(at) != window_) return false;
    SetCursor(cursor_);
    return true;
}

} // namespace kalnora::runtime
