#include "platform/common/listing_drive.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "platform/common/short_names.h"
#include "platform/dos_errors.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"

namespace kestan {

namespace {

std::string joinPath(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + '/' + name;
}

}  // namespace

std::vector<std::string> dosNamesOf(const std::vector<ListedName>& entries) {
  // A short name the volume keeps is a valid 8.3 name, so assignShortNames keeps it as it is
  // and hands no alias out that would take it.
  std::vector<std::string> given;
  given.reserve(entries.size());
  for (const ListedName& entry : entries) {
    given.push_back(entry.shortName.empty() ? entry.name : entry.shortName);
  }
  return assignShortNames(given);
}

ListingDrive::ListingDrive(std::unique_ptr<Directory> root) {
  Level level;
  level.directory = std::move(root);
  levels_.push_back(std::move(level));
}

ListingDrive::~ListingDrive() = default;

void ListingDrive::dropLevelsFrom(std::size_t count) {
  if (count < levels_.size()) {
    levels_.erase(levels_.begin() + static_cast<long>(count), levels_.end());
  }
}

void ListingDrive::list(Level& level) {
  ++directoryReads_;
  level.listed = true;
  level.entries.clear();
  level.byDosName.clear();

  std::vector<ListedName> names;
  level.readable = listDirectory(*level.directory, names);
  if (!level.readable) {
    // A directory that cannot be read shows nothing, but a pinned way still passes through it.
    names.clear();
    auto pinned = pinnedNames_.find(level.path);
    if (pinned != pinnedNames_.end()) names.push_back({pinned->second, std::string()});
  }

  // Sorted by machine name, so that the same directory always reads the same way.
  std::vector<std::uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return names[a].name < names[b].name; });
  std::vector<ListedName> sorted;
  sorted.reserve(names.size());
  for (std::uint32_t slot : order) sorted.push_back(std::move(names[slot]));
  std::vector<std::string> dosNames = dosNamesOf(sorted);

  level.entries.reserve(sorted.size());
  level.byDosName.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!dosNames[i].empty()) level.byDosName.push_back(static_cast<std::uint32_t>(i));
    level.entries.push_back({std::move(sorted[i].name), std::move(dosNames[i]), order[i]});
  }
  std::sort(level.byDosName.begin(), level.byDosName.end(), [&](std::uint32_t a, std::uint32_t b) {
    return level.entries[a].dosName < level.entries[b].dosName;
  });
}

std::size_t ListingDrive::lookUp(const Level& level, const std::string& component) const {
  auto found = std::lower_bound(level.byDosName.begin(), level.byDosName.end(), component,
                                [&](std::uint32_t index, const std::string& name) {
                                  return level.entries[index].dosName < name;
                                });
  if (found != level.byDosName.end() && level.entries[*found].dosName == component) return *found;
  // A machine name typed in full, in any case, reaches its entry too; of names that differ
  // only in case the first in byte order wins.
  for (std::size_t i = 0; i < level.entries.size(); ++i) {
    const Entry& entry = level.entries[i];
    if (!entry.dosName.empty() && equalsFolded(entry.name, component)) return i;
  }
  return std::string::npos;
}

bool ListingDrive::push(std::size_t index, const std::string& dosName) {
  Level& parent = levels_.back();
  const Entry& entry = parent.entries[index];
  Level child;
  child.directory = enterDirectory(*parent.directory, entry, child.modified);
  if (child.directory == nullptr) return false;
  child.modifiedKnown = true;
  child.dosName = dosName;
  child.path = joinPath(parent.path, entry.name);
  levels_.push_back(std::move(child));
  return true;
}

ListingDrive::Level* ListingDrive::resolve(const std::vector<std::string>& components) {
  // Keep the directories of the current path that the request shares.
  std::size_t keep = 1;
  while (keep < levels_.size() && keep - 1 < components.size() &&
         levels_[keep].dosName == components[keep - 1]) {
    ++keep;
  }
  dropLevelsFrom(keep);
  for (std::size_t i = keep - 1; i < components.size(); ++i) {
    Level& parent = levels_.back();
    if (!parent.listed) list(parent);
    std::size_t index = lookUp(parent, components[i]);
    if (index == std::string::npos || !push(index, components[i])) return nullptr;
  }
  return &levels_.back();
}

DosDateTime ListingDrive::modifiedOf(Level& level) {
  if (!level.modifiedKnown) {
    // Only the root comes without its time: it is asked for when first shown.
    level.modified = rootModified();
    level.modifiedKnown = true;
  }
  return level.modified;
}

void ListingDrive::addDotEntries(const char* pattern) {
  const DosDateTime times[2] = {modifiedOf(levels_.back()),
                                modifiedOf(levels_[levels_.size() - 2])};
  const char* names[2] = {".", ".."};
  for (int i = 0; i < 2; ++i) {
    if (!matchesSearchPattern(names[i], pattern)) continue;
    FoundEntry dot;
    dot.attributes = attrDirectory;
    dot.date = times[i].date;
    dot.time = times[i].time;
    setEntryName(dot, names[i]);
    search_.add(dot);
  }
}

void ListingDrive::addMatches(Level& level, const char* pattern, std::uint8_t mask) {
  // A pattern without wildcards also reaches an entry by its machine name, in any case.
  const bool exactName = std::strpbrk(pattern, "*?") == nullptr;
  std::string upperPattern = pattern;
  for (char& c : upperPattern) c = foldUpper(c);
  for (const Entry& listed : level.entries) {
    if (listed.dosName.empty()) continue;
    bool matches = matchesSearchPattern(listed.dosName.c_str(), pattern) ||
                   (exactName && equalsFolded(listed.name, upperPattern));
    if (!matches) continue;
    EntryStatus status;
    if (!statEntry(*level.directory, listed, status)) continue;
    const std::uint8_t attributes = status.attributes;
    if ((attributes & attrHidden) != 0 && (mask & attrHidden) == 0) continue;
    if ((attributes & attrSystem) != 0 && (mask & attrSystem) == 0) continue;
    if ((attributes & attrDirectory) != 0 && (mask & attrDirectory) == 0) continue;
    FoundEntry result;
    result.attributes = attributes;
    result.size = status.size;
    result.date = status.modified.date;
    result.time = status.modified.time;
    setEntryName(result, listed.dosName);
    search_.add(result);
  }
}

int ListingDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                            FoundEntry& entry) {
  search_.begin();
  std::vector<std::string> components = splitDosPath(directory);
  Level* found = resolve(components);
  if (found == nullptr) return dosPathNotFound;
  Level& level = *found;
  list(level);
  // A directory that cannot be read holds nothing for the search, and says so.
  if (!level.readable) {
    failure_ = lastListFailure();
    return dosAccessDenied;
  }
  if (!components.empty() && (mask & attrDirectory) != 0) addDotEntries(pattern);
  addMatches(level, pattern, mask);
  return search_.first(entry);
}

int ListingDrive::findNext(FoundEntry& entry) {
  return search_.next(entry);
}

PathKind ListingDrive::fileStatus(const char* path) {
  std::vector<std::string> components = splitDosPath(path);
  if (components.empty()) return PathKind::Directory;
  std::string last = std::move(components.back());
  components.pop_back();
  Level* parent = resolve(components);
  if (parent == nullptr) return PathKind::Missing;
  if (!parent->listed) list(*parent);
  std::size_t index = lookUp(*parent, last);
  if (index == std::string::npos) return PathKind::Missing;
  EntryStatus status;
  if (!statEntry(*parent->directory, parent->entries[index], status)) return PathKind::Missing;
  return (status.attributes & attrDirectory) != 0 ? PathKind::Directory : PathKind::File;
}

bool ListingDrive::nativeNamesOf(const char* path, NativeNames& names) {
  Level* level = resolve(splitDosPath(path));
  if (level == nullptr) return false;
  const std::size_t cut = level->path.rfind('/');
  names.name = cut == std::string::npos ? level->path : level->path.substr(cut + 1);
  names.hostPath = hostPathOf(level->path);
  return true;
}

std::optional<std::string> ListingDrive::dosNameInLast(const std::string& name) {
  Level& level = levels_.back();
  if (!level.listed) list(level);
  auto at = std::lower_bound(
      level.entries.begin(), level.entries.end(), name,
      [](const Entry& entry, const std::string& wanted) { return entry.name < wanted; });
  if (at == level.entries.end() || at->name != name || at->dosName.empty()) return std::nullopt;
  return at->dosName;
}

std::optional<std::string> ListingDrive::dosPathThrough(const std::vector<std::string>& names) {
  std::string directory;
  for (const std::string& name : names) {
    pinnedNames_[directory] = name;
    directory = joinPath(directory, name);
  }

  dropLevelsFrom(1);
  std::string dosPath;
  for (const std::string& name : names) {
    Level& parent = levels_.back();
    list(parent);
    auto at = std::lower_bound(
        parent.entries.begin(), parent.entries.end(), name,
        [](const Entry& entry, const std::string& wanted) { return entry.name < wanted; });
    if (at == parent.entries.end() || at->name != name || at->dosName.empty()) {
      return std::nullopt;
    }
    const std::string dosName = at->dosName;
    if (!push(static_cast<std::size_t>(at - parent.entries.begin()), dosName)) {
      return std::nullopt;
    }
    dosPath += '\\';
    dosPath += dosName;
  }
  return dosPath.empty() ? std::string("\\") : dosPath;
}

}  // namespace kestan
