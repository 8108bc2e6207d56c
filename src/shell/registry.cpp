/*
 * Opens registry keys with query rights only and reads single values from them, turning every
 * failure into an empty key, text or optional, so callers can chain the calls without checking
 * between them.
 */
#include "registry.h"

#include "win32.h"

namespace kalnora {

registryKey openKey(HKEY root, std::string_view path, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, utf16(path).c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return {};
    return registryKey(key);
}

registryKey openPersonalize() { return openKey(HKEY_CURRENT_USER, personalizeKeyPath); }

std::string readText(const registryKey& key, std::string_view name) {
    if (!key) return "";
    std::wstring wanted = utf16(name);
    DWORD type = 0, size = 0;
    // Asks only for type and byte count; REG_EXPAND_SZ text is returned with its %variables%
    // unexpanded.
    if (RegQueryValueExW(key.get(), wanted.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return "";
    // One spare element keeps the text terminated: "abc" stored without NUL is 6 bytes, giving 4
    // elements.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    // If the value has grown since the first query, this fails and the result is empty.
    if (RegQueryValueExW(key.get(), wanted.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
        ERROR_SUCCESS)
        return "";
    value.resize(wcsnlen(value.c_str(), size / sizeof(wchar_t))); // stored text may or may not end in NUL
    return utf8(value);
}

std::optional<unsigned long long> readInteger(const registryKey& key, std::string_view name) {
    if (!key) return std::nullopt;
    DWORD type = 0;
    unsigned long long value = 0; // little-endian, so a DWORD fills its low half
    // Capacity going in, stored byte count coming out.
    DWORD size = sizeof value;
    if (RegQueryValueExW(key.get(), utf16(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    if ((type == REG_DWORD && size == sizeof(DWORD)) || (type == REG_QWORD && size == sizeof value)) return value;
    return std::nullopt;
}

} // namespace kalnora
