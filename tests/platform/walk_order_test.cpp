/*
 * Pins walkOrder to comparing names byte by byte as signed values, which puts bytes from 0x80 up
 * before ASCII.
 */
#include "platform/walk_order.h"

#include <gtest/gtest.h>

namespace kestan {
namespace {

TEST(WalkOrder, SignedBytesWithAProperPrefixFirst) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"A", "B", -1},     {"B", "A", 1},       {"A", "A", 0},       {"", "", 0},
      {"A", "AB", -1},    {"ABC.D", "ABC", 1}, {"AB.C", "ABC", -1}, {"", "A", -1},
      {"A", "A\x80", -1}, {"\x80", "A", -1},   {"\x9A", "\x81", 1}, {"\xFF", "\x01", -1},
      {"1", "A", -1},     {"A", "_", -1},      {"a", "B", 1},
  };
  for (const auto& c : cases) {
    // "A" precedes "A\x80" although 0x80 counts as -128: a plain signed comparison with the
    // terminating zero would say the opposite.
    EXPECT_EQ(walkOrder(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace kestan
