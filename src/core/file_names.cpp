/*
 * Recognises files and folders by name alone, without looking at the disk. Data and backup names
 * are folded first and then matched by prefix and content, while installer names are matched
 * exactly and case-sensitively by taking pieces off the front until a fixed ending is left. Since
 * deletion depends on these answers, a looser pattern here widens what may be deleted.
 */
#include "file_names.h"

#include <algorithm>
#include <string>

namespace kalnora {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Takes 1 to `most` ASCII digits from the front of the text.
bool takeDigits(std::string_view& text, size_t most) {
    size_t n = 0;
    while (n < text.size() && isDigit(text[n])) ++n;
    // The whole run of digits is counted before it is judged, so with a limit of 3 the text "1234"
    // is refused, not split after "123". On refusal the text stays as it was.
    if (n == 0 || n > most) return false;
    text.remove_prefix(n);
    return true;
}

bool takePrefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

} // namespace

bool isDataFile(std::string_view name, caseFolding fold) {
    // The folded string must outlive the view taken of it, hence the named local.
    std::string n = fold(name);
    std::string_view s = n;
    return s == "foundation.sqlite" || s.starts_with("foundation.sqlite-") || s.starts_with("foundation.sqlite.") ||
           (s.starts_with(".move-") && s.find(".sqlite") != std::string_view::npos) || s.starts_with(".write-test-");
}

bool isBackupFile(std::string_view name, caseFolding fold) {
    std::string n = fold(name);
    std::string_view s = n;
    if (s == ".state.json" || (s.starts_with(".state-") && s.ends_with(".json"))) return true;
    // ".sqlite" may stand anywhere in the name, so a copy's companion with a further suffix
    // matches too.
    return s.find(".sqlite") != std::string_view::npos &&
           (s.starts_with("kalnora-") || s.starts_with("before-") || s.starts_with("."));
}

bool isUpdateFile(std::string_view name) {
    if (name.ends_with(".part")) name.remove_suffix(5); // a download that was cut off
    return isInstallerName(name);
}

bool isInstallerName(std::string_view name) {
    // Each step shortens the local view, so the order of the steps is the pattern.
    // "Kalnora-1.12.3-setup.exe" loses its prefix, "1", ".", "12", "." and "3", and the rest must
    // equal "-setup.exe" with nothing after it.
    return takePrefix(name, "Kalnora-") && takeDigits(name, 3) && takePrefix(name, ".") && takeDigits(name, 3) &&
           takePrefix(name, ".") && takeDigits(name, 4) && name == "-setup.exe";
}

bool isInstallerCopyFolder(std::string_view name) {
    // The size is checked after the prefix has been removed, so 16 counts the digits alone.
    if (!takePrefix(name, installerCopyPrefix) || name.size() != 16) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

} // namespace kalnora
