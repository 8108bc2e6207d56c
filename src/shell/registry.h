// Reading the registry: the theme setting and the WebView2 runtime's registration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <windows.h>

namespace kalnora {

// Owns an open registry key; empty when the key could not be opened.
class registryKey {
public:
    registryKey() = default;
    explicit registryKey(HKEY key) : key_(key) {}
    registryKey(registryKey&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
    registryKey& operator=(registryKey&& o) noexcept {
        if (this != &o) reset(std::exchange(o.key_, nullptr));
        return *this;
    }
    registryKey(const registryKey&) = delete;
    registryKey& operator=(const registryKey&) = delete;
    ~registryKey() { reset(); }

    HKEY get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }
    void reset(HKEY key = nullptr) {
        if (key_) RegCloseKey(key_);
        key_ = key;
    }

private:
    HKEY key_ = nullptr;
};

// The user's theme settings, HKEY_CURRENT_USER
// "Software\Microsoft\Windows\CurrentVersion\Themes\Personalize", for reading.
inline constexpr const char* personalizeKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
registryKey openPersonalize();

// Opens a key for reading; `view` may add KEY_WOW64_32KEY. Empty when missing.
registryKey openKey(HKEY root, std::string_view path, REGSAM view = 0);

// A REG_SZ value of the key; empty for a missing value, one of another type or an empty key.
std::string readText(const registryKey& key, std::string_view name);

// A REG_DWORD or REG_QWORD value of the key; nothing for a missing value, a
// value of another type or an empty key.
std::optional<unsigned long long> readInteger(const registryKey& key, std::string_view name);

} // namespace kalnora
