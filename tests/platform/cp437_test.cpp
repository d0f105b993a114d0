/*
 * Checks the conversion of code page 437 bytes to UTF-8, first for chosen characters and then by
 * rules over the whole range. Bytes below 0x80 come back unchanged; those above give distinct
 * forms of at least two bytes.
 */
#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestan {
namespace {

TEST(Cp437Test, BoxDrawingAndOtherHighBytes) {
  struct Case {
    unsigned char byte;
    const char* utf8;
  };
  const Case cases[] = {
      {0xB3, "\u2502"}, {0xC3, "\u251C"}, {0xC0, "\u2514"}, {0xDA, "\u250C"}, {0xC4, "\u2500"},
      {0xC9, "\u2554"}, {0xBC, "\u255D"}, {0xDB, "\u2588"}, {0x80, "\u00C7"}, {0x9E, "\u20A7"},
      {0xE1, "\u00DF"}, {0xE3, "\u03C0"}, {0xF8, "\u00B0"}, {0xFE, "\u25A0"}, {0xFF, "\u00A0"},
  };
  for (const Case& c : cases) EXPECT_EQ(cp437ToUtf8(c.byte), c.utf8) << int{c.byte};
}

TEST(Cp437Test, LowBytesStandForThemselvesAndHighBytesAreDistinct) {
  for (int byte = 0; byte < 0x80; ++byte) {
    // The explicit length of 1 lets byte 0 be compared too, which a C string would turn into empty
    // text.
    EXPECT_EQ(cp437ToUtf8(static_cast<unsigned char>(byte)),
              std::string(1, static_cast<char>(byte)));
  }
  std::set<std::string> seen;
  for (int byte = 0x80; byte < 0x100; ++byte) {
    std::string form(cp437ToUtf8(static_cast<unsigned char>(byte)));
    EXPECT_GE(form.size(), 2u) << byte;
    EXPECT_TRUE(seen.insert(form).second) << byte;
  }
}

}  // namespace
}  // namespace kestan
