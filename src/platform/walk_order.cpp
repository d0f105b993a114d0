/*
 * Compares two names over their shared length, then by size.
 */
#include "platform/walk_order.h"

#include <algorithm>

namespace kestan {

int walkOrder(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Plain char may be unsigned on some targets; the cast makes 0xE9 -23, before 'A' (65).
    const auto left = static_cast<signed char>(a[i]);
    const auto right = static_cast<signed char>(b[i]);
    if (left != right) return left < right ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace kestan
