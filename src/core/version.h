#pragma once

#include <string>

namespace kalnora {

// "1.8.0", followed by "+" and the commit when the build knew it.
std::string appVersion();

} // namespace kalnora
