#include "update.h"

#include "cleanup.h"
#include "format.h"
#include "paths.h"

// wintrust.h needs the types of windows.h and wincrypt.h first.
#include <bcrypt.h>
#include <sddl.h>
#include <softpub.h>
#include <wintrust.h>

#include <memory>

namespace kalnora {

namespace {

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
        if (n < path.size()) return {utf8(std::wstring_view(path.data(), n)), {}};
        path.resize(path.size() * 2);
    }
}

// Copies the source file from its start to the end of `out`.
error copyFrom(HANDLE source, HANDLE out) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(source, start, nullptr, FILE_BEGIN)) return winError();
    std::vector<char> buffer(1 << 16);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) return winError();
        if (read == 0) return {};
        DWORD written = 0;
        if (!WriteFile(out, buffer.data(), read, &written, nullptr)) return winError();
        if (written != read) return winError(ERROR_WRITE_FAULT);
    }
}

// Frees what LocalAlloc gave, as the security functions ask.
struct localFree {
    void operator()(void* memory) const { LocalFree(memory); }
};

using localMemory = std::unique_ptr<void, localFree>;

// Security for what only this user, the system and the administrators may
// use: owned by this user (also when the process runs elevated, where the
// administrators would own it otherwise), with an access list of its own
// (nothing inherited from above), which a folder passes on to what it holds.
result<localMemory> privateSecurity() {
    auto [user, userErr] = currentUserSid();
    if (userErr) return {{}, userErr};
    std::wstring rules = L"O:" + user + L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return {{}, winError()};
    return {localMemory(descriptor), {}};
}

// The name of a new installer-copy folder: the prefix and 16 random hexadecimal digits.
result<std::string> copyFolderName() {
    unsigned char random[8] = {};
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return {{}, error("no random numbers")};
    return {std::string(installerCopyPrefix) + hexDigits(random, sizeof random), {}};
}

// A new folder of an unguessable name in `parent`, with that security, held
// from the moment it is made (holdFolder): nobody can rename it or put
// something else in its place before the copy is made in it. (Wine renames
// a held folder all the same; there placedAsNamed notices.)
result<uniqueHandle> privateFolder(const std::string& parent, SECURITY_ATTRIBUTES& security, std::string& folder) {
    DWORD code = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto [name, nameErr] = copyFolderName();
        if (nameErr) return {{}, nameErr};
        folder = joinPath(parent, name);
        // A folder that exists already, made by anyone, is never used.
        if (!CreateDirectoryW(utf16(folder).c_str(), &security)) {
            code = GetLastError();
            if (code == ERROR_ALREADY_EXISTS) continue;
            return {{}, winError(code)};
        }
        auto [held, holdErr] = holdFolder(folder);
        // Another launcher, clearing away copy folders it found empty, may
        // have taken it before it was held: then another name.
        if (holdErr.systemCode() == ERROR_FILE_NOT_FOUND || holdErr.systemCode() == ERROR_PATH_NOT_FOUND) {
            code = holdErr.systemCode();
            continue;
        }
        if (holdErr) return {{}, holdErr};
        if (!ownedByCurrentUser(held.get())) return {{}, errorf("%s is not this user's own", folder)};
        return {std::move(held), {}};
    }
    return {{}, winError(code)};
}

// Whether the copy made in the held folder is the file of that name in it,
// as Windows resolves both: what the copy's handle reached is what will be
// checked and started.
error placedAsNamed(HANDLE folder, HANDLE copy, std::string_view name) {
    auto [folderPath, folderErr] = resolvedPath(folder);
    if (folderErr) return folderErr;
    auto [copyPath, copyErr] = resolvedPath(copy);
    if (copyErr) return copyErr;
    std::string expected = folderPath + "\\" + std::string(name);
    if (lowerPath(copyPath) != lowerPath(expected))
        return errorf("the copy was made as %s, not as %s", copyPath, expected);
    return {};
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
    WINTRUST_DATA& data_;
};

} // namespace

result<std::string> installerPath(std::string_view dataDir, std::string_view path) {
    return installerPath(dataDir, path, lowerPath);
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
    uniqueHandle file(CreateFileW(utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {{}, winError()};
    return {std::move(file), {}};
}

error startDetached(const std::string& program, const std::vector<std::string>& args) {
    std::wstring executable = utf16(program);
    std::wstring folder = utf16(temporaryFolder().value);
    auto create = [&](DWORD flags) -> DWORD {
        std::wstring line = utf16(commandLine(program, args)); // CreateProcessW may write to it
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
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

std::string sha256Hex(std::string_view bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
    unsigned char digest[32] = {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool done = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
                BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                              static_cast<ULONG>(bytes.size()), 0)) &&
                BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!done) return {};
    return hexDigits(digest, sizeof digest);
}

std::string certificateName(PCCERT_CONTEXT certificate) {
    wchar_t name[256] = {};
    DWORD n = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
    if (n < 2) return "?";
    return utf8(std::wstring_view(name, n - 1));
}

result<signer> authenticode::signerOf(const std::string& path, HANDLE file) const {
    if (path.find('\0') != std::string::npos) return {{}, winError(ERROR_INVALID_PARAMETER)};
    std::wstring widePath = utf16(path);

    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = widePath.c_str();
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
    trustState state(action, data);
    if (verdict != 0) return {{}, errorf("signature not valid: %w", winError(static_cast<unsigned long>(verdict)))};

    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    if (!provider) return {{}, error("no signature data")};
    CRYPT_PROVIDER_SGNR* first = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (!first) return {{}, error("no signer")};
    CRYPT_PROVIDER_CERT* signing = WTHelperGetProvCertFromChain(first, 0);
    if (!signing || !signing->pCert || !signing->pCert->pbCertEncoded || signing->pCert->cbCertEncoded == 0 ||
        !signing->pCert->pCertInfo)
        return {{}, error("no signing certificate")};
    const CERT_NAME_BLOB& subject = signing->pCert->pCertInfo->Subject;
    if (!subject.pbData || subject.cbData == 0) return {{}, error("the signing certificate names no subject")};

    signer found;
    found.subject.assign(reinterpret_cast<const char*>(subject.pbData), subject.cbData);
    found.name = certificateName(signing->pCert);
    found.thumbprint = sha256Hex(std::string_view(reinterpret_cast<const char*>(signing->pCert->pbCertEncoded),
                                                  signing->pCert->cbCertEncoded));
    return {std::move(found), {}};
}

result<signer> sameSigner(const signerSource& source, const std::string& ownPath, const std::string& installerPath,
                          HANDLE installer) {
    auto [own, ownErr] = source.signerOf(ownPath, nullptr);
    if (ownErr) return {{}, errorf("%w: this program: %v", kindOf(errUpdateUnsigned), ownErr)};
    auto [theirs, theirErr] = source.signerOf(installerPath, installer);
    if (theirErr) return {{}, errorf("%w: %v", kindOf(errUpdateSignature), theirErr)};
    if (!own.subject.empty() && theirs.subject == own.subject) return {std::move(theirs), {}};
    return {{}, errorf("%w: signed by %q, this program by %q", kindOf(errUpdateSignature), theirs.name, own.name)};
}

installerCopy::installerCopy(installerCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), path_(std::exchange(other.path_, {})),
      folderHeld_(std::move(other.folderHeld_)), held_(std::move(other.held_)),
      started_(std::exchange(other.started_, false)) {}

installerCopy& installerCopy::operator=(installerCopy&& other) noexcept {
    if (this != &other) {
        remove();
        folder_ = std::exchange(other.folder_, {});
        path_ = std::exchange(other.path_, {});
        folderHeld_ = std::move(other.folderHeld_);
        held_ = std::move(other.held_);
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

installerCopy::~installerCopy() { remove(); }

void installerCopy::remove() {
    held_.reset();
    if (!started_ && !folder_.empty()) {
        if (!path_.empty()) DeleteFileW(utf16(path_).c_str());
        folderHeld_.reset(); // held without delete sharing, so let go before it can go
        RemoveDirectoryW(utf16(folder_).c_str());
    }
    folderHeld_.reset();
    folder_.clear();
    path_.clear();
}

result<installerCopy> installerCopy::make(HANDLE source, std::string_view name) {
    constexpr std::string_view tooLong = "the temporary folder's path is too long for a copy of the installer";
    auto [temporary, temporaryErr] = temporaryFolder();
    // Windows gives no temporary folder whose path is near MAX_PATH or longer.
    if (temporaryErr.systemCode() == ERROR_FILENAME_EXCED_RANGE) return {{}, errorf("%s: %w", tooLong, temporaryErr)};
    if (temporaryErr) return {{}, errorf("no temporary folder: %w", temporaryErr)};
    // A program is started by a path shorter than MAX_PATH, whatever the
    // system allows files; the copy's folder name has a fixed length.
    std::string longest = joinPath(joinPath(temporary, std::string(installerCopyPrefix) + std::string(16, '0')), name);
    if (utf16(longest).size() >= MAX_PATH) return {{}, errorf("%s: %s", tooLong, temporary)};
    // The copies of earlier updates: their installers have long finished.
    removeInstallerCopies(temporary);
    auto [descriptor, securityErr] = privateSecurity();
    if (securityErr) return {{}, securityErr};
    // Given to the file as well, not only passed on to it: Wine passes nothing on.
    SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
    installerCopy copy;
    auto [folderHeld, folderErr] = privateFolder(temporary, security, copy.folder_);
    if (folderErr) {
        copy.folder_.clear(); // not made, or not ours to remove
        return {{}, folderErr};
    }
    copy.folderHeld_ = std::move(folderHeld);
    copy.path_ = joinPath(copy.folder_, name);
    std::wstring path = utf16(copy.path_);
    uniqueHandle out(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return {{}, winError()};
    if (error err = placedAsNamed(copy.folderHeld_.get(), out.get(), name)) {
        copy.path_.clear(); // what was made elsewhere is not the copy's to delete
        return {{}, err};
    }
    if (error err = copyFrom(source, out.get())) return {{}, err};
    // Then held for reading only, as a program must be to start. Some handle
    // keeps it from being deleted all along (another launcher may be removing
    // earlier copies), hence the one in between.
    uniqueHandle between(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!between) return {{}, winError()};
    out.reset();
    auto [held, holdErr] = holdFile(copy.path_);
    if (holdErr) return {{}, holdErr};
    copy.held_ = std::move(held);
    return {std::move(copy), {}};
}

error installerCopy::start(const std::string& logPath) {
    if (error err = startDetached(path_, installerArguments(logPath))) return err;
    started_ = true;
    // Started: the installer has its own file open now, and its folder is free to go once it has finished.
    folderHeld_.reset();
    return {};
}

error heldAsNamed(HANDLE file, const std::string& path) {
    auto [resolved, err] = resolvedPath(file);
    if (err) return errorf("%w: %v", kindOf(errUpdatePath), err);
    uniqueHandle folder(CreateFileW(utf16(parentPath(path)).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) return errorf("%w: %v", kindOf(errUpdatePath), winError());
    auto [folderResolved, folderErr] = resolvedPath(folder.get());
    if (folderErr) return errorf("%w: %v", kindOf(errUpdatePath), folderErr);
    if (!folderResolved.ends_with('\\')) folderResolved += '\\';
    if (lowerPath(resolved) != lowerPath(folderResolved + std::string(baseName(path))))
        return errorf("%w: not a regular file", kindOf(errUpdatePath));
    return {};
}

std::function<void()> afterInstallerCheck;

result<checkedInstaller> checkInstaller(const signerSource& source, const std::string& dataDir,
                                        const std::string& path) {
    auto [installer, pathErr] = updatePath(dataDir, path);
    if (pathErr) return {{}, pathErr};
    // Held while it is copied: nobody can change it meanwhile.
    auto [held, holdErr] = holdFile(installer);
    if (holdErr) return {{}, errorf("%w: %v", kindOf(errUpdatePath), holdErr)};
    if (error err = heldAsNamed(held.get(), installer)) return {{}, err};
    auto [own, ownErr] = ownExecutable();
    if (ownErr) return {{}, errorf("%w: %v", kindOf(errUpdateUnsigned), ownErr)};
    // What is checked, and later started, is the copy, held from here on.
    auto [copy, copyErr] = installerCopy::make(held.get(), baseName(installer));
    if (copyErr) return {{}, errorf("%w: cannot copy the installer: %v", kindOf(errUpdateLaunchFailed), copyErr)};
    auto [who, signerErr] = sameSigner(source, own, copy.path(), copy.held());
    if (signerErr) return {{}, signerErr};
    if (afterInstallerCheck) afterInstallerCheck();
    return {checkedInstaller{std::move(copy), std::move(who)}, {}};
}

} // namespace kalnora
