#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/fat/fat_drive.h"

namespace kestan::fat {

void FatDrive::applySafeName(DirectoryPlace place, std::uint32_t order, DirectoryEntry& entry) {
  if (!entry.replaced) return;
  const SafeNames& names = safeNamesOf(place);
  const auto found =
      std::lower_bound(names.aliases.begin(), names.aliases.end(), order,
                       [](const auto& alias, std::uint32_t key) { return alias.first < key; });
  if (found != names.aliases.end() && found->first == order) {
    std::memcpy(entry.name, found->second.data(), nameSlotSize);
  }
}

namespace {

using Name = std::array<char, nameSlotSize>;

// One visible entry of a directory, as the aliases are chosen from.
struct Named {
  Name name;
  std::uint32_t order;
  bool replaced;
};

// The aliases (by the entries' order) of the names of all whose replaced characters made them
// equal to another name: BASE~N.EXT, N the lowest that no name of all has and that no alias
// given before has.
void giveAliases(const std::vector<Named>& all,
                 std::vector<std::pair<std::uint32_t, Name>>& aliases) {
  std::vector<Name> taken;
  taken.reserve(all.size());
  for (const Named& named : all) taken.push_back(named.name);
  const auto byText = [](const Name& a, const Name& b) {
    return std::strcmp(a.data(), b.data()) < 0;
  };
  std::sort(taken.begin(), taken.end(), byText);
  const auto isTaken = [&](const Name& name) {
    const auto range = std::equal_range(taken.begin(), taken.end(), name, byText);
    return range.second - range.first;
  };
  std::vector<Name> given;  // aliases handed out, sorted
  for (const Named& named : all) {
    if (!named.replaced || isTaken(named.name) < 2) continue;
    const std::string text = named.name.data();
    const std::size_t dot = text.find('.');
    const std::string base = text.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : text.substr(dot);
    for (std::uint32_t n = 1; n < 10000000; ++n) {
      const std::string number = "~" + std::to_string(n);
      if (number.size() >= 8) break;
      const std::string alias = base.substr(0, 8 - number.size()) + number + extension;
      Name candidate{};
      std::memcpy(candidate.data(), alias.data(), alias.size());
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

}  // namespace

const FatDrive::SafeNames& FatDrive::safeNamesOf(DirectoryPlace place) {
  for (const SafeNames& names : safeNames_) {
    if (names.place == place) return names;
  }
  // The last few directories are kept: a search and the lookups of its subdirectories ask
  // about the same one.
  constexpr std::size_t kept = 4;
  if (safeNames_.size() == kept) safeNames_.erase(safeNames_.begin());
  SafeNames& names = safeNames_.emplace_back();
  names.place = place;
  std::vector<Named> all;
  DirectoryReader reader(volume_, place);
  DirectoryEntry entry;
  for (std::uint32_t order = 0; reader.nextEntry(entry); ++order) {
    Named& named = all.emplace_back();
    std::memcpy(named.name.data(), entry.name, nameSlotSize);
    named.order = order;
    named.replaced = entry.replaced;
  }
  giveAliases(all, names.aliases);
  return names;
}

}  // namespace kestan::fat
