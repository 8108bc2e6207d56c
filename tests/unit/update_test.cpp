// The update checks that need no signed files: the installer's copy, the
// signer comparison on a fake source, the digest, letter case in the path.
#include "api_hook.h"
#include "cleanup.h"
#include "files.h"
#include "format.h"
#include "paths.h"
#include "update.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <map>
#include <optional>

namespace kalnora {
namespace {

// The SIDs that the access list allows, as strings, each with its access mask.
std::map<std::string, unsigned long> allowed(const std::string& path, bool& isProtected) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::map<std::string, unsigned long> found;
    if (GetNamedSecurityInfoW(utf16(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        ADD_FAILURE() << "no access list for " << path;
        return found;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
        if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            found["type " + std::to_string(ace->AceType)] = 0;
            continue;
        }
        auto* allow = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        wchar_t* sid = nullptr;
        ConvertSidToStringSidW(reinterpret_cast<PSID>(&allow->SidStart), &sid);
        found[sid ? utf8(sid) : "?"] |= allow->Mask;
        LocalFree(sid);
    }
    LocalFree(descriptor);
    return found;
}

std::string currentUserSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    uniqueHandle owned(token);
    unsigned char buffer[512] = {};
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return {};
    wchar_t* sid = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid);
    std::string text = sid ? utf8(sid) : "";
    LocalFree(sid);
    return text;
}

TEST(InstallerCopy, IsHeldInAFolderOnlyThisUserCanWriteAndGoesUnlessStarted) {
    testing::tempFolder scratch;
    std::string source = scratch / "Kalnora-1.9.0-setup.exe";
    std::string bytes(200000, '\0'); // more than one block of the copy
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    testing::writeFile(source, bytes);
    auto [held, holdErr] = holdFile(source);
    ASSERT_FALSE(holdErr) << holdErr.message();
    // Read from already: the copy still starts at the beginning.
    char skipped[100];
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(held.get(), skipped, sizeof skipped, &read, nullptr));

    std::string path, folder;
    {
        auto [copy, err] = installerCopy::make(held.get(), "Kalnora-1.9.0-setup.exe");
        ASSERT_FALSE(err) << err.message();
        path = copy.path();
        folder = parentPath(path);
        EXPECT_EQ(baseName(path), "Kalnora-1.9.0-setup.exe");
        EXPECT_TRUE(isInstallerCopyFolder(baseName(folder))) << folder;
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        EXPECT_EQ(lowerPath(parentPath(folder)), lowerPath(cleanPath(utf8(temp))));
        EXPECT_EQ(testing::readFile(path), bytes);

        // Held: nobody can write, rename or delete it, anybody may read it.
        uniqueHandle writer(CreateFileW(utf16(path).c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
        EXPECT_FALSE(writer);
        EXPECT_FALSE(MoveFileW(utf16(path).c_str(), utf16(folder + "\\other.exe").c_str()));
        EXPECT_FALSE(DeleteFileW(utf16(path).c_str()));
        EXPECT_FALSE(holdFile(path).err);

        // Only this user, the system and the administrators have any access
        // to the folder or the copy (Wine keeps access lists as file modes,
        // which name no administrators and are never protected).
        const std::string user = currentUserSid();
        for (const std::string& entry : {folder, path}) {
            SCOPED_TRACE(entry);
            bool isProtected = false;
            std::map<std::string, unsigned long> access = allowed(entry, isProtected);
            EXPECT_EQ(access[user], static_cast<unsigned long>(FILE_ALL_ACCESS));
            for (const auto& [sid, mask] : access)
                EXPECT_TRUE(sid == user || sid == "S-1-5-18" || sid == "S-1-5-32-544") << sid << " " << mask;
            EXPECT_TRUE(isProtected || testing::underWine());
        }

        // The folder is this user's own.
        uniqueHandle folderHandle(CreateFileW(utf16(folder).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        ASSERT_TRUE(folderHandle) << winError().message();
        EXPECT_TRUE(ownedByCurrentUser(folderHandle.get()));
        folderHandle.reset();

        // A second copy has a folder of its own.
        auto [second, secondErr] = installerCopy::make(held.get(), "Kalnora-1.9.0-setup.exe");
        ASSERT_FALSE(secondErr) << secondErr.message();
        EXPECT_NE(parentPath(second.path()), folder);
        EXPECT_EQ(testing::readFile(second.path()), bytes);
    }
    // Never started: gone with its folder.
    EXPECT_FALSE(testing::exists(path));
    EXPECT_FALSE(testing::exists(folder));
}

TEST(HoldFolder, HoldsAPlainFolderAgainstRenamingAndRefusesAnythingElse) {
    testing::tempFolder dir;
    testing::makeFolder(dir / "plain");
    testing::makeFolder(dir / "target");
    testing::writeFile(dir / "file", "x");
    error linkErr = testing::makeLink(dir / "link", dir / "target");
    if (linkErr && testing::underWine()) ADD_FAILURE() << linkErr.message();
    struct {
        std::string name;
        std::string refusal; // empty: held
    } cases[] = {
        {"plain", ""},
        // Windows opens the link itself and sees a reparse point; Wine 8
        // follows it all the same (checked), and the folder it reaches has
        // another name.
        {"link", testing::underWine() ? dir / "link" + " is not a plain folder: it leads to " +
                                             testing::resolved(dir / "target")
                                       : dir / "link" + " is not a plain folder"},
        {"file", dir / "file" + " is not a plain folder"},
        {"missing", "open " + dir / "missing" + ": " + systemMessage(ERROR_FILE_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        if (c.name == "link" && linkErr) continue; // Windows refused this user a link
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        auto [held, err] = holdFolder(path);
        if (!c.refusal.empty()) {
            EXPECT_EQ(err.message(), c.refusal);
            EXPECT_FALSE(held);
            continue;
        }
        ASSERT_FALSE(err) << err.message();
        EXPECT_TRUE(ownedByCurrentUser(held.get()));
        // Files come and go in it; the folder itself stays where it is.
        testing::writeFile(path + "\\inside.txt", "x");
        EXPECT_TRUE(DeleteFileW(utf16(path + "\\inside.txt").c_str()));
        // Wine 8 keeps no sharing rules for folders (checked): it renames a
        // held folder, and removes one once the last handle to it is closed.
        // There the final-path check of the installer's copy is what notices
        // a swapped folder (InstallerCopy.ASwappedFolderNeverReceivesTheCopy).
        bool removed = RemoveDirectoryW(utf16(path).c_str());
        if (!testing::underWine()) {
            EXPECT_FALSE(removed) << "removed while held";
        }
        EXPECT_TRUE(testing::isFolder(path)) << "gone while held";
        bool renamed = MoveFileW(utf16(path).c_str(), utf16(path + "-moved").c_str());
        if (!testing::underWine()) {
            EXPECT_FALSE(renamed) << "renamed while held";
        }
    }
    // The link itself and its target stay as they were.
    if (!linkErr) {
        EXPECT_EQ(testing::resolved(dir / "link"), testing::resolved(dir / "target"));
    }
}

// Makes the installer's copy somewhere else than asked, as a folder swapped
// in between would: the file the copy's handle reached is not the one its
// path names.
class copyMadeElsewhere {
public:
    explicit copyMadeElsewhere(std::string elsewhere) : elsewhere_(std::move(elsewhere)) { current = this; }
    ~copyMadeElsewhere() { current = nullptr; }
    const error& hookFailure() const { return hook_.failure(); }
    std::string asked, made;

private:
    static HANDLE WINAPI onCreate(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE model) {
        std::string path = utf8(name);
        if (disposition == CREATE_NEW && isInstallerCopyFolder(baseName(parentPath(path)))) {
            current->asked = path;
            current->made = joinPath(current->elsewhere_, baseName(path));
            name = (current->made16 = utf16(current->made)).c_str();
        }
        return current->hook_.original<decltype(&CreateFileW)>()(name, access, share, security, disposition, flags,
                                                                 model);
    }

    static inline copyMadeElsewhere* current = nullptr;
    std::string elsewhere_;
    std::wstring made16;
    testing::apiHook hook_{"kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&onCreate)};
};

TEST(InstallerCopy, RefusesACopyThatIsNotWhereItWasMade) {
    testing::tempFolder temp;
    testing::scopedTemporaryFolder useTemp(temp.path());
    testing::writeFile(temp / "source.exe", "MZ installer");
    testing::makeFolder(temp / "elsewhere");
    auto [held, holdErr] = holdFile(temp / "source.exe");
    ASSERT_FALSE(holdErr) << holdErr.message();

    error err;
    std::string asked, made;
    {
        copyMadeElsewhere swap(temp / "elsewhere");
        ASSERT_FALSE(swap.hookFailure()) << swap.hookFailure().message();
        err = installerCopy::make(held.get(), "Kalnora-1.9.0-setup.exe").err;
        asked = swap.asked;
        made = swap.made;
    }
    ASSERT_FALSE(asked.empty()) << "no copy was made: " << err.message();
    EXPECT_EQ(err.message(), sprintf("the copy was made as %s, not as %s\\%s\\Kalnora-1.9.0-setup.exe",
                                     testing::resolved(made), testing::resolved(temp.path()),
                                     baseName(parentPath(asked))));
    // Nothing is left in the temporary folder; the file made elsewhere is not the launcher's to delete.
    EXPECT_FALSE(testing::exists(parentPath(asked)));
    EXPECT_TRUE(testing::exists(made));
}

// Just before the copy is made, tries what a hostile program would: rename
// the copy's folder and put a link to a folder of its own in its place.
class folderSwap {
public:
    explicit folderSwap(std::string target) : target_(std::move(target)) { current = this; }
    ~folderSwap() { current = nullptr; }
    const error& hookFailure() const { return hook_.failure(); }
    std::string folder;  // the copy's folder
    bool renamed = false;
    error linkErr;

private:
    static HANDLE WINAPI onCreate(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE model) {
        std::string path = utf8(name);
        if (disposition == CREATE_NEW && current->folder.empty() &&
            isInstallerCopyFolder(baseName(parentPath(path)))) {
            current->folder = parentPath(path);
            std::wstring folder = utf16(current->folder);
            current->renamed = MoveFileW(folder.c_str(), (folder + L"-taken").c_str());
            if (current->renamed) current->linkErr = testing::makeLink(current->folder, current->target_);
        }
        return current->hook_.original<decltype(&CreateFileW)>()(name, access, share, security, disposition, flags,
                                                                 model);
    }

    static inline folderSwap* current = nullptr;
    std::string target_;
    testing::apiHook hook_{"kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&onCreate)};
};

TEST(InstallerCopy, ASwappedFolderNeverReceivesTheCopy) {
    testing::tempFolder temp;
    testing::scopedTemporaryFolder useTemp(temp.path());
    testing::writeFile(temp / "source.exe", "MZ installer");
    testing::makeFolder(temp / "theirs");
    auto [held, holdErr] = holdFile(temp / "source.exe");
    ASSERT_FALSE(holdErr) << holdErr.message();

    folderSwap swap(temp / "theirs");
    ASSERT_FALSE(swap.hookFailure()) << swap.hookFailure().message();
    auto [copy, err] = installerCopy::make(held.get(), "Kalnora-1.9.0-setup.exe");
    ASSERT_FALSE(swap.folder.empty()) << "no copy was made: " << err.message();
    ASSERT_FALSE(swap.linkErr) << swap.linkErr.message();
    if (!swap.renamed) {
        // Windows: the held folder cannot be renamed; the copy is made in it.
        EXPECT_FALSE(testing::underWine()) << "Wine renamed no held folder: then this test should say so";
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(parentPath(copy.path()), swap.folder);
        EXPECT_EQ(testing::resolved(copy.path()), testing::resolved(swap.folder) + "\\Kalnora-1.9.0-setup.exe");
    } else {
        // Wine: the folder was renamed and the link put in its place; the
        // copy went through the link, and the check refused it. (Wine names
        // the held folder by the path it was opened with.)
        EXPECT_EQ(err.message(), sprintf("the copy was made as %s\\Kalnora-1.9.0-setup.exe, not as %s\\%s\\"
                                         "Kalnora-1.9.0-setup.exe",
                                         testing::resolved(temp / "theirs"), testing::resolved(temp.path()),
                                         baseName(swap.folder)));
        EXPECT_FALSE(copy.held());
    }
}

TEST(InstallerCopy, ATemporaryFolderTooLongForTheCopyIsRefusedAsSuch) {
    const std::string name = "Kalnora-1.9.0-setup.exe";
    testing::tempFolder root;
    testing::writeFile(root / "source.exe", "MZ installer");
    auto [held, holdErr] = holdFile(root / "source.exe");
    ASSERT_FALSE(holdErr) << holdErr.message();
    // The copy's path is the folder, '\\', the copy folder's 31 characters, '\\' and the name.
    const size_t overhead = 1 + installerCopyPrefix.size() + 16 + 1 + name.size();
    // A temporary folder of that many characters, made of folders of at most 100.
    auto folderOfLength = [&](size_t length) {
        std::string path = root.path();
        while (path.size() < length) {
            size_t room = length - path.size() - 1; // after the separator
            path += '\\';
            path.append(std::min<size_t>(100, room), 'd');
        }
        return path;
    };
    struct {
        size_t copyPathLength;
        bool accepted;
    } cases[] = {{MAX_PATH - 1, true}, {MAX_PATH, false}, {MAX_PATH + 60, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.copyPathLength);
        std::string temp = folderOfLength(c.copyPathLength - overhead);
        ASSERT_EQ(temp.size() + overhead, c.copyPathLength);
        if (c.accepted) testing::makeFolder(temp);
        testing::scopedTemporaryFolder useTemp(temp);
        SetLastError(ERROR_ACCESS_DENIED); // what an earlier call may have left
        auto [copy, err] = installerCopy::make(held.get(), name);
        if (c.accepted) {
            ASSERT_FALSE(err) << err.message();
            EXPECT_EQ(copy.path().size(), c.copyPathLength);
            EXPECT_EQ(testing::readFile(copy.path()), "MZ installer");
            continue;
        }
        // Windows may give no temporary folder at all for a path this long; then its reason follows.
        wchar_t buffer[MAX_PATH + 1];
        std::string reason = GetTempPathW(MAX_PATH + 1, buffer) == 0 ? systemMessage(GetLastError()) : temp;
        EXPECT_EQ(err.message(), "the temporary folder's path is too long for a copy of the installer: " + reason);
    }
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

TEST(UpdateText, Digest) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The launcher compares folders with Windows' own letter case: names beyond
// ASCII in any case name the same updates folder.
TEST(InstallerPath, FoldsLetterCaseAsWindowsDoes) {
    auto [cleaned, err] = installerPath("C:\\Użytkownicy\\ŁUKASZ\\Dane",
                                        "c:\\użytkownicy\\łukasz\\DANE\\updates\\Kalnora-1.8.0-setup.exe");
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(cleaned, "c:\\użytkownicy\\łukasz\\DANE\\updates\\Kalnora-1.8.0-setup.exe");
    EXPECT_TRUE(installerPath("C:\\Dane\\Ł", "C:\\Dane\\L\\updates\\Kalnora-1.8.0-setup.exe").err.is(errUpdatePath))
        << "another letter is another folder";
}

} // namespace
} // namespace kalnora
