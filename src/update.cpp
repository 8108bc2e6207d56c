/*
 * Starts an update's installer once its path and signature have passed. runUpdate leads:
 * updatePath accepts only a regular file directly in the data folder's updates folder, holdFile
 * locks it, sameSigner asks a signerSource who signed this program and who signed the installer,
 * and startDetached launches it. The lock has to be taken before the signature is read and kept
 * until the process exists. Each refusal along this path wraps one error kind, which
 * updateErrorCode turns back into its short code.
 */
#include "update.h"

#include "cleanup.h"
#include "format.h"
#include "paths.h"

// wintrust.h needs the types of windows.h and wincrypt.h first.
#include <bcrypt.h>
#include <softpub.h>
#include <wintrust.h>

namespace kalnora {

const errorKind errUpdatePath{"updatePath"};
const errorKind errUpdateUnsigned{"updateUnsigned"};
const errorKind errUpdateSignature{"updateSignature"};
const errorKind errUpdateLaunchFailed{"updateLaunchFailed"};
const errorKind errUpdateBusy{"updateBusy"};

namespace {

// A child joins its parent's job by default, and a job set to kill its processes on close would
// end the installer together with this program. Breakaway is therefore asked for first.
constexpr DWORD breakawayFlags = CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP; // 0x01000200
constexpr DWORD plainFlags = CREATE_NEW_PROCESS_GROUP;                                // 0x00000200

// A kind as an error value, for %w.
error kindOf(const errorKind& kind) { return error(kind); }

// The path of this process's executable.
result<std::string> ownExecutable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {{}, winError()};
        // A length equal to the buffer's size means the path was cut off, so only a smaller one is
        // complete. The buffer otherwise doubles, 260 to 520 to 1040 characters, until the path
        // fits.
        if (n < path.size()) return {utf8(std::wstring_view(path.data(), n)), {}};
        path.resize(path.size() * 2);
    }
}

std::string temporaryFolder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    // A count above MAX_PATH is the size that would have been needed, not a length written. Either
    // failure gives an empty string, for which startDetached passes no folder and the installer
    // inherits this process's current one.
    return n == 0 || n > MAX_PATH ? std::string() : utf8(std::wstring_view(buffer, n));
}

// Calls WinVerifyTrustEx with the close action when it goes out of scope, so
// the verification state is released on every way out.
class trustState {
public:
    trustState(GUID action, WINTRUST_DATA& data) : action_(action), data_(data) {}
    ~trustState() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrustEx(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    trustState(const trustState&) = delete;
    trustState& operator=(const trustState&) = delete;

private:
    GUID action_;
    // A reference, because the state handle to release sits in the caller's structure. That
    // structure must be declared before the trustState, so that it is still alive when the
    // destructor runs.
    WINTRUST_DATA& data_;
};

} // namespace

std::vector<std::string> installerArguments(const std::string& logPath) {
    return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/RELAUNCH=1", "/LOG=" + logPath};
}

result<std::string> installerPath(std::string_view dataDir, std::string_view path) {
    // An embedded NUL is refused here because utf16 would turn such a path into an empty one.
    if (dataDir.empty() || path.empty() || path.find('\0') != std::string_view::npos || !isAbsolutePath(path))
        return {{}, errorf("%w: not an absolute path", kindOf(errUpdatePath))};
    std::string cleaned = cleanPath(path);
    std::string updates = joinPath(cleanPath(dataDir), "updates");
    if (lowerPath(parentPath(cleaned)) != lowerPath(updates))
        return {{}, errorf("%w: outside the updates folder", kindOf(errUpdatePath))};
    if (!isInstallerName(baseName(cleaned))) return {{}, errorf("%w: not an installer's name", kindOf(errUpdatePath))};
    return {cleaned, {}};
}

result<std::string> updatePath(std::string_view dataDir, std::string_view path) {
    auto [cleaned, err] = installerPath(dataDir, path);
    if (err) return {{}, err};
    // The entry itself: a link or junction is reported as one, never followed.
    WIN32_FILE_ATTRIBUTE_DATA entry{};
    if (!GetFileAttributesExW(utf16(cleaned).c_str(), GetFileExInfoStandard, &entry))
        return {{}, errorf("%w: %v", kindOf(errUpdatePath), winError())};
    constexpr DWORD special = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (entry.dwFileAttributes & special) return {{}, errorf("%w: not a regular file", kindOf(errUpdatePath))};
    return {cleaned, {}};
}

result<uniqueHandle> holdFile(const std::string& path) {
    // Sharing only reads makes Windows refuse others who want to write, rename or delete the file
    // while the handle is open, yet still lets the signature check and CreateProcessW read it. The
    // open fails if someone already has the file open for writing.
    uniqueHandle file(CreateFileW(utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {{}, winError()};
    return {std::move(file), {}};
}

error startDetached(const std::string& program, const std::vector<std::string>& args) {
    std::wstring executable = utf16(program);
    std::wstring folder = utf16(temporaryFolder());
    auto create = [&](DWORD flags) -> DWORD {
        std::wstring line = utf16(commandLine(program, args)); // CreateProcessW may write to it
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The program is named separately from the command line, so Windows does not have to work
        // out where its path ends. Handles are not inherited, so the installer does not keep its
        // own file locked through the handle runUpdate holds.
        if (!CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                            folder.empty() ? nullptr : folder.c_str(), &si, &pi))
            return GetLastError();
        // Nothing waits for the installer: its handles are let go at once.
        uniqueHandle thread(pi.hThread), process(pi.hProcess);
        return ERROR_SUCCESS;
    };
    DWORD code = create(breakawayFlags);
    // A job that forbids breakaway refuses the first form; the installer then stays in the job.
    if (code == ERROR_ACCESS_DENIED) code = create(plainFlags);
    return code == ERROR_SUCCESS ? error() : winError(code);
}

// Finds the kind that was wrapped with %w; causes added with %v are only text and cannot match. A
// new kind must join this list, or it is reported with errUpdateLaunchFailed's code.
std::string updateErrorCode(const error& refusal) {
    for (const errorKind* kind : {&errUpdatePath, &errUpdateUnsigned, &errUpdateSignature, &errUpdateLaunchFailed,
                                  &errUpdateBusy})
        if (refusal.is(*kind)) return kind->code;
    return errUpdateLaunchFailed.code;
}

std::string sha256Hex(std::string_view bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
    unsigned char digest[32] = {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The steps stop at the first failure, and the hash object, if one was made, is destroyed
    // before its provider is closed. A failure gives an empty string rather than a partial digest.
    bool done = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
                BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                              static_cast<ULONG>(bytes.size()), 0)) &&
                BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!done) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        // High half first, so the byte 0x3F becomes "3f" and the 32 bytes become 64 lower-case
        // digits.
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

std::string certificateName(PCCERT_CONTEXT certificate) {
    wchar_t name[256] = {};
    DWORD n = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
    // The count includes the closing NUL, so 1 stands for an empty name and at least 2 for a
    // usable one.
    if (n < 2) return "?";
    return utf8(std::wstring_view(name, n - 1));
}

result<signer> authenticode::signerOf(const std::string& path, HANDLE file) const {
    if (path.find('\0') != std::string::npos) return {{}, winError(ERROR_INVALID_PARAMETER)};
    std::wstring widePath = utf16(path);

    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = widePath.c_str();
    // With a handle, the check reads the file the caller already holds open; with null, Windows
    // opens the path itself. sameSigner uses the first for the installer and the second for this
    // program.
    fileInfo.hFile = file;
    fileInfo.pgKnownSubject = nullptr;

    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.hWVTStateData = nullptr;
    data.dwProvFlags = 0;
    data.dwUIContext = 0;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG verdict = WinVerifyTrustEx(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Set up before the verdict is looked at, because a failed check also leaves state to release.
    trustState state(action, data);
    if (verdict != 0) return {{}, errorf("signature not valid: %w", winError(static_cast<unsigned long>(verdict)))};

    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    if (!provider) return {{}, error("no signature data")};
    // Index 0 without the countersigner flag picks the file's first signer, not its time stamp's;
    // certificate 0 of that signer's chain is the signing certificate itself, not one of its
    // issuers.
    CRYPT_PROVIDER_SGNR* first = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (!first) return {{}, error("no signer")};
    CRYPT_PROVIDER_CERT* signing = WTHelperGetProvCertFromChain(first, 0);
    if (!signing || !signing->pCert || !signing->pCert->pbCertEncoded || signing->pCert->cbCertEncoded == 0 ||
        !signing->pCert->pCertInfo)
        return {{}, error("no signing certificate")};
    const CERT_NAME_BLOB& subject = signing->pCert->pCertInfo->Subject;
    if (!subject.pbData || subject.cbData == 0) return {{}, error("the signing certificate names no subject")};

    signer found;
    // The certificate belongs to the verification state, which is released on return, so
    // everything the caller needs is copied into found.
    found.subject.assign(reinterpret_cast<const char*>(subject.pbData), subject.cbData);
    found.name = certificateName(signing->pCert);
    found.thumbprint = sha256Hex(std::string_view(reinterpret_cast<const char*>(signing->pCert->pbCertEncoded),
                                                  signing->pCert->cbCertEncoded));
    return {std::move(found), {}};
}

result<signer> sameSigner(const signerSource& source, const std::string& ownPath, const std::string& installerPath,
                          HANDLE installer) {
    // This program comes first: without a valid signature of its own there is nothing to compare
    // with, and the refusal is errUpdateUnsigned whatever the installer looks like.
    auto [own, ownErr] = source.signerOf(ownPath, nullptr);
    if (ownErr) return {{}, errorf("%w: this program: %v", kindOf(errUpdateUnsigned), ownErr)};
    auto [theirs, theirErr] = source.signerOf(installerPath, installer);
    if (theirErr) return {{}, errorf("%w: %v", kindOf(errUpdateSignature), theirErr)};
    // The encoded subjects are compared byte for byte. The display names serve only the message,
    // and the thumbprint is left out because it changes with each renewed certificate even when
    // the subject stays the same.
    if (!own.subject.empty() && theirs.subject == own.subject) return {std::move(theirs), {}};
    return {{}, errorf("%w: signed by %q, this program by %q", kindOf(errUpdateSignature), theirs.name, own.name)};
}

result<signer> runUpdate(const signerSource& source, const std::string& dataDir, const std::string& path,
                         const std::string& logPath) {
    auto [installer, pathErr] = updatePath(dataDir, path);
    if (pathErr) return {{}, pathErr};
    // Held until the end: nobody can change the installer between its check and its start.
    auto [held, holdErr] = holdFile(installer);
    if (holdErr) return {{}, errorf("%w: %v", kindOf(errUpdatePath), holdErr)};
    auto [own, ownErr] = ownExecutable();
    if (ownErr) return {{}, errorf("%w: %v", kindOf(errUpdateUnsigned), ownErr)};
    auto [who, signerErr] = sameSigner(source, own, installer, held.get());
    if (signerErr) return {{}, signerErr};
    // Success means only that the process was created; the installer's own outcome is not known
    // here.
    if (error err = startDetached(installer, installerArguments(logPath)))
        return {{}, errorf("%w: %v", kindOf(errUpdateLaunchFailed), err)};
    return {std::move(who), {}};
}

} // namespace kalnora
