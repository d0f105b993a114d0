// How the machines' services read the environment.
#pragma once

#include <functional>

namespace kestan {

// Reads one environment variable: its text, or nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

}  // namespace kestan
