// Long names gathered from their slots: a whole name, and the ways slots fail to form one.
#include "platform/fat/long_names.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kestan::testing {
namespace {

using Slot = std::array<std::uint8_t, 32>;

Slot shortSlot(const char* elevenBytes) {
  Slot slot{};
  for (int i = 0; i < 11; ++i) slot[i] = static_cast<std::uint8_t>(elevenBytes[i]);
  slot[11] = 0x10;
  return slot;
}

// The long-name slots of name (UTF-16 units) for the short entry, in storage order: the last
// part first.
std::vector<Slot> longSlots(const std::u16string& name, const Slot& shortEntry) {
  constexpr int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  const int parts = static_cast<int>((name.size() + 12) / 13);
  std::vector<Slot> slots;
  for (int part = parts; part >= 1; --part) {
    Slot slot{};
    slot[0] = static_cast<std::uint8_t>(part | (part == parts ? 0x40 : 0));
    slot[11] = 0x0F;
    slot[13] = fat::shortNameChecksum(shortEntry.data());
    for (int i = 0; i < 13; ++i) {
      const std::size_t at = static_cast<std::size_t>((part - 1) * 13 + i);
      const char16_t unit = at < name.size() ? name[at] : (at == name.size() ? 0 : 0xFFFF);
      slot[offsets[i]] = static_cast<std::uint8_t>(unit & 0xFF);
      slot[offsets[i] + 1] = static_cast<std::uint8_t>(unit >> 8);
    }
    slots.push_back(slot);
  }
  return slots;
}

std::string gathered(const std::vector<Slot>& slots, const Slot& shortEntry) {
  fat::LongNameCollector collector;
  for (const Slot& slot : slots) {
    EXPECT_TRUE(fat::isLongNameSlot(slot.data()));
    collector.addPart(slot.data());
  }
  return collector.takeNameFor(shortEntry.data());
}

TEST(LongNames, SlotsFormANameOnlyWhenWholeInOrderAndForTheirEntry) {
  const Slot entry = shortSlot("LONGDI~1   ");
  const std::u16string name = u"Long Directory Name \u00E9\u4E2D\U0001F600";
  const std::vector<Slot> slots = longSlots(name, entry);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(gathered(slots, entry), "Long Directory Name \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");

  EXPECT_EQ(gathered(slots, shortSlot("OTHERN~1   ")), "") << "another entry's checksum";
  EXPECT_EQ(gathered({slots[0]}, entry), "") << "a part missing";
  EXPECT_EQ(gathered({slots[1]}, entry), "") << "the first part alone";
  EXPECT_EQ(gathered({slots[1], slots[0]}, entry), "") << "parts out of order";
  std::vector<Slot> changed = slots;
  changed[1][13] ^= 1;
  EXPECT_EQ(gathered(changed, entry), "") << "a checksum that changes";
  // A name begun again after a broken one is whole.
  std::vector<Slot> again = {slots[0]};
  again.insert(again.end(), slots.begin(), slots.end());
  EXPECT_EQ(gathered(again, entry), gathered(slots, entry));
  // A control character or a separator in a stored name shows as "?".
  EXPECT_EQ(gathered(longSlots(u"a\nb/c", entry), entry), "a?b?c");
}

}  // namespace
}  // namespace kestan::testing
