/*
 * Keeps a directory's names in one growing text store and gives each entry a DOS name beside its
 * own. Records are addressed by slot, the order of adding, while callers mostly use a position in
 * order_, which maps positions to slots. Entries are added first, then prepare sorts order_ and
 * settles the DOS names, after which the look-ups work on the sorted order. Statuses are filled in
 * by position, and keepDirectories finally cuts the table down to its directories. The DOS index
 * holds positions, so it is valid only for the order it was built on.
 */
#include "platform/common/name_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/dos_path.h"

namespace kestan {

// Appends one string, or two with a terminator between them, and returns a 32-bit offset that
// text() turns back into a pointer. Block b holds 1 << b times the first block's size. Growth adds
// blocks and leaves stored characters where they are, so views into the text survive a later
// store.
std::uint32_t NameTable::store(const char* bytes, std::size_t length, const char* more,
                               std::size_t moreLength) {
  // The second string adds a byte for the terminator between the two: lengths 10 and 8 make 19,
  // and the final terminator brings the bytes used to 20.
  const std::size_t whole = moreLength == 0 ? length : length + 1 + moreLength;
  std::size_t block = textBlock_;
  if (textBlocks_.empty() || textUsed_ + whole + 1 + textSpare > (std::size_t{1} << textShift)
                                                                     << block) {
    // A string is not split over blocks, so what is left of the current block stays unused. The
    // loop below may pass over further blocks until one is large enough.
    if (!textBlocks_.empty()) ++block;
    while (whole + 1 + textSpare > (std::size_t{1} << textShift) << block) ++block;
    // Blocks passed over are allocated as well, because the index of a block alone tells its size
    // and its first offset. After reuse() the blocks are still there and nothing is allocated.
    while (textBlocks_.size() <= block) {
      textBlocks_.emplace_back(new char[(std::size_t{1} << textShift) << textBlocks_.size()]);
    }
    textBlock_ = block;
    textUsed_ = 0;
  }
  char* at = textBlocks_[block].get() + textUsed_;
  std::memcpy(at, bytes, length);
  at[length] = '\0';
  if (moreLength != 0) {
    std::memcpy(at + length + 1, more, moreLength);
    at[whole] = '\0';
  }
  // The blocks before this one hold (1 << block) - 1 units of 1 << textShift bytes together, so
  // block 2 starts at 3 units.
  const std::size_t offset = (((std::size_t{1} << block) - 1) << textShift) + textUsed_;
  textUsed_ += whole + 1;
  return static_cast<std::uint32_t>(offset);
}

// Reverses the offset made by store. Offsets below one unit lie in block 0, which needs no search
// for the block.
const char* NameTable::text(std::uint32_t offset) const {
  if (offset < (std::uint32_t{1} << textShift)) return textBlocks_[0].get() + offset;
  // For an offset of 3 units and 5 bytes, 3 + 1 has a bit width of 3, which gives block 2. That
  // block starts at 3 units, so the result is its byte 5.
  const std::size_t block = std::bit_width((std::size_t{offset} >> textShift) + 1) - 1;
  return textBlocks_[block].get() + (offset - (((std::size_t{1} << block) - 1) << textShift));
}

void NameTable::addStored(std::string_view name, std::string_view shortName) {
  Record& record = records_.push();
  // The volume's short name follows the name's terminator.
  record.nameOffset = store(name.data(), name.size(), shortName.data(), shortName.size());
  record.nameLength = static_cast<std::uint16_t>(name.size() < 0xFFFF ? name.size() : 0xFFFF);
  record.dosOffset = record.nameOffset;
  record.dosLength = 0;
  record.flags = 0;
  record.attributes = 0;
  record.modified = {};
  if (!shortName.empty()) record.flags |= shortNameFlag;
  // The slot list stays empty while every entry's listing slot equals its own index. Once it is in
  // use, it must gain one element per record.
  if (!originalSlots_.empty()) {
    originalSlots_.push_back(static_cast<std::uint32_t>(records_.size() - 1));
  }
}

// Adds an entry that remembers a slot from another listing. With three plain entries before it,
// the list is first filled with 0, 1, 2 and then gets listingSlot.
void NameTable::add(std::string_view name, std::string_view shortName, std::uint32_t listingSlot) {
  // The entries added before without a slot of their own keep theirs.
  for (std::size_t i = originalSlots_.size(); i < records_.size(); ++i) {
    originalSlots_.push_back(static_cast<std::uint32_t>(i));
  }
  add(name, shortName);
  if (originalSlots_.size() < records_.size()) {
    originalSlots_.push_back(listingSlot);
  } else {
    // The list was already in use, so adding the record has appended its own index, which is
    // replaced here.
    originalSlots_.back() = listingSlot;
  }
}

// Makes position and slot the same. findName needs order_ sorted by name, so it can't be relied on
// after this.
void NameTable::inListingOrder() {
  order_.resize(records_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
}

// Finds the short name just behind the name's terminator. The flag must be tested first, since
// without it the bytes there belong to the next string or are not yet written.
std::string_view NameTable::shortNameOf(const Record& record) const {
  if ((record.flags & shortNameFlag) == 0) return {};
  const char* at = text(record.nameOffset) + record.nameLength + 1;
  return {at, std::strlen(at)};
}

// Offsets mean something only with their own text blocks, and indexes only with their own order,
// so all of these have to change hands together.
void NameTable::swap(NameTable& other) noexcept {
  records_.swap(other.records_);
  textBlocks_.swap(other.textBlocks_);
  std::swap(textBlock_, other.textBlock_);
  std::swap(textUsed_, other.textUsed_);
  order_.swap(other.order_);
  originalSlots_.swap(other.originalSlots_);
  dosIndex_.swap(other.dosIndex_);
  std::swap(dosIndexBuilt_, other.dosIndexBuilt_);
  keptDosIndex_.swap(other.keptDosIndex_);
  std::swap(keptIndexReady_, other.keptIndexReady_);
  sizes_.swap(other.sizes_);
  std::swap(keepSizes_, other.keepSizes_);
  std::swap(whole_, other.whole_);
}

// Empties the table but keeps every text block for the next directory, where clear() keeps only
// the first. Old offsets and views must not be used afterwards, since store writes from the start
// of block 0 again.
void NameTable::reuse() {
  records_.clear(true);
  textBlock_ = 0;
  textUsed_ = 0;
  order_.clear();
  originalSlots_.clear();
  dosIndex_.clear();
  dosIndexBuilt_ = false;
  keptDosIndex_.clear();
  keptIndexReady_ = false;
  sizes_.clear();
  keepSizes_ = false;
  whole_ = true;
}

void NameTable::clear() {
  records_.clear();
  if (textBlocks_.size() > 1) textBlocks_.resize(1);
  textBlock_ = 0;
  textUsed_ = 0;
  order_.clear();
  originalSlots_.clear();
  dosIndex_.clear();
  // The orders of a large directory are not kept for the next one.
  constexpr std::size_t keptCapacity = std::size_t{1} << 16;
  if (order_.capacity() > keptCapacity) std::vector<std::uint32_t>().swap(order_);
  if (dosIndex_.capacity() > keptCapacity) std::vector<std::uint32_t>().swap(dosIndex_);
  if (sizes_.capacity() > keptCapacity) std::vector<std::int64_t>().swap(sizes_);
  dosIndexBuilt_ = false;
  keptDosIndex_.clear();
  keptIndexReady_ = false;
  sizes_.clear();
  keepSizes_ = false;
  whole_ = true;
}

// Packs the first eight name bytes into an integer with the first byte highest, so comparing
// integers gives byte order. It reads eight bytes even for a shorter name, relying on the
// textSpare room that store leaves at a block's end.
std::uint64_t NameTable::sortKey(const Record& record) const {
  std::uint64_t key;
  std::memcpy(&key, text(record.nameOffset), 8);
  if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
  // Bytes past the name (its terminator, whatever follows) count as zero.
  if (record.nameLength < 8) key &= ~(~std::uint64_t{0} >> (8 * record.nameLength));
  return key;
}

bool NameTable::nameBefore(std::uint32_t a, std::uint32_t b) const {
  const Record& left = records_[a];
  const Record& right = records_[b];
  const std::uint64_t leftKey = sortKey(left);
  const std::uint64_t rightKey = sortKey(right);
  if (leftKey != rightKey) return leftKey < rightKey;
  return nameOf(left) < nameOf(right);
}

// Uses a key buffer of its own; the other overload lets a caller pass the same buffer for several
// tables.
void NameTable::prepare(ShortNamer& namer) {
  SortKeys keys;
  prepare(namer, keys);
}

void NameTable::prepare(ShortNamer& namer, SortKeys& keyed) {
  const std::size_t count = records_.size();
  order_.resize(count);
  constexpr std::size_t keyedUpTo = std::size_t{1} << 16;
  if (count <= keyedUpTo) {
    // Sorted by the first eight bytes held next to each slot, the names themselves compared
    // only where those are the same. The keys take 16 bytes an entry for the moment of the
    // sort, so a large directory is sorted without them.
    keyed.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      keyed[i] = {sortKey(records_[i]), static_cast<std::uint32_t>(i)};
    }
    std::sort(keyed.begin(), keyed.end(), [this](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return nameOf(records_[a.second]) < nameOf(records_[b.second]);
    });
    for (std::size_t i = 0; i < count; ++i) order_[i] = keyed[i].second;
  } else {
    for (std::size_t i = 0; i < count; ++i) order_[i] = static_cast<std::uint32_t>(i);
    std::sort(order_.begin(), order_.end(),
              [this](std::uint32_t a, std::uint32_t b) { return nameBefore(a, b); });
  }

  // The name each entry offers: the volume's short name, else its own.
  auto givenOf = [this](const Record& record) {
    std::string_view shortName = shortNameOf(record);
    return shortName.empty() ? nameOf(record) : shortName;
  };
  namer.begin(count);
  char form[12];
  for (std::size_t i = 0; i < count; ++i) {
    Record& record = records_[i];
    const std::string_view given = givenOf(record);
    // A length of 0 means the name can't serve as a DOS name as it is; dosLength then stays 0,
    // which marks the entry as needing an alias.
    const std::size_t length = namer.keep(given, form);
    if (length == 0) continue;
    record.dosLength = static_cast<std::uint8_t>(length);
    // When the form equals the entry's own name, both share the same text. An entry with a short
    // name is left out, because nameOffset points at its long name.
    if ((record.flags & shortNameFlag) == 0 && std::memcmp(form, given.data(), length) == 0) {
      record.dosOffset = record.nameOffset;
    } else {
      record.dosOffset = store(form, length);
    }
  }
  if (!namer.twinsPossible() && !namer.needsAliases()) return;

  // Twins: names that fold to the same form all take aliases. Those that folding left alone
  // are asked first (see ShortNamer).
  std::vector<std::uint32_t> lost;
  if (namer.twinsPossible()) {
    for (bool changedPass : {false, true}) {
      for (std::size_t i = 0; i < count; ++i) {
        Record& record = records_[i];
        if (record.dosLength == 0) continue;
        const std::string_view given = givenOf(record);
        const char* dos = text(record.dosOffset);
        // Tells whether folding altered the offered name. Each entry has one answer, so it is
        // asked in just one of the two passes.
        const bool changed = std::memcmp(dos, given.data(), record.dosLength) != 0;
        if (changed != changedPass) continue;
        if (namer.lostToTwin(dos, record.dosLength, changed))
          lost.push_back(static_cast<std::uint32_t>(i));
      }
    }
    // Losers go back to having no DOS name and join the entries that get aliases below.
    for (std::uint32_t i : lost) records_[i].dosLength = 0;
  }
  if (!namer.needsAliases()) return;

  // Aliases, in byte order of the names offered: the kept names that hold a "~" are taken
  // first.
  bool anyShortName = false;
  for (std::size_t i = 0; i < count; ++i) {
    const Record& record = records_[i];
    if ((record.flags & shortNameFlag) != 0) anyShortName = true;
    if (record.dosLength != 0 && std::memchr(text(record.dosOffset), '~', record.dosLength)) {
      namer.take(text(record.dosOffset), record.dosLength);
    }
  }
  // Collected by walking order_, so the aliases handed out don't depend on the order in which the
  // directory was listed.
  std::vector<std::uint32_t> needing;
  for (std::uint32_t slot : order_) {
    if (records_[slot].dosLength == 0) needing.push_back(slot);
  }
  // In name order already, unless some entries offer their volume's short name instead.
  if (anyShortName) {
    std::stable_sort(needing.begin(), needing.end(), [&](std::uint32_t a, std::uint32_t b) {
      return givenOf(records_[a]) < givenOf(records_[b]);
    });
  }
  for (std::uint32_t slot : needing) {
    Record& record = records_[slot];
    const std::size_t length = namer.alias(givenOf(record), form);
    // An entry without an alias keeps dosLength 0, and both findDosName and findFoldedName pass
    // over it.
    if (length == 0) continue;
    record.dosOffset = store(form, length);
    record.dosLength = static_cast<std::uint8_t>(length);
  }
}

void NameTable::setStatus(std::size_t position, const EntryStatus& status) {
  // The prepared index depends on which entries are directories, so a new status makes it out of
  // date.
  keptIndexReady_ = false;
  if (keepSizes_) roomForStatus();
  setReadStatus(position, status);
}

// Gives every slot a size, 0 until it is read. With keepSizes_ set, this must run before
// setReadStatus, which writes to sizes_ without growing it.
void NameTable::roomForStatus() {
  if (sizes_.size() < records_.size()) sizes_.resize(records_.size(), 0);
}

void NameTable::putStatus(Record& record, const EntryStatus& status) {
  record.attributes = status.attributes;
  record.modified = status.modified;
  // Only the short name flag outlives a new status. The executable value has three states:
  // negative sets neither flag, 0 sets only the known flag, and a positive value sets both.
  record.flags = static_cast<std::uint8_t>((record.flags & shortNameFlag) | statusFlag |
                                           (status.otherVolume ? otherVolumeFlag : 0) |
                                           (status.executable >= 0 ? executableKnownFlag : 0) |
                                           (status.executable > 0 ? executableFlag : 0));
}

// Takes the slot, not a position, so it works before order_ exists. The size is not recorded.
void NameTable::setAddedStatus(std::size_t index, const EntryStatus& status) {
  putStatus(records_[index], status);
}

void NameTable::setReadStatus(std::size_t position, const EntryStatus& status) {
  const std::uint32_t slot = order_[position];
  putStatus(records_[slot], status);
  if (keepSizes_) sizes_[slot] = status.size;
}

EntryStatus NameTable::status(std::size_t position) const {
  const std::uint32_t slot = order_[position];
  const Record& record = records_[slot];
  EntryStatus status;
  status.attributes = record.attributes;
  status.modified = record.modified;
  status.otherVolume = (record.flags & otherVolumeFlag) != 0;
  // If it is not known whether the file is executable, the field keeps the default of EntryStatus.
  if ((record.flags & executableKnownFlag) != 0) {
    status.executable = (record.flags & executableFlag) != 0 ? 1 : 0;
  }
  // Reads as 0 when sizes were not kept or have been dropped.
  status.size = slot < sizes_.size() ? sizes_[slot] : 0;
  return status;
}

// Sorts positions, not slots, by DOS name, leaving out entries that have none. Any change to
// order_ makes the result stale.
void NameTable::buildDosIndex() {
  dosIndex_.clear();
  for (std::size_t position = 0; position < order_.size(); ++position) {
    if (records_[order_[position]].dosLength != 0) {
      dosIndex_.push_back(static_cast<std::uint32_t>(position));
    }
  }
  std::sort(dosIndex_.begin(), dosIndex_.end(),
            [this](std::uint32_t a, std::uint32_t b) { return dosName(a) < dosName(b); });
  dosIndexBuilt_ = true;
}

// Builds the index on the first call, then searches it by halves. Returns the position, or npos if
// no DOS name matches exactly.
std::size_t NameTable::findDosName(std::string_view wanted) {
  if (!dosIndexBuilt_) buildDosIndex();
  auto found = std::lower_bound(
      dosIndex_.begin(), dosIndex_.end(), wanted,
      [this](std::uint32_t position, std::string_view name) { return dosName(position) < name; });
  if (found != dosIndex_.end() && dosName(*found) == wanted) return *found;
  return std::string_view::npos;
}

// Compares long names without regard to case by walking the whole order. Only the stored name is
// folded, so the wanted text must already be in upper case.
std::size_t NameTable::findFoldedName(std::string_view upperText) const {
  for (std::size_t position = 0; position < order_.size(); ++position) {
    const Record& record = records_[order_[position]];
    if (record.dosLength == 0 || record.nameLength != upperText.size()) continue;
    const char* name = text(record.nameOffset);
    std::size_t i = 0;
    while (i < upperText.size() && foldUpper(name[i]) == upperText[i]) ++i;
    if (i == upperText.size()) return position;
  }
  return std::string_view::npos;
}

// Searches by halves for an exact name, which needs order_ in the byte order that prepare leaves.
std::size_t NameTable::findName(std::string_view wanted) const {
  auto found = std::lower_bound(
      order_.begin(), order_.end(), wanted,
      [this](std::uint32_t slot, std::string_view name) { return nameOf(records_[slot]) < name; });
  if (found != order_.end() && nameOf(records_[*found]) == wanted) {
    return static_cast<std::size_t>(found - order_.begin());
  }
  return std::string_view::npos;
}

std::size_t NameTable::memoryHeld() const {
  // Sums the doubling blocks: three of them make 1 + 2 + 4 = 7 units, and none gives 0.
  const std::size_t text = ((std::size_t{1} << textBlocks_.size()) - 1) << textShift;
  return sizeof(NameTable) + records_.capacity() * sizeof(Record) + text +
         (order_.capacity() + originalSlots_.capacity() + dosIndex_.capacity() +
          keptDosIndex_.capacity()) *
             sizeof(std::uint32_t) +
         sizes_.capacity() * sizeof(std::int64_t);
}

// Does the sorting for keepDirectories ahead of time. It must choose entries by the same test as
// isKept there, or the sizes compared later will differ and the index is not used.
void NameTable::prepareLookUp() {
  // The positions the kept entries will have, in the order of their DOS names.
  keptDosIndex_.clear();
  for (std::uint32_t slot : order_) {
    const Record& record = records_[slot];
    if ((record.flags & statusFlag) != 0 && (record.attributes & attrDirectory) != 0 &&
        record.dosLength != 0) {
      // The slot is stored for now, since the position changes once the other entries are dropped;
      // keepDirectories translates it.
      keptDosIndex_.push_back(slot);
    }
  }
  std::sort(keptDosIndex_.begin(), keptDosIndex_.end(), [this](std::uint32_t a, std::uint32_t b) {
    const Record& left = records_[a];
    const Record& right = records_[b];
    return std::string_view(text(left.dosOffset), left.dosLength) <
           std::string_view(text(right.dosOffset), right.dosLength);
  });
  keptIndexReady_ = true;
}

// Drops every entry that is not a directory with a known status and a DOS name. Positions held
// from before are no longer valid; release forces the copy, and so frees memory, even for a small
// table.
void NameTable::keepDirectories(bool release) {
  auto isKept = [this](std::uint32_t slot) {
    const Record& record = records_[slot];
    return (record.flags & statusFlag) != 0 && (record.attributes & attrDirectory) != 0 &&
           record.dosLength != 0;
  };
  whole_ = false;
  dosIndex_.clear();
  dosIndexBuilt_ = false;
  sizes_.clear();
  const bool indexReady = keptIndexReady_;
  keptIndexReady_ = false;
  // A small table only drops the other entries from its order; a large one is copied, so
  // that the memory of its files goes.
  constexpr std::size_t copyAbove = 4096;
  if (records_.size() <= copyAbove && !release) {
    // Only order_ shrinks, and the remaining entries keep their relative order. Records and text
    // stay, so slots and listing slots are unchanged.
    order_.erase(std::remove_if(order_.begin(), order_.end(),
                                [&](std::uint32_t slot) { return !isKept(slot); }),
                 order_.end());
    // Equal sizes show that the prepared index covers the entries that were kept. Otherwise
    // findDosName builds a new one when first asked.
    if (indexReady && keptDosIndex_.size() == order_.size()) {
      // The index made ready holds slots in DOS name order: each becomes the position
      // its entry has now, so no sort is left for the walk.
      if (!order_.empty()) {
        std::vector<std::uint32_t> positionOf(records_.size());
        for (std::size_t position = 0; position < order_.size(); ++position) {
          positionOf[order_[position]] = static_cast<std::uint32_t>(position);
        }
        // With order_ at 5, 2, 9, those slots have positions 0, 1, 2, so an index of 9, 5, 2
        // becomes 2, 0, 1.
        for (std::uint32_t& entry : keptDosIndex_) entry = positionOf[entry];
      }
      dosIndex_.swap(keptDosIndex_);
      dosIndexBuilt_ = true;
    }
    return;
  }
  NameTable kept;
  std::vector<std::uint32_t> positionOf;  // of the kept slots in the copy, for the index
  // Only a small table that was asked to release its memory takes its index along; a larger one
  // sorts again at the first look-up.
  const bool carryIndex = indexReady && records_.size() <= copyAbove;
  if (carryIndex) positionOf.resize(records_.size());
  for (std::uint32_t slot : order_) {
    if (!isKept(slot)) continue;
    const Record& record = records_[slot];
    if (carryIndex) positionOf[slot] = static_cast<std::uint32_t>(kept.order_.size());
    // Slots are numbered anew in the copy, so the listing slot is passed on, or the old slot
    // itself if no list was in use.
    kept.add(nameOf(record), shortNameOf(record),
             originalSlots_.empty() ? slot : originalSlots_[slot]);
    Record& copy = kept.records_[kept.records_.size() - 1];
    // Adding the entry has reset its DOS name, so that text is stored again in the copy's own
    // blocks.
    copy.dosOffset = kept.store(text(record.dosOffset), record.dosLength);
    copy.dosLength = record.dosLength;
    copy.flags = record.flags;
    copy.attributes = record.attributes;
    copy.modified = record.modified;
    // Entries are added in the walking order, so slot and position are equal in the copy and a
    // sorted order stays sorted.
    kept.order_.push_back(static_cast<std::uint32_t>(kept.records_.size() - 1));
  }
  kept.order_.shrink_to_fit();
  kept.originalSlots_.shrink_to_fit();
  if (carryIndex && keptDosIndex_.size() == kept.order_.size()) {
    for (std::uint32_t& entry : keptDosIndex_) entry = positionOf[entry];
    kept.dosIndex_.swap(keptDosIndex_);
    kept.dosIndex_.shrink_to_fit();
    kept.dosIndexBuilt_ = true;
  }
  kept.whole_ = false;
  *this = std::move(kept);
}

}  // namespace kestan
