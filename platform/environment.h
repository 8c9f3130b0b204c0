// Changing this process's environment, which the children it starts inherit.
#pragma once

#include <optional>
#include <string>

namespace velloc::platform {

// Sets the variable `name` to `value`, or removes it for nullopt. Not thread-safe against
// concurrent readers of the environment: change it only while no other thread reads it.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

}  // namespace velloc::platform
