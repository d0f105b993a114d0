// The order in which the walk enters the subdirectories of a directory, and so the order every
// read-ahead must read them in for its reads to be the ones the walk asks for next.
#pragma once

#include <string_view>

namespace kestan {

// -1, 0 or 1 as a comes before, with or after b: byte by byte, each byte taken as a signed
// 8-bit value (so 0x80 to 0xFF come before 0x01 to 0x7F); a proper prefix comes first.
int walkOrder(std::string_view a, std::string_view b);

}  // namespace kestan
