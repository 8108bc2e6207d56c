/*
 * Puts a fixed prefix before the instance key, so equal keys give equal names.
 */
#include "instance_names.h"

namespace kalnora {

// "Local\" places the mutex in the namespace of the logon session.
std::string instanceMutexName(std::string_view key) { return "Local\\Kalnora." + std::string(key); }

std::string windowClassName(std::string_view key) { return "Kalnora." + std::string(key); }

} // namespace kalnora
