// The user's language and the texts table.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace kalnora {

enum lang : int { polish = 0, english = 1 };

// Polish for every Polish interface language, English for all others: the
// interface language is a Windows language id (GetUserDefaultUILanguage),
// whose low 10 bits name the primary language, 0x15 (LANG_POLISH) for Polish.
inline lang languageFor(unsigned uiLanguage) { return (uiLanguage & 0x3FF) == 0x15 ? polish : english; }

// One text the user sees, in both languages. A line feed separates
// paragraphs (two) or a command link's label from its note (one).
struct text {
    std::string pl, en;

    // Any value but Polish reads as English.
    const std::string& in(lang language) const { return language == polish ? pl : en; }
};

using textTable = std::map<std::string, text, std::less<>>;

// Every text of the program by key; built on first use, read-only after
// that, so any thread may read it.
const textTable& texts();

// The text of `key` in `language` with its {name} placeholders filled from
// `pairs` (name, value, name, value, ...). Each pair works on the result of
// the one before; a trailing name is ignored, an unknown key gives "".
std::string say(lang language, std::string_view key, std::initializer_list<std::string_view> pairs = {});

} // namespace kalnora
