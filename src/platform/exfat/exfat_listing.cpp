#include "platform/exfat/exfat_listing.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/walk_order.h"

namespace kestan::exfat {

namespace {

// LocalOffsets' stretches of time: 2^19 seconds each from 29 December 1979 (UTC) to 3 January
// 2108. Each stretch is known to the maker as LocalOffsets knows it: by the clock's offsets at
// its first and last second.
constexpr int stretchShift = 19;
constexpr std::int64_t stretchLength = std::int64_t{1} << stretchShift;
const std::int64_t firstStretchStart = secondsOfFields(LocalFields{1979, 12, 29, 0, 0, 0});
const std::int64_t lastStretchEnd = secondsOfFields(LocalFields{2108, 1, 3, 0, 0, 0});
constexpr std::int32_t unknownOffset = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t mixedOffset = unknownOffset + 1;
// A zone given by a rule of the year can leave its offset for some hours around a new year and
// come back to it, unseen at a stretch's ends: a stretch this near a new year is never taken
// as having one offset.
constexpr std::int64_t newYearMargin = 26 * 3600;

constexpr std::uint8_t monthLengths[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                              {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
constexpr std::int16_t monthStarts[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};

std::int64_t offsetOf(LocalProbe probe, std::int64_t seconds, bool& ok) {
  LocalFields fields;
  ok = probe(seconds, fields);
  return ok ? secondsOfFields(fields) - seconds : 0;
}

}  // namespace

std::size_t Listing::bytes() const {
  return contents.items.capacity() * sizeof(DirectoryItem) + contents.names.capacity() +
         dosNames.capacity() * nameSlotSize + modified.capacity() * sizeof(DosDateTime) +
         directories.capacity() * sizeof(std::uint32_t) + uncheckedSets.capacity() +
         summary.subdirectories.capacity() * nameSlotSize;
}

namespace {

// A packed DOS date three days or more before date (the same or earlier where date is not a
// real one): a date on or before it is three days or more before date.
std::uint16_t threeDaysBefore(std::uint16_t date) {
  const unsigned year = date >> 9;
  const unsigned month = (date >> 5) & 0x0F;
  const unsigned day = date & 0x1F;
  if (month < 1 || month > 12 || day < 1) return 0;
  if (day > 3) return static_cast<std::uint16_t>(date - 3);
  // The month before has 28 days at least, so its day 25 + day is three days or more before.
  if (month > 1) return static_cast<std::uint16_t>((year << 9) | ((month - 1) << 5) | (25 + day));
  if (year == 0) return 0;
  return static_cast<std::uint16_t>(((year - 1) << 9) | (12 << 5) | (25 + day));
}

}  // namespace

void ListingMaker::sum(Listing& listing, const FileSelection& selection,
                       DirectorySummary& summary) {
  clearSummedFigures(summary);
  const FileCriteria& criteria = selection.criteria;
  if (!listing.timed && (criteria.sinceDate != 0 || criteria.beforeDate != 0xFFFF)) {
    timeEntries(listing);
  }
  const bool timed = listing.timed;
  // Stored dates on or before it cannot make a date later than the latest counted.
  std::uint16_t passedBy = 0;
  std::uint16_t latest = summary.sums.latestDate;
  const std::uint8_t refused =
      static_cast<std::uint8_t>((attrHidden | attrSystem | attrDirectory) & ~selection.mask);
  const std::vector<DirectoryItem>& items = listing.contents.items;
  const std::size_t count = items.size();
  FoundEntry entry{};
  for (std::size_t place = 0; place < count; ++place) {
    const DirectoryItem& item = items[place];
    if ((item.attributes & refused) != 0) continue;
    const char* dosName = listing.dosNames[place].data();
    if ((item.attributes & attrDirectory) != 0) {
      if (dosName[0] == '\0') continue;
      ++summary.entries;
      ++summary.named;
      std::memcpy(summary.subdirectories.emplace_back().data(), dosName, nameSlotSize);
      continue;
    }
    if (listing.filesNamed) {
      if (dosName[0] == '\0') continue;
      std::memcpy(entry.name, dosName, nameSlotSize);
    } else {
      // Every file has a DOS name (namedSurely); what counting one asks of its name is its
      // extension, which is that of its alias: a stand-in name with it serves.
      char extension[3];
      const std::size_t length = aliasExtensionOf(listing.contents.nameOf(item), extension);
      entry.name[0] = 'X';
      entry.name[1] = '.';
      std::memcpy(entry.name + 2, extension, length);
      entry.name[length == 0 ? 1 : 2 + length] = '\0';
    }
    ++summary.entries;
    ++summary.named;
    entry.attributes = item.attributes;
    entry.size = static_cast<std::int64_t>(item.extent.dataLength);
    if (timed) {
      entry.date = listing.modified[place].date;
      entry.time = listing.modified[place].time;
    } else {
      // No date criteria: the date counts only as the latest.
      entry.date = item.date;
      entry.time = item.time;
    }
    if (!selectsFile(selection, entry)) continue;
    if (!timed && item.date > passedBy) entry.date = localTimeOf(item).date;
    countSelectedFile(summary.sums, entry, selection.clusterBytes, selection.bigFileBytes,
                      selection.driveSaysExecutable);
    if (summary.sums.latestDate != latest) {
      latest = summary.sums.latestDate;
      passedBy = threeDaysBefore(latest);
    }
  }
}

void subdirectoriesInWalkOrder(const Listing& listing, std::vector<std::uint32_t>& places) {
  // directories is in strcmp order, the walk's too unless a name holds a byte from 0x80 up
  // (the walk compares signed characters).
  places.assign(listing.directories.begin(), listing.directories.end());
  const auto& dosNames = listing.dosNames;
  const bool highBytes = std::any_of(places.begin(), places.end(), [&](std::uint32_t place) {
    for (const char* p = dosNames[place].data(); *p != '\0'; ++p) {
      if (static_cast<unsigned char>(*p) >= 0x80) return true;
    }
    return false;
  });
  if (highBytes) {
    std::stable_sort(places.begin(), places.end(), [&](std::uint32_t a, std::uint32_t b) {
      return walkOrder(dosNames[a].data(), dosNames[b].data()) < 0;
    });
  }
}

bool ListingMaker::finish(Listing& listing) {
  if (!entrySetsSound(listing.uncheckedSets)) return false;
  const std::vector<DirectoryItem>& items = listing.contents.items;
  if (listing.dosNames.size() != items.size()) nameEntries(listing, true);
  // The times are left for a search or a sum that asks for them.
  return true;
}

void ListingMaker::nameFiles(Listing& listing) {
  if (!listing.filesNamed) nameEntries(listing, false);
}

void ListingMaker::timeEntries(Listing& listing) {
  if (listing.timed) return;
  const std::vector<DirectoryItem>& items = listing.contents.items;
  listing.modified.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) listing.modified[i] = localTimeOf(items[i]);
  listing.timed = true;
}

DosDateTime ListingMaker::timeOf(const Listing& listing, std::size_t place) {
  return listing.timed ? listing.modified[place] : localTimeOf(listing.contents.items[place]);
}

ListingMaker::ListingMaker(const ExfatVolume& volume, LocalProbe probe)
    : volume_(volume),
      probe_(probe),
      offsets_(probe),
      stretchOffsets_(
          static_cast<std::size_t>(((lastStretchEnd - firstStretchStart) >> stretchShift) + 1),
          unknownOffset) {
  for (int year = 0; year < static_cast<int>(yearStarts_.size()); ++year) {
    yearStarts_[year] =
        static_cast<std::int32_t>(secondsOfFields(LocalFields{1980 + year, 1, 1, 0, 0, 0}) / 86400);
  }
}

std::int32_t ListingMaker::learnStretch(std::size_t index) {
  const std::int64_t start = firstStretchStart + (static_cast<std::int64_t>(index) << stretchShift);
  const std::int64_t end = start + stretchLength - 1;
  const int year = civilFields(start).year;
  for (int y : {year, year + 1}) {
    const std::int64_t newYear = secondsOfFields(LocalFields{y, 1, 1, 0, 0, 0});
    if (end >= newYear - newYearMargin && start <= newYear + newYearMargin) return mixedOffset;
  }
  bool firstOk = false;
  bool lastOk = false;
  const std::int64_t first = offsetOf(probe_, start, firstOk);
  const std::int64_t last = firstOk ? offsetOf(probe_, end, lastOk) : 0;
  if (!firstOk || !lastOk || first != last || first <= -2 * 86400 || first >= 2 * 86400) {
    return mixedOffset;
  }
  return static_cast<std::int32_t>(first);
}

DosDateTime ListingMaker::localTimeOf(const DirectoryItem& item) {
  const DosDateTime stored{item.date, item.time};
  // Without a valid offset the time is on the clock of whoever wrote it: taken as local.
  if ((item.utcOffset & 0x80) == 0) return stored;
  const unsigned year = item.date >> 9;  // from 1980
  const unsigned month = (item.date >> 5) & 0x0F;
  const unsigned day = item.date & 0x1F;
  const unsigned hour = item.time >> 11;
  const unsigned minute = (item.time >> 5) & 0x3F;
  const unsigned second = (item.time & 0x1F) * 2;
  const std::int32_t yearStart = yearStarts_[year];
  const bool leap = yearStarts_[year + 1] - yearStart == 366;
  if (month < 1 || month > 12 || day < 1 || day > monthLengths[leap][month - 1] || hour > 23 ||
      minute > 59 || second > 59 || item.tenMs > 199) {
    return stored;
  }
  int offset = item.utcOffset & 0x7F;  // signed, in quarter hours
  if ((offset & 0x40) != 0) offset -= 0x80;
  const std::int32_t offsetSeconds = offset * 15 * 60;
  const std::int64_t days = yearStart + monthStarts[leap][month - 1] + (day - 1);
  const std::int64_t utc =
      days * 86400 + hour * 3600 + minute * 60 + second + item.tenMs / 100 - offsetSeconds;
  // Stored with the offset the local clock has then: the stored fields are the local ones (the
  // 10 ms steps add at most a second to an even one, which the DOS time's two seconds hold).
  // The stretches are LocalOffsets' own, known as it knows them, so where it would give the
  // clock's offset there it gives the stored fields too.
  const auto index = static_cast<std::size_t>((utc - firstStretchStart) >> stretchShift);
  std::int32_t& known = stretchOffsets_[index];
  if (known == unknownOffset) known = learnStretch(index);
  if (known == offsetSeconds) return stored;
  return offsets_.dosDateTimeOf(utc);
}

bool ListingMaker::nameSubdirectories(Listing& listing) {
  const std::vector<DirectoryItem>& items = listing.contents.items;
  const std::size_t count = items.size();
  places_.clear();
  std::uint32_t lengths = 0;  // a bit for the length of each subdirectory's form
  for (std::size_t i = 0; i < count; ++i) {
    if ((items[i].attributes & attrDirectory) == 0) continue;
    // Many subdirectories are left to the namer's tables.
    if (places_.size() == 16) return false;
    const std::string_view name = listing.contents.nameOf(items[i]);
    const std::size_t length = shortFormOf(name, listing.dosNames[i].data());
    if (length == 0) return false;
    places_.push_back(static_cast<std::uint32_t>(i));
    lengths |= std::uint32_t{1} << length;
  }
  // A form is lost to a twin when another name folds to it and one of the two changed in
  // folding. A name folds only to a form of its own length.
  char form[12];
  for (std::size_t j = 0; j < count; ++j) {
    const std::string_view name = listing.contents.nameOf(items[j]);
    if (name.size() > 12 || ((lengths >> name.size()) & 1) == 0) continue;
    const std::size_t length = shortFormOf(name, form);
    if (length == 0) continue;
    const bool changed = std::memcmp(form, name.data(), length) != 0;
    for (std::uint32_t i : places_) {
      const std::string_view other = listing.contents.nameOf(items[i]);
      if (i == j || other.size() != length ||
          std::memcmp(listing.dosNames[i].data(), form, length) != 0) {
        continue;
      }
      if (changed || std::memcmp(form, other.data(), length) != 0) return false;
    }
  }
  return true;
}

void ListingMaker::nameEntries(Listing& listing, bool subdirectoriesOnly) {
  const std::vector<DirectoryItem>& items = listing.contents.items;
  const std::size_t count = items.size();
  listing.dosNames.assign(count, {});
  // The files' names are left for a search that asks for them, unless a subdirectory takes an
  // alias: its number depends on the other names' aliases.
  if (subdirectoriesOnly && namedSurely(count)) {
    if (nameSubdirectories(listing)) {
      listing.filesNamed = false;
      return;
    }
    listing.dosNames.assign(count, {});
  }
  listing.filesNamed = true;
  changed_.assign(count, 0);
  namer_.begin(count);
  char form[12];
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = listing.contents.nameOf(items[i]);
    const std::size_t length = namer_.keep(name, form);
    if (length == 0) continue;
    std::memcpy(listing.dosNames[i].data(), form, length);
    changed_[i] = name.size() != length || std::memcmp(form, name.data(), length) != 0;
  }
  if (namer_.twinsPossible()) {
    // Names that fold to the same form all take aliases; those that folding left alone are
    // asked first.
    waiting_.clear();
    for (std::uint8_t changedPass : {0, 1}) {
      for (std::size_t i = 0; i < count; ++i) {
        const char* dos = listing.dosNames[i].data();
        if (dos[0] == '\0' || changed_[i] != changedPass) continue;
        if (namer_.lostToTwin(dos, std::strlen(dos), changedPass != 0)) {
          waiting_.push_back(static_cast<std::uint32_t>(i));
        }
      }
    }
    for (std::uint32_t i : waiting_) listing.dosNames[i] = {};
  }
  if (namer_.needsAliases()) {
    // Aliases in byte order of the names; the kept names that hold a "~" are taken first.
    const std::string& names = listing.contents.names;
    sorted_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const char* dos = listing.dosNames[i].data();
      if (dos[0] == '\0') {
        sorted_.push_back(Waiting{names.data() + items[i].nameOffset, items[i].nameLength,
                                  static_cast<std::uint32_t>(i)});
      } else if (std::strchr(dos, '~') != nullptr) {
        namer_.take(dos, std::strlen(dos));
      }
    }
    std::sort(sorted_.begin(), sorted_.end(), [](const Waiting& a, const Waiting& b) {
      const int order = std::memcmp(a.name, b.name, std::min(a.length, b.length));
      return order != 0 ? order < 0 : a.length < b.length;
    });
    for (const Waiting& one : sorted_) {
      const std::size_t length = namer_.alias(std::string_view(one.name, one.length), form);
      std::memcpy(listing.dosNames[one.place].data(), form, length);
    }
  }
}

bool ListingMaker::make(const Extent& extent, Listing& listing, std::string& failure,
                        bool leaveToTaker) {
  listing.uncheckedSets.clear();
  listing.summedFor = 0;
  if (!volume_.readDirectory(extent, listing.contents, failure,
                             leaveToTaker ? &listing.uncheckedSets : nullptr)) {
    return false;
  }
  const std::vector<DirectoryItem>& items = listing.contents.items;
  listing.dosNames.clear();
  listing.filesNamed = false;
  listing.modified.clear();
  listing.timed = false;
  listing.directories.clear();
  // A directory without subdirectories needs no names for its taker to find its way: they too
  // are left to it.
  const bool leaf = std::none_of(items.begin(), items.end(), [](const DirectoryItem& item) {
    return (item.attributes & attrDirectory) != 0;
  });
  if (leaveToTaker && leaf) return true;
  nameEntries(listing, true);
  if (!leaveToTaker) finish(listing);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (listing.dosNames[i][0] != '\0' && (items[i].attributes & attrDirectory) != 0) {
      listing.directories.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // Only the subdirectories are looked up often: they alone are kept sorted.
  const auto& dosNames = listing.dosNames;
  std::sort(listing.directories.begin(), listing.directories.end(),
            [&](std::uint32_t a, std::uint32_t b) {
              const int order = std::strcmp(dosNames[a].data(), dosNames[b].data());
              return order != 0 ? order < 0 : a < b;
            });
  return true;
}

}  // namespace kestan::exfat
