// The signer check and the installer's file with real Authenticode
// signatures, made at test time (make-signatures.sh) and read by Windows.
// Under Wine a pass shows that the launcher follows WinVerifyTrustEx and reads
// the right certificate, not that a chain is trusted: Wine checks chain trust
// and expiry only for SHA-1-signed certificates.
#include "update_support.h"

#include "files.h"
#include "format.h"
#include "update.h"

#include <gtest/gtest.h>

#include <wincrypt.h>

namespace kalnora::testing {
namespace {

constexpr unsigned long noSignature = 0x800B0100;   // TRUST_E_NOSIGNATURE
constexpr unsigned long badDigest = 0x80096010;     // TRUST_E_BAD_DIGEST
constexpr unsigned long untrustedRoot = 0x800B0109; // CERT_E_UNTRUSTEDROOT

std::string notValid(unsigned long code) { return "signature not valid: " + systemMessage(code); }

// The Subject of a test certificate as its own encoding holds it.
std::string subjectOf(const std::string& certificate) {
    std::string der = readFile(signedPath(certificate + ".der"));
    PCCERT_CONTEXT context = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    if (!context) return {};
    std::string subject(reinterpret_cast<const char*>(context->pCertInfo->Subject.pbData),
                        context->pCertInfo->Subject.cbData);
    CertFreeCertificateContext(context);
    return subject;
}

TEST(Authenticode, ReadsTheSigningCertificate) {
    struct {
        std::string file, certificate;
    } cases[] = {
        {"Kalnora-signed.exe", "publisher"},
        {"installer-renewed.exe", "renewed"},
        {"installer-lookalike.exe", "lookalike"},
        {"installer-sha1-trusted.exe", "sha1-trusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto [who, err] = authenticode().signerOf(signedPath(c.file), nullptr);
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(who.name, publisherName);
        EXPECT_EQ(who.thumbprint, thumbprintOf(c.certificate));
        EXPECT_EQ(who.thumbprint.size(), 64u);
        std::string subject = subjectOf(c.certificate);
        EXPECT_FALSE(subject.empty());
        EXPECT_EQ(who.subject, subject);
    }
    // A renewal keeps the subject's bytes; the look-alike's differ in its organisation only.
    EXPECT_EQ(subjectOf("renewed"), subjectOf("publisher"));
    EXPECT_NE(subjectOf("lookalike"), subjectOf("publisher"));
}

TEST(Authenticode, ACertificateWithoutANameIsCalledQuestionMark) {
    auto [who, err] = authenticode().signerOf(signedPath("installer-nameless.exe"), nullptr);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(who.name, "?");
    EXPECT_EQ(who.subject, std::string("\x30\x00", 2)); // an empty name, still encoded
    EXPECT_EQ(who.subject, subjectOf("nameless"));
    EXPECT_EQ(who.thumbprint, thumbprintOf("nameless"));

    // Its name is no display name, so a refusal shows it as "?".
    auto [held, holdErr] = holdFile(signedPath("installer-nameless.exe"));
    ASSERT_FALSE(holdErr) << holdErr.message();
    auto [other, otherErr] =
        sameSigner(authenticode(), signedPath("Kalnora-signed.exe"), signedPath("installer-nameless.exe"), held.get());
    EXPECT_EQ(otherErr.message(), kalnora::sprintf("updateSignature: signed by %q, this program by %q", "?", publisherName));
}

TEST(Authenticode, RefusesWhatWindowsRefuses) {
    struct {
        std::string file;
        unsigned long code;
    } cases[] = {
        {"installer-unsigned.exe", noSignature},
        {"installer-changed.exe", badDigest},
        // Wine checks the chain of SHA-1 certificates: this root is in no store.
        {"installer-sha1-untrusted.exe", untrustedRoot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto [who, err] = authenticode().signerOf(signedPath(c.file), nullptr);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.message(), notValid(c.code));
        EXPECT_EQ(err.systemCode(), c.code);
        EXPECT_TRUE(who.subject.empty());
    }
}

TEST(Authenticode, RefusesAnInstallerOfAnUntrustedSha256Chain) {
    // Its root is in no store. Wine checks no chain of a SHA-256-signed
    // certificate and accepts it, so only Windows runs this test.
    std::string installer = signedPath("installer-untrusted.exe");
    auto [held, err] = holdFile(installer);
    ASSERT_FALSE(err) << err.message();
    auto [who, refusal] = sameSigner(authenticode(), signedPath("Kalnora-signed.exe"), installer, held.get());
    if (!refusal && underWine()) GTEST_SKIP() << "Wine does not check the chain of a SHA-256-signed certificate";
    EXPECT_EQ(refusal.message(), "updateSignature: " + notValid(untrustedRoot));
    EXPECT_EQ(updateErrorCode(refusal), "updateSignature");
}

TEST(Authenticode, ReadsTheFileThroughTheGivenHandle) {
    // The handle decides what is examined, not the path beside it.
    auto [held, err] = holdFile(signedPath("installer-renewed.exe"));
    ASSERT_FALSE(err) << err.message();
    auto [who, whoErr] = authenticode().signerOf(signedPath("installer-unsigned.exe"), held.get());
    ASSERT_FALSE(whoErr) << whoErr.message();
    EXPECT_EQ(who.thumbprint, thumbprintOf("renewed"));

    auto [nul, nulErr] = authenticode().signerOf(std::string("C:\\a\0b.exe", 10), nullptr);
    EXPECT_TRUE(nulErr);
}

TEST(SameSigner, ComparesTheInstallerWithTheLauncher) {
    const std::string lookalikeText =
        sprintf("updateSignature: signed by %q, this program by %q", publisherName, publisherName);
    struct {
        std::string launcher, installer;
        std::string certificate; // the installer's certificate when it is accepted
        std::string refusal;     // the whole text otherwise
        std::string code;
    } cases[] = {
        {"Kalnora-signed.exe", "installer-publisher.exe", "publisher", "", ""},
        {"Kalnora-signed.exe", "installer-renewed.exe", "renewed", "", ""},
        {"Kalnora-signed.exe", "installer-sha1-trusted.exe", "sha1-trusted", "", ""},
        {"Kalnora-signed.exe", "installer-lookalike.exe", "", lookalikeText, "updateSignature"},
        {"Kalnora-signed.exe", "installer-unsigned.exe", "", "updateSignature: " + notValid(noSignature),
         "updateSignature"},
        {"Kalnora-signed.exe", "installer-changed.exe", "", "updateSignature: " + notValid(badDigest),
         "updateSignature"},
        {"Kalnora-signed.exe", "installer-sha1-untrusted.exe", "", "updateSignature: " + notValid(untrustedRoot),
         "updateSignature"},
        // The launcher is examined first.
        {"Kalnora-unsigned.exe", "installer-renewed.exe", "",
         "updateUnsigned: this program: " + notValid(noSignature), "updateUnsigned"},
        {"Kalnora-unsigned.exe", "installer-unsigned.exe", "",
         "updateUnsigned: this program: " + notValid(noSignature), "updateUnsigned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.launcher + " / " + c.installer);
        std::string installer = signedPath(c.installer);
        auto [held, holdErr] = holdFile(installer);
        ASSERT_FALSE(holdErr) << holdErr.message();
        auto [who, err] = sameSigner(authenticode(), signedPath(c.launcher), installer, held.get());
        if (c.refusal.empty()) {
            ASSERT_FALSE(err) << err.message();
            EXPECT_EQ(who.name, publisherName);
            EXPECT_EQ(who.thumbprint, thumbprintOf(c.certificate));
        } else {
            EXPECT_EQ(err.message(), c.refusal);
            EXPECT_EQ(updateErrorCode(err), c.code);
        }
    }
}

TEST(HoldFile, KeepsTheInstallerFromChangingWhileHeld) {
    tempFolder folder;
    std::string file = folder / "Kalnora-1.9.0-setup.exe";
    writeFile(file, readFile(signedPath("installer-renewed.exe")));
    {
        auto [held, err] = holdFile(file);
        ASSERT_FALSE(err) << err.message();
        uniqueHandle writer(CreateFileW(utf16(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_FALSE(writer);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(MoveFileW(utf16(file).c_str(), utf16(folder / "other.exe").c_str()));
        EXPECT_FALSE(DeleteFileW(utf16(file).c_str()));
        // Others may still read it.
        auto [second, secondErr] = holdFile(file);
        EXPECT_FALSE(secondErr) << secondErr.message();
    }
    // A file that another program writes cannot be held.
    uniqueHandle writer(CreateFileW(utf16(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
    ASSERT_TRUE(writer);
    auto [held, err] = holdFile(file);
    EXPECT_FALSE(held);
    EXPECT_EQ(err.systemCode(), static_cast<unsigned long>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(err.message(), systemMessage(ERROR_SHARING_VIOLATION));
}

// A data folder with an updates folder, for the checks that need files.
struct updatesFolder {
    tempFolder root;
    std::string data = root / "data";
    std::string updates = root / "data\\updates";
    std::string installer = updates + "\\Kalnora-1.9.0-setup.exe";
};

TEST(UpdatePath, RefusesAMissingFileAndAFolder) {
    updatesFolder f;
    makeFolder(f.updates);
    auto [missing, missingErr] = updatePath(f.data, f.installer);
    EXPECT_EQ(missingErr.message(), "updatePath: " + systemMessage(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(missingErr.is(errUpdatePath));

    makeFolder(f.installer);
    auto [folder, folderErr] = updatePath(f.data, f.installer);
    EXPECT_EQ(folderErr.message(), "updatePath: not a regular file");
    RemoveDirectoryW(utf16(f.installer).c_str());

    writeFile(f.installer, "MZ");
    auto [cleaned, err] = updatePath(f.data, f.updates + "\\.\\Kalnora-1.9.0-setup.exe");
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(cleaned, f.installer);
}

TEST(UpdatePath, RefusesALinkNamedLikeAnInstaller) {
    // A link is refused whatever it points at, also where it shows no link
    // attribute (Wine shows a link to a file as a plain file).
    updatesFolder f;
    writeFile(f.installer, readFile(signedPath("installer-renewed.exe")));
    std::string elsewhere = f.root / "elsewhere\\Kalnora-2.0.0-setup.exe";
    writeFile(elsewhere, readFile(signedPath("installer-renewed.exe")));
    struct {
        std::string link, target;
    } cases[] = {
        {f.updates + "\\Kalnora-2.0.0-setup.exe", f.installer}, // another installer beside it
        {f.updates + "\\Kalnora-2.0.1-setup.exe", elsewhere},   // a file of the same kind elsewhere
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link + " -> " + c.target);
        if (auto why = linkUnavailable(c.link, c.target)) GTEST_SKIP() << *why;
        // The link stands for the file it names: it opens the target.
        ASSERT_EQ(readFile(c.link), readFile(c.target));
        auto [checked, err] = checkInstaller(authenticode(), f.data, c.link);
        EXPECT_EQ(err.message(), "updatePath: not a regular file");
        EXPECT_EQ(updateErrorCode(err), "updatePath");
        auto [held, holdErr] = holdFile(c.link);
        ASSERT_FALSE(holdErr) << holdErr.message();
        EXPECT_EQ(heldAsNamed(held.get(), c.link).message(), "updatePath: not a regular file");
    }
}

TEST(UpdatePath, AcceptsAnUpdatesFolderReachedThroughALink) {
    // Links in the folders above the file resolve alike and pass: what is
    // started is a checked copy, whatever they point to later.
    tempFolder root;
    std::string data = root / "data", real = root / "real updates";
    writeFile(real + "\\Kalnora-1.9.0-setup.exe", readFile(signedPath("installer-renewed.exe")));
    makeFolder(data);
    if (auto why = linkUnavailable(data + "\\updates", real)) GTEST_SKIP() << *why;
    std::string installer = data + "\\updates\\Kalnora-1.9.0-setup.exe";
    auto [held, holdErr] = holdFile(installer);
    ASSERT_FALSE(holdErr) << holdErr.message();
    EXPECT_FALSE(heldAsNamed(held.get(), installer)) << heldAsNamed(held.get(), installer).message();
    // Also as the page may write it: another letter case, forward slashes.
    std::string written = data + "/UPDATES/Kalnora-1.9.0-setup.exe";
    EXPECT_FALSE(heldAsNamed(held.get(), written)) << heldAsNamed(held.get(), written).message();
    // Past the path checks, this unsigned test program is what refuses it.
    auto [checked, err] = checkInstaller(authenticode(), data, installer);
    EXPECT_EQ(err.message(), "updateUnsigned: this program: " + notValid(noSignature));
}

TEST(CheckInstaller, RefusesEveryInstallerForAnUnsignedLauncher) {
    // This test program is not signed: it is the launcher here.
    updatesFolder f;
    writeFile(f.installer, readFile(signedPath("installer-renewed.exe")));
    auto [checked, err] = checkInstaller(authenticode(), f.data, f.installer);
    EXPECT_EQ(err.message(), "updateUnsigned: this program: " + notValid(noSignature));
    EXPECT_EQ(updateErrorCode(err), "updateUnsigned");

    // The path rules come first, and a file being written is not held.
    auto [outside, outsideErr] = checkInstaller(authenticode(), f.data, f.root / "Kalnora-1.9.0-setup.exe");
    EXPECT_EQ(outsideErr.message(), "updatePath: outside the updates folder");
    uniqueHandle writer(CreateFileW(utf16(f.installer).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(writer);
    auto [busy, busyErr] = checkInstaller(authenticode(), f.data, f.installer);
    EXPECT_EQ(busyErr.message(), "updatePath: " + systemMessage(ERROR_SHARING_VIOLATION));
}

} // namespace
} // namespace kalnora::testing
