// The aliases that make a directory's names unique where characters a DOS name cannot hold
// were replaced and so made two names equal: BASE~N.EXT, N the lowest that no name of the
// directory has, handed out in the entries' order. They depend on the whole directory's
// names, so whoever holds a directory whole (the walk, or a helper reading ahead of it) can
// give them, with the same result.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/fat/boot_sector.h"
#include "platform/fat/directory_entry.h"

namespace kestan::fat {

using SafeName = std::array<char, nameSlotSize>;

// One visible entry of a directory, as the aliases are chosen from.
struct NamedEntry {
  SafeName name;
  std::uint32_t order;  // visible entries before it
  bool replaced;
};

// The aliases of one directory by the order of the entries they belong to (visible entries
// before them), sorted by it.
using SafeAliases = std::vector<std::pair<std::uint32_t, SafeName>>;

// Appends to aliases the aliases of the names of all (the directory's visible entries in
// order) whose replaced characters made them equal to another name.
void giveAliases(const std::vector<NamedEntry>& all, SafeAliases& aliases);

// The same from a directory's slots as read (up to the never-used slot that ends it, or the
// end of its storage); named is scratch kept between directories. aliases is cleared first.
void aliasesOfSlots(std::span<const std::uint8_t> slots, FatType type,
                    std::vector<NamedEntry>& named, SafeAliases& aliases);

// Gives entry, the order-th visible entry of its directory, its alias if it has one.
void applyAlias(const SafeAliases& aliases, std::uint32_t order, DirectoryEntry& entry);

}  // namespace kestan::fat
