// The name table of one directory: its entries as the machine listed them, their DOS names,
// what a search learned of their status, and the orders a search and a look-up need. Names
// live in blocks that grow without moving what they hold, so a large directory is never
// copied while it is read, and no entry costs an allocation of its own.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "dates/dos_date.h"
#include "platform/dos_services.h"
#include "platform/short_names.h"

namespace kestan {

// What the machine tells of one entry.
struct EntryStatus {
  std::uint8_t attributes = 0;  // the DOS attribute bits
  std::int64_t size = 0;        // 0 for a directory
  DosDateTime modified;         // on the local clock
  // A directory that belongs to another volume (a mount point): listed, never entered.
  bool otherVolume = false;
  // Whether the machine would run the file: 1, 0, or -1 when the machine does not say.
  std::int8_t executable = -1;
};

// A growing array whose elements never move: block b holds first << b elements.
template <typename T, unsigned firstShift>
class BlockArray {
 public:
  static constexpr std::size_t first = std::size_t{1} << firstShift;

  std::size_t size() const { return size_; }
  // The elements the blocks allocated hold.
  std::size_t capacity() const { return ((std::size_t{1} << blocks_.size()) - 1) << firstShift; }
  T& operator[](std::size_t index) {
    const Place place = placeOf(index);
    return blocks_[place.block][place.offset];
  }
  const T& operator[](std::size_t index) const {
    const Place place = placeOf(index);
    return blocks_[place.block][place.offset];
  }
  T& push() {
    const Place place = placeOf(size_);
    if (place.block == blocks_.size()) {
      // The block is left uninitialised: a large one costs memory only as it fills.
      blocks_.emplace_back(new T[first << place.block]);
    }
    ++size_;
    return blocks_[place.block][place.offset];
  }
  void swap(BlockArray& other) noexcept {
    blocks_.swap(other.blocks_);
    std::swap(size_, other.size_);
  }
  // Empties the array; the first block stays for the next use, the others are released
  // unless keep says.
  void clear(bool keep = false) {
    size_ = 0;
    if (!keep && blocks_.size() > 1) blocks_.resize(1);
  }

 private:
  struct Place {
    std::size_t block;
    std::size_t offset;
  };
  static Place placeOf(std::size_t index) {
    if (index < first) return {0, index};  // most directories fit the first block
    const std::size_t block = std::bit_width((index >> firstShift) + 1) - 1;
    return {block, index - (((std::size_t{1} << block) - 1) << firstShift)};
  }
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

class NameTable {
 public:
  // Adds an entry as the machine lists it: its name and the 8.3 name its volume keeps for it
  // (empty when it keeps none).
  void add(std::string_view name, std::string_view shortName = {}) {
    // Most names are added to a table of listing slots of its own, without a short name, in
    // the block being filled: that is done here.
    const std::size_t length = name.size();
    if (!shortName.empty() || !originalSlots_.empty() || textBlocks_.empty() ||
        textUsed_ + length + 1 + textSpare > (std::size_t{1} << textShift) << textBlock_) {
      addStored(name, shortName);
      return;
    }
    char* at = textBlocks_[textBlock_].get() + textUsed_;
    std::memcpy(at, name.data(), length);
    at[length] = '\0';
    Record& record = records_.push();
    record.nameOffset =
        static_cast<std::uint32_t>((((std::size_t{1} << textBlock_) - 1) << textShift) + textUsed_);
    textUsed_ += length + 1;
    record.nameLength = static_cast<std::uint16_t>(length < 0xFFFF ? length : 0xFFFF);
    record.dosOffset = record.nameOffset;
    record.dosLength = 0;
    record.flags = 0;
    record.attributes = 0;
    record.modified = {};
  }
  // The same for an entry that was the listingSlot-th of its listing (slot() tells it), when
  // the table holds only some of the entries listed.
  void add(std::string_view name, std::string_view shortName, std::uint32_t listingSlot);
  std::size_t listed() const { return records_.size(); }
  // The machine's name of the entry added index-th, and the short name its volume keeps.
  std::string_view listedName(std::size_t index) const { return nameOf(records_[index]); }
  std::string_view listedShortName(std::size_t index) const { return shortNameOf(records_[index]); }
  // Without prepare: positions are those of the listing (no DOS names), so that statuses can
  // be set by position while a part of a listing is read.
  void inListingOrder();

  // Empties the table for a new listing.
  void clear();
  // Exchanges what two tables hold, without moving any of it.
  void swap(NameTable& other) noexcept;
  // The same, keeping the memory the table has grown, for a table that one thread fills over
  // and over (a part of a listing).
  void reuse();
  // After the listing: sorts the entries by machine name (byte order) and gives them their DOS
  // names (dosNamesOf).
  void prepare(ShortNamer& namer);
  // The same with the room the sort needs kept by the caller (one per thread), so that
  // preparing the next table allocates nothing once it has grown.
  using SortKeys = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  void prepare(ShortNamer& namer, SortKeys& keys);

  // The entries in name order: position 0 to size() - 1.
  std::size_t size() const { return order_.size(); }
  std::uint32_t slot(std::size_t position) const {
    const std::uint32_t at = order_[position];
    return originalSlots_.empty() ? at : originalSlots_[at];
  }
  std::string_view name(std::size_t position) const { return nameOf(records_[order_[position]]); }
  // Which entry added is at position: 0 for the first added.
  std::uint32_t added(std::size_t position) const { return order_[position]; }
  const char* nameText(std::size_t position) const {
    return text(records_[order_[position]].nameOffset);
  }
  // The DOS name (NUL-terminated at its end); empty when none could be given (the entry is
  // then not shown).
  std::string_view dosName(std::size_t position) const {
    const Record& record = records_[order_[position]];
    return {text(record.dosOffset), record.dosLength};
  }

  // The machine's name of the entry at position (NUL-terminated at its end) and the name it
  // offers for its DOS name, in one look.
  void names(std::size_t position, std::string_view& name, std::string_view& given) const {
    const Record& record = records_[order_[position]];
    name = nameOf(record);
    given = (record.flags & shortNameFlag) != 0 ? shortNameOf(record) : name;
  }
  // The name the entry offers for its DOS name: its volume's short name, else its own.
  std::string_view givenName(std::size_t position) const {
    const Record& record = records_[order_[position]];
    return (record.flags & shortNameFlag) != 0 ? shortNameOf(record) : nameOf(record);
  }

  // What a search learned of an entry.
  bool statusKnown(std::size_t position) const {
    return (records_[order_[position]].flags & statusFlag) != 0;
  }
  // Whether its status is known and says it is a directory.
  bool knownDirectory(std::size_t position) const {
    const Record& record = records_[order_[position]];
    return (record.flags & statusFlag) != 0 && (record.attributes & attrDirectory) != 0;
  }
  void setStatus(std::size_t position, const EntryStatus& status);
  // The same for a table being read, before prepareLookUp: once roomForStatus has been made,
  // threads may set the statuses of distinct positions at once.
  void roomForStatus();
  void setReadStatus(std::size_t position, const EntryStatus& status);
  // The status of the entry added index-th, before prepare (a table that keeps no sizes).
  void setAddedStatus(std::size_t index, const EntryStatus& status);
  // The status as set (its size only when the table keeps sizes, else 0).
  EntryStatus status(std::size_t position) const;
  // Whether setStatus keeps sizes (for a table read ahead of its search).
  void keepSizes(bool keep) { keepSizes_ = keep; }
  bool sizesKept() const { return keepSizes_; }

  // The position of the entry whose DOS name is dosName, or npos.
  std::size_t findDosName(std::string_view dosName);
  // The position of the first entry (in byte order of machine names) that has a DOS name and
  // whose machine name folds to upperText, or npos.
  std::size_t findFoldedName(std::string_view upperText) const;
  // The position of the entry whose machine name is name, or npos.
  std::size_t findName(std::string_view name) const;

  // Keeps only the entries whose status says they are directories that can be named.
  // Afterwards it holds only those. A large table, or any with release, is copied into one of
  // their size, so that the memory of the other entries goes (a table read ahead and summed
  // waits in memory with only its subdirectories).
  void keepDirectories(bool release = false);
  // Whether the table holds every entry of its listing (not only the directories).
  bool whole() const { return whole_; }

  // The memory the table takes, near enough: its blocks and indexes as allocated.
  std::size_t memoryHeld() const;

  // Once every status is set: makes ready the DOS-name look-up that the table needs after
  // keepDirectories, so that a table read ahead comes to the walk with it done.
  void prepareLookUp();

  // What a search hands out of the entry at position, in one look: false when it has no DOS
  // name. status is filled only when the table keeps sizes and knows the status (known).
  bool searchEntry(std::size_t position, std::string_view& dosName, bool& known,
                   EntryStatus& status) const {
    const std::uint32_t slot = order_[position];
    const Record& record = records_[slot];
    if (record.dosLength == 0) return false;
    dosName = {text(record.dosOffset), record.dosLength};
    known = keepSizes_ && (record.flags & statusFlag) != 0;
    if (known) {
      status.attributes = record.attributes;
      status.modified = record.modified;
      status.otherVolume = (record.flags & otherVolumeFlag) != 0;
      status.executable = (record.flags & executableKnownFlag) == 0 ? std::int8_t{-1}
                          : (record.flags & executableFlag) != 0    ? std::int8_t{1}
                                                                    : std::int8_t{0};
      status.size = slot < sizes_.size() ? sizes_[slot] : 0;
    }
    return true;
  }

 private:
  static constexpr std::uint8_t statusFlag = 0x01;
  static constexpr std::uint8_t otherVolumeFlag = 0x02;
  static constexpr std::uint8_t shortNameFlag = 0x04;  // the volume's short name follows the name
  static constexpr std::uint8_t executableKnownFlag = 0x08;  // the machine said whether it runs
  static constexpr std::uint8_t executableFlag = 0x10;       // and it does

  struct Record {
    std::uint32_t nameOffset;
    std::uint32_t dosOffset;
    DosDateTime modified;
    std::uint16_t nameLength;
    std::uint8_t dosLength;
    std::uint8_t flags;
    std::uint8_t attributes;
  };
  // Sets the record's status from status, keeping its short-name mark.
  static void putStatus(Record& record, const EntryStatus& status);

  // Text blocks: block b holds 1024 << b bytes; a text never crosses a block. Each block keeps
  // 8 spare bytes at its end, so that a key of 8 bytes can be loaded from any text. The first
  // blocks are small: most directories are, and a table read ahead waits in memory.
  static constexpr unsigned textShift = 10;
  static constexpr std::size_t textSpare = 8;
  // add, for every case.
  void addStored(std::string_view name, std::string_view shortName);
  // Stores bytes and, when moreLength is not 0, more after its terminator; the offset of bytes.
  std::uint32_t store(const char* bytes, std::size_t length, const char* more = nullptr,
                      std::size_t moreLength = 0);
  const char* text(std::uint32_t offset) const;
  std::string_view nameOf(const Record& record) const {
    return {text(record.nameOffset), record.nameLength};
  }
  std::string_view shortNameOf(const Record& record) const;
  // The first 8 bytes of a name as a number that compares as the bytes do.
  std::uint64_t sortKey(const Record& record) const;
  bool nameBefore(std::uint32_t a, std::uint32_t b) const;
  void buildDosIndex();

  BlockArray<Record, 5> records_;  // in the order of the listing: the slot is the index
  std::vector<std::unique_ptr<char[]>> textBlocks_;
  std::size_t textBlock_ = 0;         // the block texts are stored in
  std::size_t textUsed_ = 0;          // in that block
  std::vector<std::uint32_t> order_;  // slots in name order
  std::vector<std::uint32_t>
      originalSlots_;  // of a table copied to its directories: the slots of the listing
  std::vector<std::uint32_t> dosIndex_;  // positions of the named entries in DOS name order
  bool dosIndexBuilt_ = false;
  // The look-up of the entries keepDirectories keeps, by their positions once kept, made
  // ready by prepareLookUp while no status has changed since.
  std::vector<std::uint32_t> keptDosIndex_;
  bool keptIndexReady_ = false;
  std::vector<std::int64_t> sizes_;  // by slot, when sizes are kept
  bool keepSizes_ = false;
  bool whole_ = true;
};

}  // namespace kestan
