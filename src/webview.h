// The launcher's own pages in the web view.
#pragma once

#include "text.h"

#include <string>
#include <string_view>

namespace kalnora {

// The page shown while the server starts: the product mark and the status
// text for `key` from the texts table, centred, in the theme's colours.
// Self-contained HTML for NavigateToString; it loads nothing.
std::string splashPage(lang language, bool dark, std::string_view key);

} // namespace kalnora
