#include "logs.h"

namespace kalnora {

error lockedWriter::write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    return writeAll(w_.get(), bytes);
}

std::shared_ptr<writer> rotatingLog(const std::string& path) {
    std::wstring wide = utf16(path);
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &info)) {
        long long size = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        if (size > logRotateBytes) MoveFileExW(wide.c_str(), utf16(path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    // Append-only access makes every write land at the current end, whoever else appends.
    // No delete sharing: while a running copy has the log open, nobody can
    // rename it from under it, so a second start's rotation fails and it appends.
    uniqueHandle file(CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::make_shared<discardWriter>();
    return std::make_shared<lockedWriter>(std::move(file));
}

void logger::line(std::string_view message) const {
    // Logging never stops the program: a line that cannot be written is lost.
    (void)out_->write(stampLine(localNow(), message));
}

} // namespace kalnora
