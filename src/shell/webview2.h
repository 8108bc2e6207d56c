// The WebView2 COM interfaces the launcher uses, declared from the published
// interface tables: every method in its published order, so each one sits in
// its published slot of the interface table. Methods the launcher never calls
// keep their places with the types they are published with; interfaces that
// only appear as their parameters stay opaque.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objidl.h>
#include <unknwn.h>

#include "webview_rules.h"

namespace kalnora::wv2 {

// The runtime's enumerations are 32-bit integers.
enum moveFocusReason : int { moveFocusProgrammatic = 0, moveFocusNext = 1, moveFocusPrevious = 2 };
// get_BoundsMode writes this type through a pointer, so its fixed `int` base matters: the runtime
// stores four bytes there, and a narrower type would let it write past the variable.
enum boundsMode : int { boundsUseRawPixels = 0, boundsUseRasterizationScale = 1 };
// Which process failed: processFailedKind, the core's (webview_rules.h).

struct color {
    // The member order is the memory layout shared with the runtime: alpha first, then red, green
    // and blue, one byte each. Opaque red is {255, 255, 0, 0}; with 0 in the first place it would
    // be transparent.
    BYTE A, R, G, B;
};

// The receipt for one event subscription: an add_ method writes it, and the remove_ method of the
// same event takes it back by value. It has to stay exactly one 64-bit integer, since the runtime
// writes eight bytes through the pointer.
struct registrationToken {
    long long value;
};

// Opaque: used only as parameter types of methods the launcher does not call.
struct ICoreWebView2HttpRequestHeaders;
struct ICoreWebView2Deferral;
struct ICoreWebView2WindowFeatures;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2DevToolsProtocolEventReceiver;

// Declared ahead because the handler interfaces take pointers to these types, while the methods of
// these types take pointers to the handlers.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;

// Every handler interface is IUnknown plus one Invoke.
#define KALNORA_WV2_HANDLER(name, a, b, c, d, e, f, g, h, i, j, k, first, second)                                      \
    struct name : IUnknown {                                                                                           \
        static constexpr GUID iid{a, b, c, {d, e, f, g, h, i, j, k}};                                                  \
        virtual HRESULT STDMETHODCALLTYPE Invoke(first, second) = 0;                                                   \
    }

// In each use the first three numbers and the eight bytes after them fill the GUID, and the last
// two arguments become Invoke's parameter types. A callbackObject must be given those same two
// types, or its Invoke overrides nothing and does not compile. A completion handler such as this
// one gets an HRESULT first; the pointer beside it is worth using only when that reports success.
KALNORA_WV2_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 0x4E8A3389, 0xC9D8, 0x4BD2, 0xB6,
                    0xB5, 0x12, 0x4F, 0xEE, 0x6C, 0xC1, 0x4D, HRESULT, ICoreWebView2Environment*);
// By COM's rule for in parameters the handler merely borrows the controller during the call. Code
// that keeps it must take a reference before Invoke returns.
KALNORA_WV2_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 0x6C4819F3, 0xC9B7, 0x4260, 0x81, 0x27,
                    0xC9, 0xF5, 0xBD, 0xE7, 0xF6, 0x8C, HRESULT, ICoreWebView2Controller*);
// Event handlers get the web view that raised the event, then the event's arguments. What is
// needed later is best copied out during the call, as messageSource does by returning a
// std::string.
KALNORA_WV2_HANDLER(ICoreWebView2WebMessageReceivedEventHandler, 0x57213F19, 0x00E6, 0x49FA, 0x8E, 0x07, 0x89, 0x8E,
                    0xA0, 0x1E, 0xCB, 0xD2, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*);
// add_FrameNavigationStarting takes this handler type too. Nothing in Invoke's parameter types
// tells a frame's navigation from the main document's, so a function registered for both could not
// tell them apart by type.
KALNORA_WV2_HANDLER(ICoreWebView2NavigationStartingEventHandler, 0x9ADBE429, 0xF36D, 0x432B, 0x9D, 0xDC, 0xF8, 0x88,
                    0x1F, 0xBD, 0x76, 0xE3, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*);
KALNORA_WV2_HANDLER(ICoreWebView2NavigationCompletedEventHandler, 0xD33A35BF, 0x1C49, 0x4F98, 0x93, 0xAB, 0x00, 0x6E,
                    0x05, 0x33, 0xFE, 0x1C, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*);
KALNORA_WV2_HANDLER(ICoreWebView2NewWindowRequestedEventHandler, 0xD4C185FE, 0xC81C, 0x4989, 0x97, 0xAF, 0x2D, 0x3F,
                    0xA7, 0xAB, 0x56, 0x51, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*);
// The second parameter is a bare IUnknown because the event carries no data of its own. The new
// title is read from the sender, for which documentTitle serves.
KALNORA_WV2_HANDLER(ICoreWebView2DocumentTitleChangedEventHandler, 0xF5F2B923, 0x953E, 0x4042, 0x9F, 0x95, 0xF3, 0xA1,
                    0x18, 0xE1, 0xAF, 0xD4, ICoreWebView2*, IUnknown*);
KALNORA_WV2_HANDLER(ICoreWebView2ProcessFailedEventHandler, 0x79E0AEA4, 0x990B, 0x42D9, 0xAA, 0x1D, 0x0F, 0xCC, 0x2E,
                    0x5B, 0xC7, 0xF1, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*);
// The text is the id of the added script, the value RemoveScriptToExecuteOnDocumentCreated
// expects. It is an in parameter and stays the runtime's: copy it, and do not pass it to takeText,
// which would free it.
KALNORA_WV2_HANDLER(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, 0xB99369F3, 0x9B11, 0x47B5,
                    0xBC, 0x6F, 0x8E, 0x78, 0x95, 0xFC, 0xEA, 0x17, HRESULT, LPCWSTR);
#undef KALNORA_WV2_HANDLER

// Handlers of events the launcher does not subscribe to: only their place matters.
using unusedHandler = IUnknown;

// Implemented by the launcher: the options of a new environment.
struct ICoreWebView2EnvironmentOptions : IUnknown {
    // The iid is a static member so that templates can write Interface::iid; a static takes no
    // room in the object and no slot in the table. environmentOptions::QueryInterface compares
    // against this one.
    static constexpr GUID iid{0x2FDE08A8, 0x1E9A, 0x4766, {0x8C, 0x05, 0x95, 0xA9, 0xCE, 0xB9, 0xD1, 0xC5}};
    // Here the runtime is the caller and the launcher answers, so the text goes out in memory the
    // runtime frees. IUnknown's three methods hold slots 0 to 2, which puts this getter in slot 3
    // and the last setter in slot 10. A virtual destructor would take a slot as well and shift
    // what follows it, which is why none of these structs declares one.
    virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
    // The text stays the caller's, so an implementation must copy what it wants to keep.
    // environmentOptions assigns it to a std::wstring and takes null as empty.
    virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
    // BOOL is a 32-bit integer, not a C++ bool: the answer must fill four bytes, and a one-byte
    // bool would leave three of them unset.
    virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

struct ICoreWebView2Environment : IUnknown {
    static constexpr GUID iid{0xB96D755E, 0x0319, 0x4E92, {0xA2, 0x96, 0x23, 0x43, 0x6F, 0x46, 0xA1, 0xFC}};
    // The returned HRESULT covers the start of the creation; the controller, or a later failure,
    // arrives through the handler's Invoke. A caller has to check both.
    virtual HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
    // Holds slot 4. Without it get_BrowserVersionString would move from slot 5 to 4, and a call to
    // it would run this method with the wrong arguments.
    virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int statusCode, LPCWSTR reasonPhrase,
                                                                LPCWSTR headers,
                                                                ICoreWebView2WebResourceResponse** response) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
    // A pointer to unusedHandler is as wide as a pointer to the published handler type, so the
    // parameters keep their places although the type is not declared.
    virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(unusedHandler* handler,
                                                                     registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(registrationToken token) = 0;
};

// The window side of a web view: place, visibility, zoom, focus and lifetime. The content side,
// with navigation and messages, is reached through get_CoreWebView2.
struct ICoreWebView2Controller : IUnknown {
    static constexpr GUID iid{0x4D00C0D1, 0x9434, 0x4EB6, {0x80, 0x78, 0x86, 0x97, 0xA5, 0x60, 0x33, 0x4F}};
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
    // A RECT holds edges, not a size, and is relative to the parent window. A view of 800 by 600
    // placed at (10, 20) is {10, 20, 810, 620}.
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(unusedHandler* handler, registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(moveFocusReason reason) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(unusedHandler* handler, registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_GotFocus(unusedHandler* handler, registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_LostFocus(unusedHandler* handler, registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(unusedHandler* handler, registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
    // A child window gets no WM_MOVE when the window above it moves, so the host has to pass that
    // news on.
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
    // Shuts the web view down without waiting for the last reference to go. References still held
    // must be released all the same.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    // The pointer comes with a reference that the caller has to release, as is usual for COM out
    // parameters.
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// Continues the base's table: three IUnknown methods and the controller's 23 come first, so these
// two take slots 26 and 27. Get it through queryAs and test for empty; casting a base pointer
// would call past the end of the table on a runtime that lacks the interface.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
    // Hides the iid inherited from the base. Without it queryAs would ask for the base interface
    // and then use the answer as this one.
    static constexpr GUID iid{0xC979903E, 0xD4CA, 0x4228, {0x92, 0xEB, 0x47, 0xEE, 0x3F, 0xA9, 0x6E, 0xAB}};
    virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(color* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(color value) = 0;
};

// Goes on at slot 28 and ends at slot 35, so a method added to either base would displace these
// eight.
struct ICoreWebView2Controller3 : ICoreWebView2Controller2 {
    static constexpr GUID iid{0xF9614724, 0x5D2B, 0x41DC, {0xAE, 0xF7, 0x73, 0xD6, 0x2B, 0x51, 0x54, 0x3B}};
    virtual HRESULT STDMETHODCALLTYPE get_RasterizationScale(double* scale) = 0;
    // The scale is a factor, not a DPI value: 144 DPI is 144 / 96 = 1.5.
    virtual HRESULT STDMETHODCALLTYPE put_RasterizationScale(double scale) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* value) = 0;
    // While detection is on, the runtime adjusts the scale itself when the monitor's changes. A
    // host that sets the scale on its own turns detection off first, or its value can be replaced.
    virtual HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_RasterizationScaleChanged(unusedHandler* handler,
                                                                    registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_RasterizationScaleChanged(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BoundsMode(boundsMode* mode) = 0;
    // Decides how put_Bounds is read. At a scale of 1.5 a width of 800 covers 800 physical pixels
    // with boundsUseRawPixels, and 800 * 1.5 = 1200 with boundsUseRasterizationScale.
    virtual HRESULT STDMETHODCALLTYPE put_BoundsMode(boundsMode mode) = 0;
};

// Settings are best made before the first Navigate: a change to one such as IsWebMessageEnabled
// reaches the page with the next top-level navigation, not the document already shown.
struct ICoreWebView2Settings : IUnknown {
    static constexpr GUID iid{0xE562E4F0, 0xD7FA, 0x43AC, {0x8D, 0x71, 0xC0, 0x51, 0x50, 0x49, 0x9F, 0x00}};
    // Getter and setter differ in BOOL* against BOOL alone. If a pair were swapped, the runtime
    // would take the value 0 or 1 for an address and write to it.
    virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* value) = 0;
    // Governs zooming by the user, with keys or the mouse wheel. The host can still zoom through
    // put_ZoomFactor.
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* value) = 0;
    // With the built-in page off, a failed navigation leaves a blank view, so the host must show
    // something itself when NavigationCompleted reports the failure.
    virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) = 0;
};

// The nine pairs of the base fill slots 3 to 20, so these two are slots 21 and 22. Each numbered
// level has its own iid and must be queried for, since an older runtime may stop at a lower one.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
    static constexpr GUID iid{0xEE9A0F68, 0xF46C, 0x4E32, {0xAC, 0x23, 0xEF, 0x8C, 0xAC, 0x22, 0x4D, 0x2A}};
    virtual HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) = 0;
};

// Slots 23 and 24. A runtime that offers this level offers the ones it derives from too, so one
// query gives access to their setters as well.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
    static constexpr GUID iid{0xFDB5AB74, 0xAF33, 0x4854, {0x84, 0xF0, 0x0A, 0x63, 0x1D, 0xEB, 0x5E, 0xBA}};
    virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* value) = 0;
    // Covers browser keys such as F5 and Ctrl+F. Editing keys such as Ctrl+C go on working when it
    // is off.
    virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) = 0;
};

// Slots 25 to 28. Password saving and general autofill are separate switches, so turning one off
// leaves the other as it was.
struct ICoreWebView2Settings4 : ICoreWebView2Settings3 {
    static constexpr GUID iid{0xCB56846C, 0x4168, 0x4D53, {0xB0, 0x4F, 0x03, 0xB6, 0xD6, 0x79, 0x6F, 0xF2}};
    virtual HRESULT STDMETHODCALLTYPE get_IsPasswordAutosaveEnabled(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsGeneralAutofillEnabled(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL value) = 0;
};

// The content side of a web view, slots 3 to 48. Methods return once a request is accepted, and
// outcomes such as the end of a navigation come later through the subscribed handlers.
struct ICoreWebView2 : IUnknown {
    static constexpr GUID iid{0x76ECEACB, 0x0462, 0x4D94, {0xAC, 0x83, 0x42, 0x3A, 0x67, 0x93, 0x77, 0x5E}};
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
    // Gives a text the caller has to free; sourceOf does so by way of textFrom.
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
    // Success means that the navigation was started. Whether the page loaded is told by
    // NavigationCompleted.
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
    // The document gets the address about:blank, so a check on the source address has to expect
    // that for pages loaded this way.
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
    // The runtime calls the handler long after this returns. callbackObject counts no references,
    // so the runtime's AddRef does not keep it alive; makeHandler does, by passing the object to
    // keepHandler.
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                             registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(unusedHandler* handler, registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(unusedHandler* handler, registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(unusedHandler* handler, registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                              registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                                  registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler, registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(unusedHandler* handler, registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(unusedHandler* handler, registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                        registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(registrationToken token) = 0;
    // The script applies to documents created after it was added. A first page that depends on it
    // should be navigated to once the handler has reported success.
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
    // With the handler typed as plain IUnknown the compiler accepts a pointer to some other COM
    // interface. Declare the published handler type before passing one, because the runtime calls
    // its Invoke in slot 3.
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, unusedHandler* handler) = 0;
    // `format` stands in the place of a published enumeration; as those are 32-bit integers, an
    // int is passed the same way.
    virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* image, unusedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
    // The page receives the parsed value: {"a":1} arrives as an object with a property a.
    // PostWebMessageAsString would deliver the same characters as a plain string.
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                             registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR parameters,
                                                                 unusedHandler* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
    virtual HRESULT STDMETHODCALLTYPE
    GetDevToolsProtocolEventReceiver(LPCWSTR event, ICoreWebView2DevToolsProtocolEventReceiver** receiver) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    // Without a handler that answers through the arguments, the runtime opens a window of its own
    // for the request.
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                             registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(registrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler* handler,
                                                               registrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(registrationToken token) = 0;
    // Slots are counted from the front, so the table may end at the last method in use. A further
    // method must follow in published order with none skipped between.
    virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    static constexpr GUID iid{0x0F99A40C, 0xE962, 0x4207, {0x9E, 0x92, 0xE3, 0xD5, 0x42, 0xEF, 0xF8, 0x49}};
    // The address of the document that posted the message. Check it before acting on the content,
    // since a view can navigate to another site.
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
    // Works for whatever the page posted: the string hi comes back as "hi" with its quotes, an
    // object as its JSON text.
    virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
    // Succeeds only when the page posted a string, and gives hi without quotes. For a posted
    // object it returns a failure, which textFrom turns into an empty text.
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    static constexpr GUID iid{0x5B495469, 0xE119, 0x438A, {0x9B, 0x18, 0x76, 0x04, 0xF2, 0x5F, 0x2E, 0x49}};
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
    // Must be called before the handler returns: unlike the new-window arguments, these offer no
    // GetDeferral to postpone the decision.
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
    // Redirects keep the id, and NavigationCompleted reports the same one. That lets a handler
    // tell the end of the current navigation from that of one it replaced.
    virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    static constexpr GUID iid{0x34ACB11C, 0xFC37, 0x4418, {0x91, 0x32, 0xF9, 0xC2, 0x1D, 0x1E, 0xAF, 0xB9}};
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    // Here the setter comes before the getter, and so it does for Handled, unlike the pairs in the
    // other interfaces. Sorting them getter first would swap slots 4 and 5, and 6 and 7.
    virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) = 0;
    // TRUE without a window set by put_NewWindow means that no window opens, which leaves the host
    // free to send the address elsewhere.
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) = 0;
    // Lets the handler return and answer later; the request stays open until the deferral is
    // completed.
    virtual HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** features) = 0;
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
    static constexpr GUID iid{0x30D68B7D, 0x20D9, 0x4752, {0xA9, 0xCA, 0xEC, 0x84, 0x48, 0xFB, 0xB5, 0xC1}};
    virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;
    // An int in place of the published enumeration. webErrorStatusOf gives 0 both for an unknown
    // error and for a failed read, so get_IsSuccess, not this value, decides whether the
    // navigation succeeded.
    virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
    static constexpr GUID iid{0x8155A9A4, 0x1474, 0x4A86, {0x8C, 0xAE, 0x15, 0x1B, 0x0F, 0xA6, 0xB8, 0xCA}};
    // Gives the raw number, so a kind that processFailedKind does not name can still be read and
    // logged. Code that converts it has to allow for such values.
    virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

// The IID of IUnknown, a standard COM constant.
inline constexpr GUID iidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The loader's exports (WebView2Loader.dll).
using createEnvironmentWithOptions = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using availableBrowserVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, LPWSTR* version);
// The installed runtime's own entry point (EmbeddedBrowserWebView.dll); runtime kind 0 is the installed runtime.
using createEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(bool, int runtimeKind, PCWSTR userDataFolder,
                                                           IUnknown* options,
                                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*
                                                               handler);

} // namespace kalnora::wv2
