#include "platform/common/listing_drive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/dos_errors.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"

namespace kestan {

namespace {

std::string joinPath(const std::string& directory, std::string_view name) {
  std::string joined = directory;
  if (!joined.empty()) joined += '/';
  joined += name;
  return joined;
}

// The components of a path from the root, as views of it; false when there are more than a
// DOS path can hold.
constexpr std::size_t maxComponents = pathBufferSize / 2 + 1;
using Components = std::array<std::string_view, maxComponents>;

std::size_t splitComponents(const char* path, Components& components) {
  std::size_t count = 0;
  const char* p = path;
  while (*p != '\0') {
    while (*p != '\0' && isSeparator(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !isSeparator(*p)) ++p;
    if (p == start) break;
    if (count == components.size()) return count + 1;
    components[count++] = std::string_view(start, static_cast<std::size_t>(p - start));
  }
  return count;
}

bool isEveryName(const char* pattern) {
  return std::strcmp(pattern, "*.*") == 0;
}

void putName(FoundEntry& entry, std::string_view name) {
  const std::size_t length = name.size() < nameSlotSize - 1 ? name.size() : nameSlotSize - 1;
  std::memcpy(entry.name, name.data(), length);
  entry.name[length] = '\0';
}

}  // namespace

std::vector<std::string> dosNamesOf(const std::vector<ListedName>& entries) {
  // A short name the volume keeps is a valid 8.3 name, so it keeps its form and no alias
  // takes it.
  NameTable table;
  for (const ListedName& entry : entries) table.add(entry.name, entry.shortName);
  ShortNamer namer;
  table.prepare(namer);
  std::vector<std::string> names(entries.size());
  for (std::size_t position = 0; position < table.size(); ++position) {
    names[table.slot(position)] = std::string(table.dosName(position));
  }
  return names;
}

ListingDrive::ListingDrive(std::unique_ptr<Directory> root) {
  Level level;
  level.directory = std::move(root);
  levels_.push_back(std::move(level));
}

ListingDrive::~ListingDrive() = default;

std::size_t ListingDrive::heldEntries() const {
  std::size_t held = 0;
  for (const Level& level : levels_) held += level.names.size();
  return held;
}

void ListingDrive::dropLevelsFrom(std::size_t count) {
  if (count >= levels_.size()) return;
  if (search_.handle != 0 && search_.level >= count) detachSearch();
  // The tables of the levels dropped serve the next levels entered, so that entering a
  // directory allocates nothing once the first have grown.
  constexpr std::size_t sparesKept = 4;
  while (levels_.size() > count) {
    if (spares_.size() < sparesKept) {
      spares_.push_back(std::move(levels_.back().names));
      spares_.back().clear();
    }
    levels_.pop_back();
  }
}

void ListingDrive::list(Level& level) {
  ++directoryReads_;
  level.listed = true;
  level.names.clear();
  level.readable = listDirectory(*level.directory, level.names);
  if (!level.readable) {
    // A directory that cannot be read shows nothing, but a pinned way still passes through it.
    level.names.clear();
    if (level.pinned) {
      auto pinned = pinnedNames_.find(level.path);
      if (pinned != pinnedNames_.end()) level.names.add(pinned->second);
    }
  }
  // Sorted by machine name, so that the same directory always reads the same way.
  level.names.prepare(namer_);
}

ListingDrive::Entry ListingDrive::machineEntry(const NameTable& names, std::size_t position,
                                               const EntryStatus* status) const {
  Entry entry;
  entry.name = names.nameText(position);
  entry.nameLength = names.name(position).size();
  entry.slot = names.slot(position);
  entry.status = status;
  return entry;
}

std::size_t ListingDrive::lookUp(Level& level, std::string_view component) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::size_t position = level.names.findDosName(component);
    if (position != std::string_view::npos) return position;
    // A machine name typed in full, in any case, reaches its entry too; of names that differ
    // only in case the first in byte order wins.
    position = level.names.findFoldedName(component);
    if (position != std::string_view::npos) return position;
    // A table that kept only its subdirectories may still hold the entry on the volume.
    if (level.names.whole()) break;
    list(level);
  }
  return std::string_view::npos;
}

bool ListingDrive::push(std::size_t position, std::string_view dosName) {
  Level& parent = levels_.back();
  EntryStatus known;
  const bool statusKnown = parent.names.statusKnown(position);
  if (statusKnown) known = parent.names.status(position);
  Level child;
  if (!spares_.empty()) {
    child.names = std::move(spares_.back());
    spares_.pop_back();
  }
  child.directory = enterDirectory(
      *parent.directory, machineEntry(parent.names, position, statusKnown ? &known : nullptr),
      child.modified);
  if (child.directory == nullptr) return false;
  child.modifiedKnown = true;
  const std::size_t length = std::min(dosName.size(), nameSlotSize - 1);
  std::memcpy(child.dosName, dosName.data(), length);
  child.dosName[length] = '\0';
  child.dosNameLength = length;
  if (parent.pinned) {
    // The path is kept only along a pinned way: no other directory needs it.
    child.path = joinPath(parent.path, parent.names.name(position));
    child.pinned = pinnedNames_.count(child.path) != 0;
  }
  levels_.push_back(std::move(child));
  return true;
}

ListingDrive::Level* ListingDrive::resolve(const std::string_view* components, std::size_t count) {
  // Keep the directories of the current path that the request shares.
  std::size_t keep = 1;
  while (keep < levels_.size() && keep - 1 < count &&
         std::string_view(levels_[keep].dosName, levels_[keep].dosNameLength) ==
             components[keep - 1]) {
    ++keep;
  }
  dropLevelsFrom(keep);
  for (std::size_t i = keep - 1; i < count; ++i) {
    Level& parent = levels_.back();
    if (!parent.listed) list(parent);
    std::size_t position = lookUp(parent, components[i]);
    if (position == std::string_view::npos || !push(position, components[i])) return nullptr;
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

bool ListingDrive::produce(FoundEntry& entry) {
  Search& search = search_;
  while (search.dotsLeft != 0) {
    const int which = search.dotsLeft == 2 ? 0 : 1;
    --search.dotsLeft;
    if (!search.dotMatches[which]) continue;
    entry.attributes = attrDirectory;
    entry.size = 0;
    entry.date = search.dotTimes[which].date;
    entry.time = search.dotTimes[which].time;
    putName(entry, which == 0 ? "." : "..");
    return true;
  }
  Level& level = levels_[search.level];
  NameTable& names = level.names;
  while (search.next < names.size()) {
    const std::size_t position = search.next++;
    const std::string_view dosName = names.dosName(position);
    if (dosName.empty()) continue;
    if (!search.everyName) {
      // A pattern without wildcards also reaches an entry by its machine name, in any case.
      const bool matches = matchesSearchPattern(dosName.data(), search.pattern) ||
                           (search.exactName && equalsFolded(std::string(names.name(position)),
                                                             std::string(search.upperPattern)));
      if (!matches) continue;
    }
    EntryStatus status;
    if (names.sizesKept() && names.statusKnown(position)) {
      status = names.status(position);
    } else {
      if (!statEntry(*level.directory, machineEntry(names, position, nullptr), status)) continue;
      names.setStatus(position, status);
    }
    const std::uint8_t attributes = status.attributes;
    const std::uint8_t mask = search.mask;
    if ((attributes & attrHidden) != 0 && (mask & attrHidden) == 0) continue;
    if ((attributes & attrSystem) != 0 && (mask & attrSystem) == 0) continue;
    if ((attributes & attrDirectory) != 0 && (mask & attrDirectory) == 0) continue;
    entry.attributes = attributes;
    entry.size = status.size;
    entry.date = status.modified.date;
    entry.time = status.modified.time;
    putName(entry, dosName);
    return true;
  }
  return false;
}

void ListingDrive::detachSearch() {
  const std::uint32_t handle = search_.handle;
  detached_.clear();
  detachedNext_ = 0;
  FoundEntry entry;
  while (produce(entry)) detached_.push_back(entry);
  search_.handle = 0;
  detachedHandle_ = handle;
}

int ListingDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                            FoundEntry& entry) {
  search_.handle = 0;
  detachedHandle_ = 0;
  detached_.clear();
  Components components;
  const std::size_t count = splitComponents(directory, components);
  if (count > components.size()) return dosPathNotFound;
  Level* found = resolve(components.data(), count);
  if (found == nullptr) return dosPathNotFound;
  Level& level = *found;
  list(level);
  // A directory that cannot be read holds nothing for the search, and says so.
  if (!level.readable) {
    failure_ = lastListFailure(*level.directory);
    return dosAccessDenied;
  }

  Search& search = search_;
  search.level = levels_.size() - 1;
  search.next = 0;
  search.mask = mask;
  search.everyName = isEveryName(pattern);
  search.exactName = std::strpbrk(pattern, "*?") == nullptr;
  const std::size_t patternLength = std::min(std::strlen(pattern), sizeof search.pattern - 1);
  std::memcpy(search.pattern, pattern, patternLength);
  search.pattern[patternLength] = '\0';
  for (std::size_t i = 0; i <= patternLength; ++i) search.upperPattern[i] = foldUpper(pattern[i]);
  search.dotsLeft = 0;
  if (count != 0 && (mask & attrDirectory) != 0) {
    search.dotMatches[0] = matchesSearchPattern(".", pattern);
    search.dotMatches[1] = matchesSearchPattern("..", pattern);
    if (search.dotMatches[0] || search.dotMatches[1]) {
      search.dotTimes[0] = modifiedOf(levels_.back());
      search.dotTimes[1] = modifiedOf(levels_[levels_.size() - 2]);
      search.dotsLeft = 2;
    }
  }
  if (++lastHandle_ == 0) ++lastHandle_;
  search.handle = lastHandle_;
  return findNext(entry, true);
}

int ListingDrive::findNext(FoundEntry& entry) {
  return findNext(entry, false);
}

int ListingDrive::findNext(FoundEntry& entry, bool first) {
  if (detachedHandle_ != 0 && entry.searchHandle == detachedHandle_) {
    if (detachedNext_ < detached_.size()) {
      entry = detached_[detachedNext_++];
      entry.searchHandle = detachedHandle_;
      return 0;
    }
    detachedHandle_ = 0;
    detached_.clear();
    return dosNoMoreFiles;
  }
  if (search_.handle == 0 || (!first && entry.searchHandle != search_.handle))
    return dosNoMoreFiles;
  if (produce(entry)) {
    entry.searchHandle = search_.handle;
    return 0;
  }
  // Every name seen: what the level still needs is its subdirectories, for the requests that
  // enter them.
  if (search_.everyName) levels_[search_.level].names.keepDirectories();
  search_.handle = 0;
  return dosNoMoreFiles;
}

PathKind ListingDrive::fileStatus(const char* path) {
  Components components;
  const std::size_t count = splitComponents(path, components);
  if (count == 0) return PathKind::Directory;
  if (count > components.size()) return PathKind::Missing;
  Level* parent = resolve(components.data(), count - 1);
  if (parent == nullptr) return PathKind::Missing;
  if (!parent->listed) list(*parent);
  const std::size_t position = lookUp(*parent, components[count - 1]);
  if (position == std::string_view::npos) return PathKind::Missing;
  EntryStatus status;
  if (!statEntry(*parent->directory, machineEntry(parent->names, position, nullptr), status)) {
    return PathKind::Missing;
  }
  return (status.attributes & attrDirectory) != 0 ? PathKind::Directory : PathKind::File;
}

bool ListingDrive::nativeNamesOf(const char* path, NativeNames& names) {
  Components components;
  const std::size_t count = splitComponents(path, components);
  if (count > components.size()) return false;
  if (resolve(components.data(), count) == nullptr) return false;
  // The machine names of the levels, each looked up in its parent by its DOS name.
  std::string machinePath;
  std::string_view last;
  for (std::size_t i = 1; i < levels_.size(); ++i) {
    const std::size_t position =
        lookUp(levels_[i - 1], std::string_view(levels_[i].dosName, levels_[i].dosNameLength));
    if (position == std::string_view::npos) return false;
    last = levels_[i - 1].names.name(position);
    machinePath = joinPath(machinePath, std::string(last));
  }
  names.name = std::string(last);
  names.hostPath = hostPathOf(machinePath);
  return true;
}

std::optional<std::string> ListingDrive::dosNameInLast(const std::string& name) {
  Level& level = levels_.back();
  if (!level.listed || !level.names.whole()) list(level);
  const std::size_t position = level.names.findName(name);
  if (position == std::string_view::npos || level.names.dosName(position).empty()) {
    return std::nullopt;
  }
  return std::string(level.names.dosName(position));
}

std::optional<std::string> ListingDrive::dosPathThrough(const std::vector<std::string>& names) {
  std::string directory;
  for (const std::string& name : names) {
    pinnedNames_[directory] = name;
    directory = joinPath(directory, name);
  }

  dropLevelsFrom(1);
  levels_.front().pinned = pinnedNames_.count(levels_.front().path) != 0;
  std::string dosPath;
  for (const std::string& name : names) {
    Level& parent = levels_.back();
    list(parent);
    const std::size_t position = parent.names.findName(name);
    if (position == std::string_view::npos || parent.names.dosName(position).empty()) {
      return std::nullopt;
    }
    const std::string dosName(parent.names.dosName(position));
    if (!push(position, dosName)) return std::nullopt;
    dosPath += '\\';
    dosPath += dosName;
  }
  return dosPath.empty() ? std::string("\\") : dosPath;
}

}  // namespace kestan
