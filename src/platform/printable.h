// Text from outside (an environment variable's value, a name) made safe to quote in one line
// of a message: a byte that could end the line or drive a terminal shows as "?".
#pragma once

#include <string>

namespace kestan {

inline std::string printable(const char* text) {
  std::string shown = text != nullptr ? text : "";
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return shown;
}

}  // namespace kestan
