// Folder pickers asked for by pages, in the lifecycles around them: two open
// at once, and the launcher asked to quit while one is open. (They run on
// their own, as every test with a file dialog does.)
#include "web_run.h"

#include <gtest/gtest.h>

namespace kalnora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The value of `window.picked` in a window's page, or "pending" while it has none.
json picked(webRun& web, HWND window) {
    return web.eval("Promise.race([window.picked, new Promise((r) => setTimeout(() => r('pending'), 3000))])", window);
}

// The main window's page asks while the page window's dialog is still open:
// each dialog belongs to its window, and each answer reaches its own page.
TEST(PageWindows, TwoFolderPickersOpenAtOnce) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    HWND main = web.main();
    HWND page = web.openPageWindowOverLinks();
    ASSERT_NE(page, nullptr);
    tempFolder first, second;

    web.eval("window.picked = kalnoraDesktop.pickFolder(" + json(run.home()).dump() + ", 'secondCopy'); 0", page);
    HWND outer = findFileDialog(60s, run.processId(), "Choose a folder for Kalnora's second copy");
    ASSERT_NE(outer, nullptr);
    web.eval("window.picked = kalnoraDesktop.pickFolder(" + json(run.home()).dump() + ", 'data'); 0");
    HWND inner = findFileDialog(60s, run.processId(), "Choose a folder for Kalnora's data");
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(IsWindowVisible(outer)) << "both are open at once";
    EXPECT_EQ(GetWindow(outer, GW_OWNER), page);
    EXPECT_EQ(GetWindow(inner, GW_OWNER), main);

    ASSERT_TRUE(chooseFolder(inner, first.path()));
    EXPECT_EQ(picked(web, main), first.path());
    EXPECT_EQ(picked(web, page), "pending");
    ASSERT_TRUE(chooseFolder(outer, second.path()));
    EXPECT_EQ(picked(web, page), second.path());
    EXPECT_EQ(picked(web, main), first.path());
    EXPECT_FALSE(run.logged("folder picker:")) << run.log();

    PostMessageW(page, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindow(page); }));
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(run.wait(60s), 0) << run.log();
}

// A second start asks the running copy to quit while its folder dialog is
// open: the dialog goes with its window and the launcher ends in order.
TEST(Closing, QuitWhileAFolderPickerIsOpen) {
    webRun web;
    ASSERT_NO_FATAL_FAILURE(web.startToApp());
    launcherRun& run = web.run();
    web.eval("window.picked = kalnoraDesktop.pickFolder('', 'data'); 0");
    HWND picker = findFileDialog(60s, run.processId(), "Choose a folder for Kalnora's data");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(runLauncher({"--home", run.home(), "--quit"}, {}, 60s), 0);
    EXPECT_EQ(run.wait(60s), 0) << run.log();
    EXPECT_FALSE(IsWindow(picker));
    EXPECT_TRUE(run.logged("server stopped: graceful=true code=0")) << run.log();
    EXPECT_TRUE(run.logged("end: code 0")) << run.log();
}

} // namespace
} // namespace kalnora::testing
