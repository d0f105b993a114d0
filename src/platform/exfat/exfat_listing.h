// One exFAT directory as a search sees it, made from its entry sets: the entries in their order,
// their DOS names (given as a host directory's are, platform/short_names.h) and their times on
// the local clock. The drive makes the listings of the directories it enters, and its read-ahead
// helper makes them ahead of it the same way, each with a maker of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dates/local_offsets.h"
#include "platform/directory_summary.h"
#include "platform/dos_services.h"
#include "platform/exfat/exfat_volume.h"
#include "platform/short_names.h"

namespace kestan::exfat {

struct Listing {
  DirectoryContents contents;
  // "" for an entry no DOS name can be found for, which cannot be reached. Until filesNamed,
  // only the subdirectories' names are given: a walk that sums a directory needs no more of
  // its files than their extensions (aliasExtensionOf) and, with so few entries that every
  // name is sure to be given one (namedSurely), that each has a name.
  std::vector<std::array<char, nameSlotSize>> dosNames;
  bool filesNamed = false;
  // Every entry's time on the local clock, once timed: a search asks for them all, while a
  // sum needs a file's local date only where it could be the directory's latest or the
  // selection asks for dates (ListingMaker::sum), and a subdirectory's only a search of it.
  std::vector<DosDateTime> modified;
  bool timed = false;
  std::vector<std::uint32_t> directories;  // places of the named subdirectories, by DOS name
  // The entry sets whose checksums are still to be checked (entrySetsSound), when the listing
  // was made with them left to its taker; else empty.
  std::vector<std::uint8_t> uncheckedSets;
  // The files summed for a selection (ListingMaker::sum; "." and ".." left out), by whoever
  // made the listing whole: summedFor says for which selection (0: none).
  DirectorySummary summary;
  std::uint64_t summedFor = 0;

  // The memory the listing holds, for the read-ahead's window.
  std::size_t bytes() const;
};

// Whether a directory of count entries gives every entry a DOS name: an alias is tried at most
// eight times per entry, far from the last alias number.
inline bool namedSurely(std::size_t count) {
  return count <= 1000000;
}

// The places of the subdirectories of listing in the order a walk enters them (the walk's
// order of their DOS names).
void subdirectoriesInWalkOrder(const Listing& listing, std::vector<std::uint32_t>& places);

class ListingMaker {
 public:
  // volume must stay where it is while the maker is used. probe is the local clock.
  ListingMaker(const ExfatVolume& volume, LocalProbe probe);
  ListingMaker(const ListingMaker&) = delete;
  ListingMaker& operator=(const ListingMaker&) = delete;

  // Reads the directory at extent into listing; false with the reason when it cannot be read.
  // The times are left for whoever asks for them (Listing::timed). leaveToTaker: the sets'
  // checksums are left unchecked (uncheckedSets), and in a directory without subdirectories
  // the DOS names are not given (dosNames left empty), for whoever takes the listing to finish.
  bool make(const Extent& extent, Listing& listing, std::string& failure,
            bool leaveToTaker = false);
  // Finishes a listing made with its checks left to its taker: false when a set
  // fails its checksum (the directory must then be made again, to be refused with the reason).
  bool finish(Listing& listing);
  // Gives the files of listing their DOS names too (see Listing::filesNamed).
  void nameFiles(Listing& listing);
  // Puts the times of a finished listing's entries on the local clock (Listing::timed).
  void timeEntries(Listing& listing);
  // The time on the local clock of the entry at place of a finished listing.
  DosDateTime timeOf(const Listing& listing, std::size_t place);
  // Sums the files of listing for selection, and lists its subdirectories, as a search of
  // "*.*" with the selection's mask hands them out, "." and ".." left out: the entries, named,
  // sums and subdirectories of summary. The listing must be finished, and its files named when
  // the selection excludes names. Without date criteria, a file's time is put on the local
  // clock only where its stored date is within three days of the latest date counted so far:
  // the local clock's offset and the stored one together move a date by less than that.
  void sum(Listing& listing, const FileSelection& selection, DirectorySummary& summary);

 private:
  DosDateTime localTimeOf(const DirectoryItem& item);
  // The one offset from UTC (seconds) that the local clock has all through the stretch of time
  // index, or mixedOffset.
  std::int32_t learnStretch(std::size_t index);
  // Gives the entries of listing their DOS names, as a host directory's are given: with
  // subdirectoriesOnly, where the files' names cannot change a subdirectory's, those of the
  // subdirectories alone.
  void nameEntries(Listing& listing, bool subdirectoriesOnly);
  // Gives the subdirectories of listing their DOS names when each keeps its 8.3 form, which no
  // other name of the directory can change; false (the names then undefined) when one does not.
  bool nameSubdirectories(Listing& listing);

  const ExfatVolume& volume_;
  LocalProbe probe_;
  LocalOffsets offsets_;
  // Per stretch of time (as LocalOffsets cuts it) the one offset the local clock has all
  // through it, or unknownOffset / mixedOffset.
  std::vector<std::int32_t> stretchOffsets_;
  std::array<std::int32_t, 129> yearStarts_;  // days from 1970 to 1 January of 1980 to 2108
  ShortNamer namer_;
  std::vector<std::uint8_t> changed_;   // nameEntries' scratch
  std::vector<std::uint32_t> waiting_;  // nameEntries' scratch
  std::vector<std::uint32_t> places_;   // nameSubdirectories' scratch
  struct Waiting {
    const char* name;
    std::uint32_t length;
    std::uint32_t place;
  };
  std::vector<Waiting> sorted_;  // nameEntries' scratch
};

}  // namespace kestan::exfat
