/*
 * Finds the name a directory of the volume is stored under, in UTF-8, from its DOS path.
 * nativeNamesOf resolves the path, then looks up its last component in the parent's table, which
 * storedNamesOf builds in one pass over the slots and keeps until another parent is asked for. The
 * table is keyed by DOS names with their aliases applied, so that directories whose names clash
 * stay apart.
 */
#include <algorithm>
#include <cstring>

#include "platform/dos_path.h"
#include "platform/fat/fat_drive.h"
#include "platform/fat/long_names.h"
#include "platform/unicode_text.h"

namespace kestan::fat {

namespace {

// The 8.3 name of a short entry as it is stored: the letters of a part that the entry marks
// lower case (byte 12: 0x08 the name, 0x10 the extension) in lower case, in UTF-8.
std::string storedShortName(const char* dosName, const std::uint8_t* slot) {
  std::string name = dosName;
  const std::size_t dot = name.find('.');
  for (std::size_t i = 0; i < name.size(); ++i) {
    // With byte 12 at 0x08, README.TXT becomes readme.TXT. Without a dot, find gives npos, so the
    // whole name follows the 0x08 bit.
    const bool lower = (i < dot ? (slot[12] & 0x08) : (slot[12] & 0x10)) != 0;
    if (lower && name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] + 32);
  }
  return utf8FromCp437(name);
}

}  // namespace

const FatDrive::StoredNames& FatDrive::storedNamesOf(DirectoryPlace place) {
  if (storedNames_ && storedNames_->place == place) return *storedNames_;
  // Replaces the table of the previous place, so a reference returned for it ends here.
  storedNames_ = std::make_unique<StoredNames>();
  storedNames_->place = place;
  DirectoryReader reader(volume_, place);
  LongNameCollector collector;
  std::uint32_t order = 0;
  while (const std::uint8_t* slot = reader.nextSlot()) {
    if (slot[0] == 0x00) break;
    if (isLongNameSlot(slot)) {
      collector.addPart(slot);
      continue;
    }
    DirectoryEntry entry;
    if (decodeEntry(slot, volume_.layout().type, entry) != EntryKind::Visible) {
      // Drops the parts gathered so far, or they could be joined to the next visible entry.
      collector.reset();
      continue;
    }
    // order advances for files and dot names too, before they are filtered out below, because
    // safeNamesOf counts them as well.
    applySafeName(place, order++, entry);
    std::string longName = collector.takeNameFor(slot);
    if ((entry.attributes & attrDirectory) == 0 || isDotName(entry.name)) continue;
    if (longName.empty()) longName = storedShortName(entry.name, slot);
    storedNames_->byName.emplace_back(entry.name, std::move(longName));
  }
  // The first entry of a name is the one a lookup finds.
  std::stable_sort(storedNames_->byName.begin(), storedNames_->byName.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return *storedNames_;
}

bool FatDrive::nativeNamesOf(const char* path, NativeNames& names) {
  if (path == nullptr) return false;
  DirectoryPlace place;
  if (!resolveDirectory(path, place)) return false;
  names.hostPath.clear();
  if (path_.empty()) {
    names.name.clear();
    return true;
  }
  // The parent is one step up in path_: for A, B, C it is B, at index 1. With one component it is
  // the root.
  const DirectoryPlace parent = path_.size() == 1
                                    ? volume_.rootPlace()
                                    : DirectoryPlace{false, path_[path_.size() - 2].firstCluster};
  const std::string dosName = path_.back().name;
  const StoredNames& stored = storedNamesOf(parent);
  const auto found =
      std::lower_bound(stored.byName.begin(), stored.byName.end(), dosName,
                       [](const auto& entry, const std::string& key) { return entry.first < key; });
  names.name = found != stored.byName.end() && found->first == dosName ? found->second
                                                                       : utf8FromCp437(dosName);
  return true;
}

}  // namespace kestan::fat
