// The main window's web view. The embedded WebView2 runtime is not part of
// this build yet: a machine with the runtime ends the run as a failed
// embedding, and every other path (browser mode, missing runtime) is whole.
#include "app.h"

namespace kalnora {

bool app::embed() {
    logger.line("WebView2: embedding is not available in this build");
    return false;
}

void app::showSplash(std::string_view) {}

void app::navigate(const std::string&) {}

} // namespace kalnora
