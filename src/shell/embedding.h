// Setting up a web view in a window: the common embedding steps shared by
// the main window and the page windows.
#pragma once

#include "error.h"
#include "navigation.h"
#include "webview2.h"
#include "webview_rules.h"
#include "win32.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalnora {

// The WebView2 state of one window, with what its navigations leave to match
// (pendingNavigations). The runtime's handlers never point into it: they hold
// copies of the handler functions below, so they may outlive it.
struct embedding : pendingNavigations {
    embedding() = default;
    embedding(const embedding&) = delete;
    embedding& operator=(const embedding&) = delete;

    std::wstring userDataFolder;   // <home>\WebView2, the same for every window
    std::wstring browserArguments; // browserArgs joined by single spaces
    comPtr<wv2::ICoreWebView2Environment> environment;
    comPtr<wv2::ICoreWebView2Controller> controller;
    comPtr<wv2::ICoreWebView2> core;

    // An error WebView2 reported while the web view was set up.
    std::function<void(const error&)> onError;
    // Each web message that reads as a string, with its sender and arguments.
    std::function<void(const std::string&, wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs*)>
        onMessage;
    std::function<void(wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs*)> onNavigationCompleted;
    // A WebView2 process of the web view failed: its kind (wv2::processFailedKind,
    // -1 when it cannot be read), and which of this window's web views it was.
    std::function<void(int kind, unsigned view)> onProcessFailed;

    // The number the application gives the browser that web views made now
    // run in (each browser that exits counts one more).
    std::function<unsigned()> currentBrowser;
    // The browser the web view was made in: the number currentBrowser gave
    // when its environment came, which binds it to the browser running then
    // (when no environment came, the number when embedInto began).
    unsigned browser = 0;
    // Set when the runtime's call to create an environment itself failed (its
    // entry point refused): that runtime makes no web view.
    HRESULT creationRefused = S_OK;
    // The user's text scale, which the runtime's first rasterization scale
    // carries beyond the window's DPI; kept when the DPI changes.
    double textScale = 1;

    // Asks the runtime for the environment of the next web view, which starts
    // its browser: a window that is still to be made need not wait for it.
    // embedInto takes it from there; without this call embedInto asks itself.
    void askEnvironment();
    // Creates the environment (unless asked for already) and the controller
    // for the window, running a nested message loop until both are there (or
    // creation failed), and registers the message, navigation-completed and
    // process-failed handlers. False when no web view could be made, and when
    // the window went away meanwhile: what the creation completes after that
    // is closed at once, and its errors are no one's.
    bool embedInto(HWND window);
    // Closes the web view (Controller Close) and lets go of it: for a window
    // that closes, or a web view whose browser has exited. Safe to call again;
    // a later embedInto makes the window a new web view.
    void close();
    // The number of the window's newest web view (the one it holds, or is
    // making): each one asked for counts one, from 1.
    unsigned view() const { return views_; }

    // Adds a script that runs in every new document; a failure, now or in
    // its completion, goes to `onError` as `step`. The script reaches only
    // documents created after its registration has completed.
    void addScript(std::string_view script, std::string_view step);
    // Whether a script added to the web view still waits for its registration,
    // or work held for the scripts still waits to run.
    bool scriptsPending() const { return scripts_->pending > 0 || scripts_->failed || !scripts_->held.empty(); }
    // Runs `work` once every script added so far is registered: at once when
    // none waits, else handed to `post` after the last registration, on the
    // UI thread but outside the runtime's event, in the order asked for (work
    // asked for before the held work has run joins it). Never, when one fails
    // (the failure ends the web view's set-up) or the web view is closed first.
    void whenScriptsReady(std::function<void()> work);
    // How work held for the scripts goes to the UI thread's queue.
    std::function<void(std::function<void()>)> post;
    // Hands a failed set-up step to `onError`.
    void report(std::string_view step, HRESULT hr) const;

    // Whether the controller exists; bounds and focus wait for it.
    explicit operator bool() const { return static_cast<bool>(controller); }
    // Fits the web view to the window's client area, unless minimised.
    HRESULT fit(HWND window) const;
    HRESULT focus() const;
    // The window's DPI changed: the page is drawn at DPI / 96 times the text
    // scale. The runtime does not follow the DPI itself (ShouldDetectMonitorScaleChanges
    // is off), so the host must set it. Nothing without ICoreWebView2Controller3.
    HRESULT followDpi(unsigned dpi) const;

private:
    struct creation;
    std::shared_ptr<creation> asked_; // the environment asked for, until embedInto takes it
    unsigned views_ = 0;
    // The registrations of one web view's scripts, shared with their
    // completion handlers; a new web view starts a new record.
    struct scriptRegistrations {
        unsigned pending = 0;
        bool failed = false;
        std::vector<std::function<void()>> held; // run once none is pending
    };
    std::shared_ptr<scriptRegistrations> scripts_ = std::make_shared<scriptRegistrations>();
};

// An error for a failed WebView2 call.
error webviewError(HRESULT hr);

} // namespace kalnora
