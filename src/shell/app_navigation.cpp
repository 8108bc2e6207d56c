// The navigation policy: web views show only the application's own pages
// (and the launcher's own splash); other addresses go to the
// user's browser or mail program when the user asked for them.
#include "app.h"

namespace kalnora {

HRESULT app::onNavigationStarting(const std::shared_ptr<webWindow>& asking,
                                  wv2::ICoreWebView2NavigationStartingEventArgs* args) {
    embedding* shown = asking ? &asking->web : nullptr;
    std::string address = uriOf(args);
    navKind kind = navigationFor(address, server.origin);
    // Only a splash this web view was asked to show: the server may be ready before its navigation starts.
    bool ownSplash = shown && shown->takeSplash(address);
    if (ownSplash || (kind == navInside && (server.origin.empty() || underOrigin(address, server.origin)))) return S_OK;
    // Even a link the user clicked never takes the web view out of the
    // application. The shell may run queued work while it finds the program,
    // which may close the window: `asking` holds it.
    if (kind == navExternal && flagOf(args, &wv2::ICoreWebView2NavigationStartingEventArgs::get_IsUserInitiated))
        openExternal(address);
    logger.printf("navigation refused: %s", schemeOf(address));
    args->put_Cancel(TRUE);
    if (shown) shown->refused(navigationIdOf(args));
    return S_OK;
}

HRESULT app::onNewWindow(HWND from, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
    std::string address = uriOf(args);
    args->put_Handled(TRUE); // WebView2 never opens a window of its own
    bool byUser = flagOf(args, &wv2::ICoreWebView2NewWindowRequestedEventArgs::get_IsUserInitiated);
    navKind kind = navigationFor(address, server.origin);
    if (kind == navInside && address.starts_with("http")) {
        if (byUser) {
            post([this, address, from] { openWindow(address, from); });
        } else {
            // A script's window.open loads the page in the window that asked;
            // a window that is gone by now asks for nothing.
            post([this, address, from] {
                if (auto w = windowOf(from); w && !w->closed) navigate(*w, address);
            });
        }
    } else if (kind == navExternal && byUser) {
        openExternal(address);
    }
    return S_OK;
}

} // namespace kalnora
