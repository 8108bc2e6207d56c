// The names through which copies of the launcher for one home folder find
// each other: the one-copy mutex, the main window's class and the two
// registered messages.
#pragma once

#include <string>
#include <string_view>

namespace kalnora {

inline constexpr const char* activateMessageName = "Kalnora.Activate";
inline constexpr const char* quitMessageName = "Kalnora.Quit";

// "Local\Kalnora.<key>": the one-copy mutex of the instance key.
std::string instanceMutexName(std::string_view key);
// "Kalnora.<key>": the main window's class, which a second copy looks for.
std::string windowClassName(std::string_view key);

} // namespace kalnora
