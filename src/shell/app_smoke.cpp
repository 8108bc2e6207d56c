// The smoke test: a run without a person that fails instead of asking,
// and its report, logs\smoke.json.
#include "app.h"

#include <thread>

namespace kalnora {

void app::smokeFail(const std::string& failure) {
    if (!smoke || closing.begun) return;
    logger.printf("smoke: %s", failure);
    if (smoke->Failure.empty()) smoke->Failure = failure;
    beginClose();
}

void app::probeAnswered(const bridgeMessage& result) {
    smoke->PageReady = result.Ready;
    smoke->Title = result.Title;
    smoke->Path = result.Path;
    smoke->Lang = result.Lang;
    smoke->PageScale = result.Scale;
    smoke->WindowScale = windowDpi(mainWindow.hwnd) / 96.0;
    logger.printf("smoke: page ready=%v path=%s lang=%s scale=%.2f window=%.2f", smoke->PageReady, smoke->Path,
                  smoke->Lang, smoke->PageScale, smoke->WindowScale);
    // The page is drawn at the window's scale times the user's text scale, as
    // the runtime started it and as the launcher keeps it when the DPI changes.
    double expected = smoke->WindowScale * mainWindow.web.textScale;
    if (!smoke->PageReady) smoke->Failure = "the page did not finish loading";
    else if (!scalesMatch(smoke->PageScale, expected))
        smoke->Failure = sprintf("the page is drawn at scale %.2f in a window at %.2f", smoke->PageScale, expected);
    background([this, hold = smoke->hold] {
        std::this_thread::sleep_for(hold);
        post([this] { beginClose(); });
    });
}

std::string app::smokeReportPath() const { return joinPath(logDir, "smoke.json"); }

void app::writeSmokeReport() {
    std::string text = smokeReport(*smoke);
    uniqueHandle file(CreateFileW(utf16(smokeReportPath()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    DWORD written = 0;
    if (file) WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

} // namespace kalnora
