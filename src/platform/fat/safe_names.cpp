/*
 * Gives numbered aliases to entries whose replaced characters left them with the name of another
 * entry. giveAliases chooses them from a list of visible entries, which aliasesOfSlots builds from
 * raw slots and safeNamesOf by reading the volume, keeping the result for a few directories. Both
 * number the visible entries from 0, and applyAlias finds an alias by that number, so a caller has
 * to count entries the same way.
 */
#include "platform/fat/safe_names.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/fat/fat_drive.h"

namespace kestan::fat {

// An entry with nothing replaced has no alias, so it returns before safeNamesOf might read the
// whole directory.
void FatDrive::applySafeName(DirectoryPlace place, std::uint32_t order, DirectoryEntry& entry) {
  if (!entry.replaced) return;
  applyAlias(safeNamesOf(place).aliases, order, entry);
}

void applyAlias(const SafeAliases& aliases, std::uint32_t order, DirectoryEntry& entry) {
  // The binary search relies on aliases ascending by order, which holds because giveAliases
  // appends them in the order of its input.
  const auto found =
      std::lower_bound(aliases.begin(), aliases.end(), order,
                       [](const auto& alias, std::uint32_t key) { return alias.first < key; });
  if (found != aliases.end() && found->first == order) {
    std::memcpy(entry.name, found->second.data(), nameSlotSize);
  }
}

namespace {

using Name = SafeName;

}  // namespace

// N is the lowest that no name of all has and that no alias given before has.
void giveAliases(const std::vector<NamedEntry>& all, SafeAliases& aliases) {
  std::vector<Name> taken;
  taken.reserve(all.size());
  for (const NamedEntry& named : all) taken.push_back(named.name);
  const auto byText = [](const Name& a, const Name& b) {
    return std::strcmp(a.data(), b.data()) < 0;
  };
  std::sort(taken.begin(), taken.end(), byText);
  // Counts the entries with the name: an entry finds itself, so 2 or more is a clash, while a free
  // candidate gives 0.
  const auto isTaken = [&](const Name& name) {
    const auto range = std::equal_range(taken.begin(), taken.end(), name, byText);
    return range.second - range.first;
  };
  std::vector<Name> given;  // aliases handed out, sorted
  for (const NamedEntry& named : all) {
    // The first replaced entry of a clash is renamed too: two replaced entries named A_B.TXT
    // become A_B~1.TXT and A_B~2.TXT.
    if (!named.replaced || isTaken(named.name) < 2) continue;
    const char* text = named.name.data();
    const char* dot = std::strchr(text, '.');
    const std::size_t baseLength =
        dot != nullptr ? static_cast<std::size_t>(dot - text) : std::strlen(text);
    const char* extension = dot != nullptr ? dot : "";
    const std::size_t extensionLength = std::strlen(extension);
    for (std::uint32_t n = 1; n < 10000000; ++n) {
      char number[12] = {'~'};
      const std::size_t numberLength = static_cast<std::size_t>(
          std::to_chars(number + 1, number + sizeof number, n).ptr - number);
      // Reached at n = 1000000, where the number would leave no room for the base; the entry then
      // keeps its shared name.
      if (numberLength >= 8) break;
      // At most 8 characters of base and number, and a dot with 3 of extension.
      Name candidate{};
      // The base gives way to the number: ABCDEFGH.TXT is tried as ABCDEF~1.TXT, and at n = 10 as
      // ABCDE~10.TXT.
      const std::size_t kept = std::min(baseLength, 8 - numberLength);
      std::memcpy(candidate.data(), text, kept);
      std::memcpy(candidate.data() + kept, number, numberLength);
      // The extension brings its dot along. The limit leaves the last byte of the zeroed candidate
      // as the terminator strcmp needs.
      std::memcpy(candidate.data() + kept + numberLength, extension,
                  std::min(extensionLength, nameSlotSize - 1 - kept - numberLength));
      if (isTaken(candidate) != 0 ||
          std::binary_search(given.begin(), given.end(), candidate, byText)) {
        continue;
      }
      given.insert(std::upper_bound(given.begin(), given.end(), candidate, byText), candidate);
      aliases.emplace_back(named.order, candidate);
      break;
    }
  }
}

void aliasesOfSlots(std::span<const std::uint8_t> slots, FatType type,
                    std::vector<NamedEntry>& named, SafeAliases& aliases) {
  named.clear();
  aliases.clear();
  DirectoryEntry entry;
  std::uint32_t order = 0;
  for (std::size_t at = 0; at + entryBytes <= slots.size(); at += entryBytes) {
    const EntryKind kind = decodeEntry(slots.data() + at, type, entry);
    if (kind == EntryKind::EndOfDirectory) break;
    if (kind != EntryKind::Visible) continue;
    NamedEntry& one = named.emplace_back();
    std::memcpy(one.name.data(), entry.name, nameSlotSize);
    one.order = order++;
    one.replaced = entry.replaced;
  }
  giveAliases(named, aliases);
}

const FatDrive::SafeNames& FatDrive::safeNamesOf(DirectoryPlace place) {
  for (const SafeNames& names : safeNames_) {
    if (names.place == place) return names;
  }
  // The last few directories are kept: a search and the lookups of its subdirectories ask
  // about the same one.
  constexpr std::size_t kept = 4;
  // The directory added first goes, however recently it was asked for. A later call can thus drop
  // what an earlier returned reference points to.
  if (safeNames_.size() == kept) safeNames_.erase(safeNames_.begin());
  SafeNames& names = safeNames_.emplace_back();
  names.place = place;
  std::vector<NamedEntry> all;
  DirectoryReader reader(volume_, place);
  DirectoryEntry entry;
  for (std::uint32_t order = 0; reader.nextEntry(entry); ++order) {
    NamedEntry& named = all.emplace_back();
    std::memcpy(named.name.data(), entry.name, nameSlotSize);
    named.order = order;
    named.replaced = entry.replaced;
  }
  giveAliases(all, names.aliases);
  return names;
}

}  // namespace kestan::fat
