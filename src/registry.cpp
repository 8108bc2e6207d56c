/*
 * Reads integer settings from a per-user registry key; a failed open gives an empty key, which the
 * reader answers with nullopt, so the two calls chain without a check between them.
 */
#include "registry.h"

#include "win32.h"

namespace kalnora {

registryKey openPersonalize() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, utf16(personalizeKeyPath).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    return registryKey(key);
}

std::optional<unsigned long long> readInteger(const registryKey& key, std::string_view name) {
    if (!key) return std::nullopt;
    DWORD type = 0;
    unsigned long long value = 0; // little-endian, so a DWORD fills its low half
    DWORD size = sizeof value;
    // `size` goes in as the buffer's capacity and comes back as the bytes stored; data longer than
    // eight bytes fails the call.
    if (RegQueryValueExW(key.get(), utf16(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // The query accepts any type, so a four-byte REG_BINARY value gets this far and is refused
    // here.
    if ((type == REG_DWORD && size == sizeof(DWORD)) || (type == REG_QWORD && size == sizeof value)) return value;
    return std::nullopt;
}

} // namespace kalnora
