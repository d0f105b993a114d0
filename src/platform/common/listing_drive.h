// A machine's directory tree seen as a DOS drive: the part every machine shares. The machine
// lists a directory, tells the status of one entry, enters a subdirectory and answers the
// free-space query; everything else happens here, once for all machines: the stack of open
// directories of the current path, the resolution of a DOS path, the DOS names of the entries,
// the look-up of a component, the "." and ".." entries, the pattern and attribute filtering, the
// file status and the search.
//
// The directories of the current path stay open, so that resolving the next request reads no
// ancestor again; a request that leaves part of the path drops those directories. Each
// directory is read once per search, and only the entries that match are asked for their
// status, one at a time as the search hands them out. The directory being searched keeps its
// whole name table; once a search of every name has ended, the table keeps only the
// subdirectories, which is what resolving the next requests needs. Memory thus grows with the
// size of one directory and the depth of the tree, not with the number of files.
//
// Read-ahead (startReadAhead): helper threads read the directories a walk will enter next
// (open, list, name, sort, and the status of every entry) while the walk works on the one
// before. When the walk has searched a directory it enters its subdirectories in the order of
// their DOS names, depth first; the helpers read in that order, always the earliest directory
// not yet read, and stop while the directories read and not yet entered take more than a window
// of memory (or more directories than their handles allow), so memory stays bounded by the
// window and the size of the largest directories; a helper that found the window full sleeps
// until half of it is free. A large directory's entries are stat'ed in chunks by whichever
// threads have nothing better to do. Entering a directory that a helper has read takes its
// table instead of reading again; one not started yet is read by the walk itself; while one is
// still being read the walk stats its chunks or reads the next directory no helper has started,
// and waits only so long before it reads the directory itself. The walk, its order and what
// every search hands out stay the same: a read-ahead table is the directory as it was at the
// moment it was read.
//
// Summaries (summariseDirectory): a walk that needs only each directory's totals and its
// subdirectories asks for them instead of searching. Once it has asked with a selection, each
// helper sums every directory it reads for that selection as it reads it, and the walk sums
// the ones it reads itself the same way (readSummed): the listing is read in parts, each
// part's entries stat'ed and its files counted as the walk's own counting would count them
// (a large part in chunks with the helpers), and a file is then forgotten: its DOS name is
// never made, as everything a summary asks of it is its extension, the same whatever number
// its alias would take. Only the subdirectories are kept, and named with the few other names
// that can decide their aliases (twins, kept forms with a "~", names of the alias bases
// their aliases can meet), so they get the names a search of every name would give them. So
// memory grows with the subdirectories, not with the files. An exclusion that looks at a
// name's first characters needs every DOS name: such a directory is read whole, as for a
// search.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dates/dos_date.h"
#include "platform/common/name_table.h"
#include "platform/directory_summary.h"
#include "platform/drive_backend.h"
#include "platform/short_names.h"

namespace kestan {

// One entry of a directory as the machine lists it.
struct ListedName {
  std::string name;       // the machine's own name of the entry ("My Documents")
  std::string shortName;  // the 8.3 name the volume keeps for it; empty when it keeps none
};

// The DOS names of the entries of one directory, in the order of entries: the volume's short
// name (upper-cased) where it keeps one; for every other entry the name that assignShortNames
// gives its own name, with the volume's short names counted as taken. An entry that no name
// can be found for gets the empty string.
std::vector<std::string> dosNamesOf(const std::vector<ListedName>& entries);

class ListingDrive : public DriveBackend {
 public:
  ~ListingDrive() override;
  ListingDrive(const ListingDrive&) = delete;
  ListingDrive& operator=(const ListingDrive&) = delete;

  int findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                FoundEntry& entry) override;
  int findNext(FoundEntry& entry) override;
  // The summary of a search of "*.*" with the selection's mask, made from the directory's
  // table without handing its entries out: by a helper, when one read the directory after the
  // walk first asked for a summary with this selection; else here, from the table the search
  // would have used. Always true: every drive of a machine can.
  bool summariseDirectory(const char* directory, const FileSelection& selection,
                          DirectorySummary& summary) override;
  PathKind fileStatus(const char* path) override;
  const char* failureReason() override { return failure_.empty() ? nullptr : failure_.c_str(); }
  // The machine's name of the directory, and its host path where hostPathOf gives one.
  bool nativeNamesOf(const char* path, NativeNames& names) override;

  // What the drive holds and has done, for tests: the directories of the current path kept
  // open (the root included), how many times a directory was read for a search (by the walk
  // or, for the table it used, ahead of it), and how many entries the open levels hold in
  // their name tables.
  std::size_t openLevels() const { return levels_.size(); }
  std::size_t directoryReads() const { return directoryReads_; }

  // Why the last request that could not enter a directory on its way failed: the machine's
  // reason ("Too many open files"), or empty when the directory was not there or belongs to
  // another volume (anotherVolume() tells which).
  const std::string& refusalReason() const { return refused_.reason; }
  bool anotherVolume() const { return refused_.refusal == Refusal::otherVolume; }

  // How far read-ahead may go.
  struct ReadAheadLimits {
    unsigned helpers = 0;            // threads reading ahead of the walk; 0: none
    std::size_t directories = 1024;  // read and not yet entered, at most (each holds a handle)
    // The memory the tables of those directories take, at most: what bounds the window.
    std::size_t bytes = 1024 * 1024;
    std::chrono::milliseconds stall{1000};  // how long the walk waits for a directory being read
    // Directory handles the helpers may hold at once (read and not yet entered, being read,
    // left by the walk and not yet closed), whatever the window allows. Told by the machine
    // from the process's limit, so that the walk keeps the rest; a machine that finds no
    // handle left for a helper makes the read-ahead hold fewer from then on.
    std::size_t handles = 1024;
  };
  // Starts the helpers. The machine's listDirectory, statEntry and enterDirectory are then also
  // called from them, each on a directory of its own, so they must allow that. A machine that
  // starts read-ahead stops it in its own destructor, before its calls go.
  void startReadAhead(const ReadAheadLimits& limits);
  using DriveBackend::startReadAhead;
  // Stops the helpers once their calls of the moment return, and forgets what they read.
  void stopReadAhead() override;
  // Stops the helpers for an exit that follows at once: waits for them at most wait, and
  // leaves any still in a machine call (a directory that blocks in the kernel) behind with
  // what they use, freed only with the drive. False when some were left: the process must
  // then end at once, without running its static destructors or destroying the drive.
  bool abandonReadAhead(std::chrono::milliseconds wait);
  // For tests: the directories whose read-ahead table a search used, and the helpers running.
  std::size_t readAheadUsed() const { return readAheadUsed_; }
  // For tests: the summaries a helper made that the walk took.
  std::size_t summariesAhead() const { return summariesAhead_; }
  unsigned readAheadHelpers() const;
  // For tests: waits until the helpers have read all they may read now.
  void settleReadAhead();

 protected:
  // The machine's handle on one open directory. Destroying it closes the directory.
  class Directory {
   public:
    virtual ~Directory() = default;
  };

  // One listed entry, as the machine's calls see it.
  struct Entry {
    const char* name = "";  // the machine's name, NUL-terminated
    std::size_t nameLength = 0;
    std::uint32_t slot = 0;               // its place in the list that listDirectory gave
    const EntryStatus* status = nullptr;  // what statEntry told of it, when it was asked
  };

  // The drive over the open root directory; nothing is read before the first request.
  explicit ListingDrive(std::unique_ptr<Directory> root);

  // Lists the entries of directory into names (names.add), in any order, "." and ".." left
  // out. Returns false when the directory cannot be read (names are then disregarded).
  virtual bool listDirectory(Directory& directory, NameTable& names) = 0;
  // Lists the next part of directory into names, as listDirectory lists all of it: from its
  // beginning when first, else on from where the part before ended; more tells whether
  // entries may be left. A directory summed part by part (summariseDirectory) is never held
  // whole. By default the whole listing is one part.
  virtual bool listPart(Directory& directory, NameTable& names, bool first, bool& more) {
    (void)first;
    more = false;
    return listDirectory(directory, names);
  }
  // The status of entry (listed by the last listDirectory or listPart of directory), or false when
  // it cannot be had: the entry is then left out, as one that is gone.
  virtual bool statEntry(Directory& directory, const Entry& entry, EntryStatus& status) = 0;
  // statEntry with the time left as the machine keeps it, where it keeps seconds since 1970
  // (universal time): status.modified is then not set and seconds holds them; else seconds is
  // untimed and status.modified is set. A directory summed converts only the times that can
  // be its latest (localTimeOf).
  static constexpr std::int64_t untimed = INT64_MIN;
  virtual bool statEntryTimed(Directory& directory, const Entry& entry, EntryStatus& status,
                              std::int64_t& seconds) {
    seconds = untimed;
    return statEntry(directory, entry, status);
  }
  // The local DOS time of seconds as statEntryTimed gave them.
  virtual DosDateTime localTimeOf(std::int64_t /*seconds*/) { return DosDateTime(); }
  // Opens the subdirectory entry of parent when a search may enter it (a directory of this
  // volume, not a link, a mount point or another volume) and gives its modification time;
  // nullptr otherwise.
  virtual std::unique_ptr<Directory> enterDirectory(Directory& parent, const Entry& entry,
                                                    DosDateTime& modified) = 0;
  // Why a subdirectory was not entered.
  enum class Refusal : std::uint8_t {
    gone,         // it is not there (any more), or not a directory: the walk calls it vanished
    otherVolume,  // another file system is mounted on it: listed, never entered
    denied,       // it is there but cannot be opened; reason says why
    noHandles,    // the process has no handle left for it: it may open once others close
  };
  struct EnterFailure {
    Refusal refusal = Refusal::gone;
    std::string reason;  // as the machine says it, for denied and noHandles
  };
  // enterDirectory, telling why when it gives nullptr. By default every refusal is gone.
  virtual std::unique_ptr<Directory> openSubdirectory(Directory& parent, const Entry& entry,
                                                      DosDateTime& modified,
                                                      EnterFailure& failure) {
    failure = EnterFailure();
    return enterDirectory(parent, entry, modified);
  }
  // Gives back the machine's handle on a directory that a helper has read whole and summed and
  // that no other thread will use: the machine keeps what finds it again, and the next call on
  // it (a second search, a subdirectory opened from it) opens it again first. By default the
  // handle is kept. True when it was given back.
  virtual bool releaseHandle(Directory& /*directory*/) { return false; }
  // Why the last listDirectory of directory that failed could not read it, as the machine
  // says it ("Permission denied"); empty when it does not say.
  virtual std::string lastListFailure(Directory&) { return std::string(); }
  // The modification time of the root, asked for the first time a ".." entry shows it.
  virtual DosDateTime rootModified() = 0;

  Directory& rootDirectory() { return *levels_.front().directory; }

  // Called on the walk's thread just before the first helper starts, with the helpers' limits:
  // what the machine makes ready for them here (read by them without a lock) it must not
  // change while they run. By default nothing.
  virtual void helpersStarting(const ReadAheadLimits& /*limits*/) {}

  // Called on the walk's thread when a request's path is resolved from the root rather than
  // on from the directories of the request before: as a walk starts an area, and when a
  // request leaves the path before altogether, never while a walk goes from a directory to
  // its subdirectories. What the machine looks at once per area, not per directory, it looks
  // at here. By default nothing.
  virtual void resolvingFromRoot() {}

  // The host path of the directory at machinePath (machine names from the root joined by "/",
  // "" for the root), or empty when the machine has no such paths. By default empty.
  virtual std::string hostPathOf(const std::string& /*machinePath*/) { return std::string(); }

  // The DOS name of the entry called name (the machine's name) in the directory that
  // dosPathThrough reached last, or nothing when it has no such entry.
  std::optional<std::string> dosNameInLast(const std::string& name);

  // The DOS path ("\" for the root, "\SRC\MYDOCU~1" below it) of the directory reached from
  // the root through the machine names given, or nothing when one of them is no directory of
  // this drive. The names stay pinned: a directory on the way that cannot be listed (and so
  // searches as empty) still leads on to the next of them.
  std::optional<std::string> dosPathThrough(const std::vector<std::string>& names);

 private:
  // One directory of the current path.
  class ReadAhead;
  struct AheadJob;
  struct ChunkedTable;
  using AheadJobs = std::vector<std::shared_ptr<AheadJob>>;

  struct Level {
    char dosName[nameSlotSize] = {};  // the component as requested, upper case; "" for the root
    std::size_t dosNameLength = 0;
    std::string path;  // machine names from the root, joined by "/"; kept only on pinned ways
    // Where its machine name lies in machinePath_ (begin, end): kept when it is entered, so
    // that telling the machine names of the current path looks nothing up.
    std::size_t nameBegin = 0;
    std::size_t nameEnd = 0;
    std::size_t requestEnd = 0;  // where its component ends in resolvedPath_; 0 for the root
    bool pinned = false;         // path leads on along a pinned way
    std::shared_ptr<Directory> directory;  // shared with the helpers that open its children
    DosDateTime modified;
    bool modifiedKnown = false;
    bool listed = false;
    bool readable = false;    // the last read succeeded
    NameTable names;          // sorted by machine name
    bool prefetched = false;  // names hold a read-ahead listing that no search has used yet
    bool aheadTable = false;  // names came from a helper, which frees them too
    // The read-ahead of its subdirectories, in the order the walk enters them.
    bool aheadScheduled = false;
    AheadJobs ahead;
    std::size_t aheadNext = 0;  // the first of them the walk has not passed yet
    // The summary a helper made of the table it read, for the selection of that generation;
    // good for the first use of the table only.
    std::unique_ptr<DirectorySummary> summary;
    std::uint64_t summaryFor = 0;
    // The job that brought a table a helper read, which holds what the level kept of its own
    // table meanwhile: the level gets that back as it is left, and the job goes back to the
    // helpers with the rest, in one hand-over.
    std::shared_ptr<AheadJob> job;

    // Makes a level left ready for the next directory entered at its depth: its table and
    // its list of subdirectories keep their memory.
    void leave();
  };

  // The levels of the current path, the root first. A level left keeps its object, and with
  // it the memory of its table, for the next directory entered at its depth: walking a tree
  // allocates nothing per directory once each depth has been reached.
  class LevelStack {
   public:
    std::size_t size() const { return used_; }
    Level& operator[](std::size_t index) { return levels_[index]; }
    const Level& operator[](std::size_t index) const { return levels_[index]; }
    Level& front() { return levels_.front(); }
    Level& back() { return levels_[used_ - 1]; }
    const Level& back() const { return levels_[used_ - 1]; }
    Level* begin() { return levels_.data(); }
    Level* end() { return levels_.data() + used_; }
    // A level past the last, as leave left it. Levels may move: references to them are taken
    // again afterwards.
    Level& push() {
      if (used_ == levels_.size()) levels_.emplace_back();
      return levels_[used_++];
    }
    void pop() { levels_[--used_].leave(); }

   private:
    std::vector<Level> levels_;  // the first used_ make the path; the rest wait, left
    std::size_t used_ = 0;
  };

  // The search being handed out: entries are taken from its level one at a time.
  struct Search {
    std::uint32_t handle = 0;  // 0: no search open
    std::size_t level = 0;
    std::size_t next = 0;     // the next place in the level's name order
    int dotsLeft = 0;         // "." and ".." still to come: 2, 1 or 0
    bool dotMatches[2] = {};  // whether "." and ".." match the pattern
    DosDateTime dotTimes[2];  // of "." and ".."
    bool everyName = false;   // the pattern matches every name ("*.*")
    bool exactName = false;   // the pattern has no wildcards: machine names reach entries too
    std::uint8_t mask = 0;
    char pattern[pathBufferSize] = {};
    char upperPattern[pathBufferSize] = {};
  };

  void dropLevelsFrom(std::size_t count);
  // What the helpers read or were to read, forgotten with them.
  void forgetReadAhead();
  // The read-ahead table of the subdirectory dosName of parent, when a helper has read it;
  // the subdirectories passed on the way are forgotten.
  std::shared_ptr<AheadJob> takeAhead(Level& parent, std::string_view dosName);
  // Reads the level's directory and gives its entries DOS names.
  void list(Level& level);
  // The index in level of the entry that the DOS component names (its DOS name, or its
  // machine name typed in full in any case), or npos. A level that keeps only its
  // subdirectories is read again whole when the component is none of them.
  std::size_t lookUp(Level& level, std::string_view component);
  // The index in level of the subdirectory the walk enters next in turn (the first of its
  // read-ahead not passed yet), when component is its DOS name; npos otherwise, lookUp then
  // telling.
  std::size_t nextAheadPosition(const Level& level, std::string_view component) const;
  // Enters entry index of the last level as a new level; false when it may not be entered,
  // with the reason in refused_.
  bool push(std::size_t index, std::string_view dosName);
  // Opens a subdirectory for the walk; when the process has no handle left, once more after
  // the helpers have given back the handles they hold.
  std::unique_ptr<Directory> openForWalk(Directory& parent, const Entry& entry,
                                         DosDateTime& modified);
  // The level for the directory whose path from the root has these components, or nullptr.
  Level* resolve(const std::string_view* components, std::size_t count);
  // Enters the directory that component names in the last level, as resolve does.
  bool enter(std::string_view component);
  // resolve for a path as a request gives it, with count set to its number of components
  // (more than components_ holds: too many). The part the path shares with the last one
  // resolved, up to a component's end, keeps its levels without being split or compared level
  // by level again: only the components after it are split and entered.
  Level* resolvePath(const char* path, std::size_t& count);
  DosDateTime modifiedOf(Level& level);
  // The next entry of the open search into entry: true, or false at its end.
  bool produce(FoundEntry& entry);
  // Collects the rest of the open search, before its level goes.
  void detachSearch();
  int findNext(FoundEntry& entry, bool first);
  // Finds the directory of a search with mask and lists it; 0 with its level and its number
  // of components from the root, or the DOS error findFirst answers (failure_ set for it).
  int searchLevel(const char* directory, std::uint8_t mask, Level*& level, std::size_t& count);
  // Sums the table of a directory listed whole into summary as a search of "*.*" with the
  // selection's mask would (dots: it has "." and ".."); an entry whose status is not known is
  // asked for it. Called by the walk and by the helpers, each on a table of its own.
  void summariseTable(NameTable& names, Directory& directory, bool dots,
                      const FileSelection& selection, DirectorySummary& summary);
  // The same for positions [from, to), without the dots. With shared, the statuses asked for
  // are set as in a table being read (setReadStatus), so that several threads may sum
  // distinct ranges of one table at once.
  void summariseRange(NameTable& names, Directory& directory, std::size_t from, std::size_t to,
                      const FileSelection& selection, DirectorySummary& summary, bool shared);
  Entry machineEntry(const NameTable& names, std::size_t index, const EntryStatus* status) const;

  // What one thread keeps for reading directories summed, so that the next one allocates
  // nothing once they have grown.
  struct SummedRoom {
    NameTable part;  // the part of the listing being read
    // The subdirectories with their statuses, then the other names that decide their DOS
    // names; at the end the subdirectories alone.
    NameTable kept;
    std::size_t directories = 0;  // of the names kept, the subdirectories: the first ones
    // The alias bases their aliases can meet (see readSummed): extension and base as numbers.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> groups;
    std::size_t cut = 6;                           // the characters of a base the groups compare
    std::vector<std::uint32_t> extensions;         // of those bases (extensionKey)
    std::vector<std::string_view> directoryNames;  // sorted, for the second pass
    // The extension of each file of the part, as sumListed leaves it for keepDeciders.
    std::vector<std::uint32_t> extensionKeys;
  };
  enum class SummedRead {
    done,        // summary and room.kept hold the directory
    unreadable,  // it could not be listed
    notSummed,   // read it whole instead (too many names, or none could be told)
    dropped,     // the read-ahead no longer wants it
  };
  // Reads a directory summed for the selection (whose exclusions see extensions only), part
  // by part: each file is stat'ed and summed as it is listed and then forgotten, with no DOS
  // name of its own; only the subdirectories are kept, named as a listing of every name
  // would name them. With chunks, large parts are stat'ed with the helpers (job: the
  // directory they read ahead, nullptr for the walk's own).
  SummedRead readSummed(Directory& directory, const FileSelection& selection, SummedRoom& room,
                        ShortNamer& namer, NameTable::SortKeys& keys, ReadAhead* chunks,
                        AheadJob* job, DirectorySummary& summary);
  // Stats and sums positions [from, to) of a part of a listing that begins at listing slot
  // first: every file into summary, every status into the part. With extensionKeys, each
  // position's entry there gets its file's alias extension as extensionKey gives it, or
  // noExtensionKey when it is no file that was counted or refused by its name.
  void sumListed(NameTable& part, Directory& directory, std::uint32_t first, std::size_t from,
                 std::size_t to, const FileSelection& selection, DirectorySummary& summary,
                 std::uint32_t* extensionKeys = nullptr);
  static constexpr std::uint32_t noExtensionKey = 0xFFFFFFFF;
  // Adds to room.kept the names of the part that may decide the subdirectories' DOS names:
  // listed is how many entries the whole listing had; with skipDirectories the names already
  // kept are left out by name, else by the statuses the part holds. With extensionKeys (as
  // sumListed left them for the part) a file's extension is not worked out again.
  void keepDeciders(SummedRoom& room, const NameTable& part, std::uint32_t first,
                    bool skipDirectories, const std::uint32_t* extensionKeys = nullptr);

  LevelStack levels_;
  // The machine names of the levels entered last, from the root, joined by "/": each level's
  // name ends where the next one's begins (one "/" between), so the current path is always a
  // prefix. Entering a level cuts it at its parent's end and adds its name.
  std::string machinePath_;
  // The path (as given, without the separators that end it) that the levels were last resolved
  // from, and how many levels it has; 0 once levels were entered or dropped otherwise.
  std::string resolvedPath_;
  std::size_t resolvedLevels_ = 0;
  // The components of the path of the request being served, room made once.
  std::vector<std::string_view> components_;
  // For a directory on a pinned way: the machine name of its next step.
  std::map<std::string, std::string> pinnedNames_;
  std::size_t directoryReads_ = 0;
  Search search_;
  // The rest of a search whose level was dropped, handed out under its handle.
  std::vector<FoundEntry> detached_;
  std::size_t detachedNext_ = 0;
  std::uint32_t detachedHandle_ = 0;
  std::uint32_t lastHandle_ = 0;
  ShortNamer namer_;
  NameTable::SortKeys sortKeys_;  // the walk's room for sorting a table
  SummedRoom summedRoom_;         // the walk's room for summed reads
  std::string failure_;           // the reason of the last search that could not read its directory
  EnterFailure refused_;          // why the last push that failed could not enter its directory
  // The search mask of the last search of subdirectories: the read-ahead follows only those
  // the walk enters (hidden and system ones only when it asks for them).
  std::uint8_t followMask_ = attrDirectory | attrReadOnly | attrSystem;
  // The selection of the last summary the walk asked for, and its generation (0: none yet),
  // told to the helpers so that they sum what they read for it.
  std::shared_ptr<const FileSelection> selection_;
  std::uint64_t selectionGeneration_ = 0;
  std::unique_ptr<ReadAhead> readAhead_;
  std::unique_ptr<ReadAhead> abandoned_;  // stopped, with helpers left in a machine call
  std::size_t readAheadUsed_ = 0;
  std::size_t summariesAhead_ = 0;
};

}  // namespace kestan
