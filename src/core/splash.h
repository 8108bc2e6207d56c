// The launcher's own page, shown while the server starts, and the address
// a web view gives a page shown from its text.
#pragma once

#include "text.h"

#include <string>
#include <string_view>

namespace kalnora {

// The page shown while the server starts: the product mark and the status
// text for `key` from the texts table, centred, in the theme's colours.
// Self-contained HTML for NavigateToString; it loads nothing.
std::string splashPage(lang language, bool dark, std::string_view key);
// The address of a navigation to a page shown from its text
// (NavigateToString): a data: address of the UTF-8 text in base64.
std::string splashAddress(std::string_view html);
// The address an engine may give such a navigation instead.
inline constexpr std::string_view blankAddress = "about:blank";

} // namespace kalnora
