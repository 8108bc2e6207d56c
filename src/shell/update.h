// Updates: the checks on an installer the page hands over (its path, its
// name, its signer compared with the launcher's own) and its detached start.
#pragma once

#include "error.h"
#include "update_rules.h"
#include "win32.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <wincrypt.h>

namespace kalnora {

// ---- The installer's path ----

// installerPath of update_rules.h with letter case folded as Windows does
// (lowerPath). The cleaned path, or an error wrapping "updatePath".
result<std::string> installerPath(std::string_view dataDir, std::string_view path);
// installerPath, and the entry must be a plain regular file (links are not
// followed). The cleaned path, or an error wrapping "updatePath".
result<std::string> updatePath(std::string_view dataDir, std::string_view path);
// Opens the file for reading and lets others only read it while it is held.
result<uniqueHandle> holdFile(const std::string& path);
// Starts the program detached: no handles, the temporary folder as working
// folder, the launcher's environment, out of the launcher's job when the job
// allows it. The process handle is released at once.
error startDetached(const std::string& program, const std::vector<std::string>& args);

// ---- Signers ----

// Who signed one file.
struct signer {
    std::string subject;    // the signing certificate's Subject, its DER bytes
    std::string name;       // the simple display name, "?" without one
    std::string thumbprint; // SHA-256 of the encoded certificate, lowercase hex

    bool operator==(const signer&) const = default;
};

// Where signers come from; `authenticode` asks Windows.
class signerSource {
public:
    virtual ~signerSource() = default;
    // The signer of the file; with a handle (not null) the file is read
    // through it, else opened by its path.
    virtual result<signer> signerOf(const std::string& path, HANDLE file) const = 0;
};

// Windows' Authenticode verdict (WinVerifyTrustEx, generic verify v2, no
// revocation, no UI) and the signing certificate of the first signer.
class authenticode final : public signerSource {
public:
    result<signer> signerOf(const std::string& path, HANDLE file) const override;
};

// The certificate's simple display name, "?" when it has none.
std::string certificateName(PCCERT_CONTEXT certificate);
// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// The installer's signer when it was signed by the launcher's subject. The
// launcher is examined first, so an unsigned launcher refuses every installer
// as "updateUnsigned".
result<signer> sameSigner(const signerSource& source, const std::string& ownPath, const std::string& installerPath,
                          HANDLE installer);

// ---- The checked installer ----

// A copy of the installer the page named, made through the held file into a
// new folder under the temporary folder that only this user (with the system
// and the administrators) can write, and held from its check until its start.
// The program that starts is the file that was checked, whatever becomes of
// the updates folder or the folders above it meanwhile. A copy that never
// started is removed with its folder; a started one stays for the installer,
// which reads itself while it runs, and the next update removes it.
class installerCopy {
public:
    installerCopy() = default;
    installerCopy(installerCopy&& other) noexcept;
    installerCopy& operator=(installerCopy&& other) noexcept;
    ~installerCopy();

    // Copies the open file, read from its start, as `name`.
    static result<installerCopy> make(HANDLE source, std::string_view name);

    const std::string& path() const { return path_; }
    HANDLE held() const { return held_.get(); }
    // Starts the copy detached with the installer's switches; once started it stays.
    error start(const std::string& logPath);

private:
    void remove();

    std::string folder_, path_;
    uniqueHandle folderHeld_, held_;
    bool started_ = false;
};

// An installer that passed every check, ready to start, and who signed it.
struct checkedInstaller {
    installerCopy copy;
    signer by;
};

// Refuses a file reached through a link of its own, which may show no link
// attribute: the held file's resolved path must be its folder's resolved
// path and its own name. Links in the folders above resolve alike and pass.
// An error wrapping "updatePath".
error heldAsNamed(HANDLE file, const std::string& path);

// Every check of an installer, for a background task: the path, the held
// file, a copy of it and the copy's signer against the launcher's. The start
// is left to the caller, who can still decide against it.
result<checkedInstaller> checkInstaller(const signerSource& source, const std::string& dataDir,
                                        const std::string& path);

// For tests only: runs on the checking thread when an installer has passed
// its checks, before the result goes back. Empty in the launcher.
extern std::function<void()> afterInstallerCheck;

} // namespace kalnora
