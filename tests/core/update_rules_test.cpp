// The update rules that need no file system: the installer's path and name,
// the codes the page receives, the installer's switches.
#include "bridge.h"
#include "format.h"
#include "update_rules.h"

#include <gtest/gtest.h>

namespace kalnora {
namespace {

using nlohmann::json;

TEST(InstallerPath, AcceptsOnlyAnInstallerDirectlyInTheUpdatesFolder) {
    const std::string data = "C:\\Data";
    const std::string accepted = "C:\\Data\\updates\\Kalnora-1.8.0-setup.exe";
    struct {
        std::string dataDir, path;
        std::string result; // the cleaned path, or the refusal's text
    } cases[] = {
        {data, "C:\\Data\\updates\\Kalnora-1.8.0-setup.exe", accepted},
        {data, "C:\\Data\\updates\\Kalnora-12.0.1234-setup.exe", "C:\\Data\\updates\\Kalnora-12.0.1234-setup.exe"},
        {data, "C:/Data/updates/Kalnora-1.8.0-setup.exe", accepted},
        {data, "c:\\DATA\\Updates\\Kalnora-1.8.0-setup.exe", "c:\\DATA\\Updates\\Kalnora-1.8.0-setup.exe"},
        {"C:\\Data\\", "C:\\Data\\updates\\\\Kalnora-1.8.0-setup.exe", accepted},
        {data, "C:\\Data\\backups\\..\\updates\\.\\Kalnora-1.8.0-setup.exe", accepted},
        {"C:/Data/x/..", "C:\\Data\\updates\\Kalnora-1.8.0-setup.exe", accepted},
        {"\\\\server\\share\\Data", "//server/share/Data/updates/Kalnora-1.8.0-setup.exe",
         "\\\\server\\share\\Data\\updates\\Kalnora-1.8.0-setup.exe"},
        // Not absolute.
        {data, "", "updatePath: not an absolute path"},
        {"", accepted, "updatePath: not an absolute path"},
        {data, "Data\\updates\\Kalnora-1.8.0-setup.exe", "updatePath: not an absolute path"},
        {data, "\\Data\\updates\\Kalnora-1.8.0-setup.exe", "updatePath: not an absolute path"},
        {data, "C:Data\\updates\\Kalnora-1.8.0-setup.exe", "updatePath: not an absolute path"},
        {data, accepted + std::string(1, '\0') + ".txt", "updatePath: not an absolute path"},
        // Outside.
        {data, "C:\\Data\\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        {data, "C:\\Data\\updates\\old\\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        {data, "C:\\Data\\updates\\..\\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        {data, "D:\\Data\\updates\\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        {data, "C:\\Users\\me\\Kalnora\\updates\\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        {data, "C:\\Data\\updates", "updatePath: outside the updates folder"},
        // Not an installer's name.
        {data, "C:\\Data\\updates\\kalnora-1.8.0-setup.exe", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\Kalnora-1.8.0-SETUP.exe", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\Kalnora-1.8-setup.exe", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\Kalnora-1.8.0-setup.exe.part", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\Kalnora-1234.0.0-setup.exe", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\Kalnora-1.8.12345-setup.exe", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\Kalnora-1.8.0-setup.exe ", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\Kalnora-\xD9\xA1.8.0-setup.exe", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\Kalnora-1.1234.0-setup.exe", "updatePath: not an installer's name"},
        // What Windows would read as the installer under another name.
        {data, "C:\\Data\\updates\\Kalnora-1.8.0-setup.exe:x", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\Kalnora-1.8.0-setup.exe::$DATA", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\Kalnora-1.8.0-setup.exe:x:$DATA", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\Kalnora-1.8.0-setup.exe.", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\Kalnora-1.8.0-setup.exe. . ", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates.\\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        {data, "C:\\Data\\updates \\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        {data, "C:\\Data\\updates::$INDEX_ALLOCATION\\Kalnora-1.8.0-setup.exe",
         "updatePath: outside the updates folder"},
        // Short (8.3) names of the folders.
        {data, "C:\\Data\\UPDATE~1\\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        {"C:\\Data folder", "C:\\DATAFO~1\\updates\\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        // Device and namespace forms of the same path.
        {data, "\\\\?\\C:\\Data\\updates\\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        {data, "\\\\.\\C:\\Data\\updates\\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        {data, "//?/C:/Data/updates/Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        {data, "\\??\\C:\\Data\\updates\\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
        {data, "\\\\?\\UNC\\server\\share\\Data\\updates\\Kalnora-1.8.0-setup.exe",
         "updatePath: outside the updates folder"},
        // Devices.
        {data, "C:\\Data\\updates\\CON", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\NUL.exe", "updatePath: not an installer's name"},
        {data, "C:\\Data\\updates\\COM1:Kalnora-1.8.0-setup.exe", "updatePath: not an installer's name"},
        {data, "\\\\.\\CON", "updatePath: outside the updates folder"},
        {data, "\\\\.\\pipe\\Kalnora-1.8.0-setup.exe", "updatePath: outside the updates folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quote(c.dataDir) + " " + quote(c.path));
        auto [cleaned, err] = installerPath(c.dataDir, c.path, asciiLower);
        if (err) {
            EXPECT_EQ(err.message(), c.result);
            EXPECT_TRUE(err.is(errUpdatePath));
            EXPECT_EQ(updateErrorCode(err), "updatePath");
        } else {
            EXPECT_EQ(cleaned, c.result);
        }
    }
}

TEST(InstallerPath, TheLoggedNameIsTheLastElementAsGiven) {
    // "update: checking %s" names the file by the path as the page gave it.
    struct {
        std::string path, name;
    } cases[] = {
        {"", "."},
        {"C:\\Data\\updates\\Kalnora-1.8.0-setup.exe", "Kalnora-1.8.0-setup.exe"},
        {"C:/Data/updates/Kalnora-1.8.0-setup.exe.part", "Kalnora-1.8.0-setup.exe.part"},
        {"C:\\Data\\updates\\", "updates"},
        {"Kalnora.exe", "Kalnora.exe"},
        {"C:\\", "\\"},
        {"\\\\server\\share", "\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(baseName(c.path), c.name) << quote(c.path);
}

TEST(UpdateErrorCode, NamesTheFirstKindWrapped) {
    struct {
        error refusal;
        std::string code;
    } cases[] = {
        {errUpdatePath, "updatePath"},
        {errorf("%w: not a regular file", error(errUpdatePath)), "updatePath"},
        {errorf("%w: this program: %v", error(errUpdateUnsigned), error("x")), "updateUnsigned"},
        {errorf("%w: %v", error(errUpdateSignature), error(errUpdateBusy)), "updateSignature"},
        {errorf("%w: %v", error(errUpdateLaunchFailed), error("denied", 5)), "updateLaunchFailed"},
        {errUpdateBusy, "updateBusy"},
        {error("something else"), "updateLaunchFailed"},
        {error(errNotLocalPath), "updateLaunchFailed"},
    };
    for (const auto& c : cases) EXPECT_EQ(updateErrorCode(c.refusal), c.code) << c.refusal.message();
}

TEST(UpdateText, SwitchesAndReplies) {
    EXPECT_EQ(installerArguments("C:\\Users\\Jan Nowak\\Kalnora\\logs\\update-setup.log"),
              (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS",
                                        "/RELAUNCH=1", "/LOG=C:\\Users\\Jan Nowak\\Kalnora\\logs\\update-setup.log"}));
    EXPECT_EQ(hostReply(7, {{"ok", true}}), R"({"type":"host-reply","id":7,"value":{"ok":true}})");
    EXPECT_EQ(hostReply(-9007199254740993LL, nullptr), R"({"type":"host-reply","id":-9007199254740993,"value":null})");
    EXPECT_EQ(hostReply(2, "C:\\Dane\\żółw"), R"({"type":"host-reply","id":2,"value":"C:\\Dane\\żółw"})");
    EXPECT_EQ(updateAnswer({}), json({{"ok", true}}));
    EXPECT_EQ(updateAnswer(errorf("%w: Kalnora is closing", error(errUpdateBusy))),
              json({{"ok", false}, {"error", "updateBusy"}}));
    EXPECT_EQ(updateAnswer(error("the disk is full")), json({{"ok", false}, {"error", "updateLaunchFailed"}}));
}

} // namespace
} // namespace kalnora
