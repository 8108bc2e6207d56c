// The update checks that need no signed files: the path rules, the signer
// comparison on a fake source, the codes for the page, the digest.
#include "bridge.h"
#include "format.h"
#include "paths.h"
#include "update.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace kalnora {
namespace {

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quote(c.dataDir) + " " + quote(c.path));
        auto [cleaned, err] = installerPath(c.dataDir, c.path);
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

// Signers by path, for sameSigner; a path it does not know has no signature.
class fakeSource final : public signerSource {
public:
    std::map<std::string, signer> signers;
    mutable std::vector<std::pair<std::string, HANDLE>> asked;

    result<signer> signerOf(const std::string& path, HANDLE file) const override {
        asked.emplace_back(path, file);
        auto found = signers.find(path);
        if (found == signers.end()) return {{}, errorf("signature not valid: %w", error("no signature", 0x800B0100))};
        return {found->second, {}};
    }
};

TEST(SameSigner, AcceptsExactlyTheLaunchersSubject) {
    const std::string subject("\x30\x0b\x31\x09\x30\x07\x06\x03\x55\x04\x03\x0c\x00", 13);
    const signer own{subject, "Kalnora", "aa"};
    struct {
        std::string name;
        std::optional<signer> launcher, installer;
        std::string refusal; // empty: accepted
    } cases[] = {
        {"renewed certificate, same subject", own, signer{subject, "Kalnora", "bb"}, ""},
        {"same display name, other subject", own, signer{subject + "x", "Kalnora", "cc"},
         "updateSignature: signed by \"Kalnora\", this program by \"Kalnora\""},
        {"subject differing in one byte", own, signer{std::string(subject).replace(4, 1, "\x32"), "Kalnora", "dd"},
         "updateSignature: signed by \"Kalnora\", this program by \"Kalnora\""},
        {"names differ", own, signer{subject + "y", "Other \"Co\"", "ee"},
         "updateSignature: signed by \"Other \\\"Co\\\"\", this program by \"Kalnora\""},
        {"launcher without subject", signer{"", "?", "ff"}, signer{"", "?", "ff"},
         "updateSignature: signed by \"?\", this program by \"?\""},
        {"installer unsigned", own, std::nullopt, "updateSignature: signature not valid: no signature"},
        {"launcher unsigned", std::nullopt, signer{subject, "Kalnora", "bb"},
         "updateUnsigned: this program: signature not valid: no signature"},
        {"both unsigned", std::nullopt, std::nullopt,
         "updateUnsigned: this program: signature not valid: no signature"},
    };
    HANDLE held = reinterpret_cast<HANDLE>(0x1234);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakeSource source;
        if (c.launcher) source.signers["C:\\Program\\Kalnora.exe"] = *c.launcher;
        if (c.installer) source.signers["C:\\Data\\updates\\Kalnora-1.9.0-setup.exe"] = *c.installer;
        auto [who, err] =
            sameSigner(source, "C:\\Program\\Kalnora.exe", "C:\\Data\\updates\\Kalnora-1.9.0-setup.exe", held);
        if (c.refusal.empty()) {
            EXPECT_FALSE(err) << err.message();
            EXPECT_EQ(who, *c.installer);
        } else {
            EXPECT_EQ(err.message(), c.refusal);
            EXPECT_EQ(updateErrorCode(err), c.launcher ? "updateSignature" : "updateUnsigned");
        }
        // The launcher first, by its path alone; the installer through the held handle.
        ASSERT_GE(source.asked.size(), 1u);
        EXPECT_EQ(source.asked[0], std::make_pair(std::string("C:\\Program\\Kalnora.exe"), HANDLE(nullptr)));
        if (c.launcher) {
            ASSERT_EQ(source.asked.size(), 2u);
            EXPECT_EQ(source.asked[1].second, held);
        } else {
            EXPECT_EQ(source.asked.size(), 1u);
        }
    }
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

TEST(UpdateText, DigestSwitchesAndReply) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(installerArguments("C:\\Users\\Jan Nowak\\Kalnora\\logs\\update-setup.log"),
              (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS",
                                        "/RELAUNCH=1", "/LOG=C:\\Users\\Jan Nowak\\Kalnora\\logs\\update-setup.log"}));
    EXPECT_EQ(hostReply(7, {{"ok", true}}), R"({"type":"host-reply","id":7,"value":{"ok":true}})");
    EXPECT_EQ(hostReply(-9007199254740993LL, nullptr), R"({"type":"host-reply","id":-9007199254740993,"value":null})");
    EXPECT_EQ(hostReply(2, "C:\\Dane\\żółw"), R"({"type":"host-reply","id":2,"value":"C:\\Dane\\żółw"})");
}

} // namespace
} // namespace kalnora
