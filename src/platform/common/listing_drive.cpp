#include "platform/common/listing_drive.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/dos_errors.h"
#include "platform/dos_path.h"
#include "platform/dos_wildcard.h"
#include "platform/walk_order.h"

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
using Components = std::vector<std::string_view>;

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

// An entry as a search returns it: its status and its DOS name.
void putFound(FoundEntry& entry, const EntryStatus& status, std::string_view dosName) {
  entry.attributes = status.attributes;
  entry.executable = (status.attributes & attrDirectory) != 0 ? std::int8_t{-1} : status.executable;
  entry.size = status.size;
  entry.date = status.modified.date;
  entry.time = status.modified.time;
  putName(entry, dosName);
}

bool walksBefore(std::string_view a, std::string_view b) {
  return walkOrder(a, b) < 0;
}

}  // namespace

// One directory to read ahead: a subdirectory of a directory read before, and once read, what
// the walk takes instead of reading it. Its state and its place in the queue are guarded by
// the read-ahead's lock; what a helper fills in is written while the job is running (no one
// else touches it then) and read by the walk only after it has seen the job done under the
// lock.
struct ListingDrive::AheadJob {
  // queued -> running -> done by a helper, done -> taken by the walk, any state but taken ->
  // dropped by either; every step under the lock.
  enum class State { queued, running, done, taken, dropped };
  State state = State::queued;
  // What it is: an entry of its parent, with the status its parent's listing gave.
  std::shared_ptr<Directory> parent;  // held until a helper starts on it
  std::string name;
  std::uint32_t slot = 0;
  // Its place in the table it was made from: where the walk looks for it first, checking the
  // DOS name there (the table may have been read again or cut down since).
  std::uint32_t position = 0;
  EntryStatus status;
  char dosName[nameSlotSize] = {};
  std::size_t dosNameLength = 0;
  // What a helper found: the open directory, its time, its table with every status (no table
  // when it could not be read), and its own subdirectories to read in turn.
  std::shared_ptr<Directory> directory;
  DosDateTime modified;
  std::unique_ptr<NameTable> names;
  AheadJobs children;
  // Its summary for the selection of generation summaryFor, when the walk had asked for one
  // with a selection before the helper read it (the table then keeps its subdirectories only).
  std::unique_ptr<DirectorySummary> summary;
  std::uint64_t summaryFor = 0;
  std::size_t bytes = 0;  // the memory its table takes
  // Its place: among the directories not read yet or being read, in walk order (inOrder), or
  // among those read and not yet taken (inReady, which count in the window).
  std::list<std::shared_ptr<AheadJob>>::iterator place;
  bool inOrder = false;
  bool inReady = false;
  bool counted = false;
  bool urgent = false;  // queued by the walk itself, from a directory it read
  // Taken by the walk with a sibling before it; set and read by the walk alone.
  bool takenEarly = false;
  // The job whose directory it is opened from, and, of a job done, how many of its own
  // subdirectories no helper has opened yet (lock): once none is left, a directory summed
  // gives its handle back.
  std::weak_ptr<AheadJob> from;
  std::size_t unopened = 0;
  bool handleReleased = false;  // its directory's handle was given back (lock)
  bool releasing = false;       // a helper is giving it back: the walk waits to take it (lock)
  // While its table is stat'ed in chunks by whoever comes (guarded by the lock).
  ChunkedTable* chunks = nullptr;

  std::string_view dos() const { return {dosName, dosNameLength}; }
  bool usable() const { return directory != nullptr && names != nullptr; }
  bool summed() const { return summary != nullptr; }
};

// A large directory's table, stat'ed (and, with a selection, summed) in chunks of its entries
// by whoever has nothing better to do: the thread that listed it, idle helpers, the walk
// waiting for it. It lives with its owner (the thread that listed it), which waits until every
// chunk it handed out is given back. Its counters are guarded by the read-ahead's lock; the
// table's entries of a chunk, and the chunk's part of the sums, belong to the thread that
// claimed the chunk until it gives it back.
struct ListingDrive::ChunkedTable {
  NameTable* names = nullptr;
  Directory* directory = nullptr;
  const FileSelection* selection = nullptr;  // each chunk is summed for it; nullptr: stat only
  // The job whose table it is, whose drop ends the claims; nullptr for the walk's own table,
  // of which every chunk is done.
  const AheadJob* job = nullptr;
  // A part of a listing read summed (in listing order, beginning at listing slot first):
  // chunks are summed by sumListed.
  bool listed = false;
  std::uint32_t first = 0;
  std::uint32_t* extensionKeys = nullptr;  // of a part listed: as sumListed leaves them
  std::size_t chunk = 64;                  // entries per chunk
  std::size_t next = 0;                    // the first position no one has claimed (lock)
  std::size_t busy = 0;                    // chunks claimed and not given back yet (lock)
  bool failed = false;                     // a chunk could not be done whole (lock)
  std::vector<DirectorySummary> parts;     // the sums of each chunk, with a selection
};

// The helpers and the directories waiting for them. Everything they share is guarded by
// mutex_, the one lock; a helper reads a directory without it, on a job no one else touches
// until it is marked done. Helpers sleep on work_ until there is something to do: new jobs
// within reach, room for a batch once the window was full, handles given back, directories
// and tables to free. Nothing polls.
class ListingDrive::ReadAhead {
 public:
  ReadAhead(ListingDrive& drive, const ReadAheadLimits& limits)
      : drive_(drive),
        limits_(limits),
        retireBatch_(std::min<std::size_t>(32, limits.handles / 8 + 1)),
        takeBatch_(std::min<std::size_t>(16, limits.handles / 16)),
        budget_(limits.handles > retireBatch_ + takeBatch_
                    ? limits.handles - retireBatch_ - takeBatch_
                    : 1) {}
  ~ReadAhead() {
    askToStop();
    for (std::thread& thread : threads_) thread.join();
    // Helpers left behind by stopWithin are waited for too: they use this object to the end.
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [&] { return live_ == 0; });
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Asks the helpers to stop and waits at most wait for them to end. True when they all did
  // (they are then joined); false when some are still in a machine call: they are detached,
  // and this object and the drive must stay as they are for as long as the process lives.
  bool stopWithin(std::chrono::milliseconds wait) {
    askToStop();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ended_.wait_for(lock, wait, [&] { return live_ == 0; });
      if (live_ != 0) {
        for (std::thread& thread : threads_) thread.detach();
        threads_.clear();
        return false;
      }
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    return true;
  }

  // The helpers asked for, until they start; then those that could be started.
  unsigned helpers() const {
    return started_ ? static_cast<unsigned>(threads_.size()) : limits_.helpers;
  }

  // The search mask of the walk's searches for subdirectories, for the jobs read from now.
  void follow(std::uint8_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    mask_ = mask;
  }

  // The selection the walk sums directories for, and its generation, for the jobs read from now.
  void select(std::shared_ptr<const FileSelection> selection, std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    selection_ = std::move(selection);
    selectionGeneration_ = generation;
  }

  // The walk has no handle left: every directory read ahead and not yet entered is
  // forgotten, those left to close are closed, and the helpers hold fewer handles from now
  // on. Waits for the helpers reading (each may hold one) at most the stall limit.
  void shed() {
    Leftovers closing;
    closing.take(leaving_);
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t held = handlesHeld();
    closing.take(retired_);
    dropAllLocked();
    budget_ = std::max<std::size_t>(1, std::min(budget_, held / 2));
    pausedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    lock.unlock();
    closing = Leftovers();
    lock.lock();
    if (running_ != 0) {
      walkWaiting_ = true;
      done_.wait_for(lock, limits_.stall, [&] { return running_ == 0; });
      walkWaiting_ = false;
    }
  }

  // Queues jobs (in walk order) before every job queued so far: the subdirectories of the
  // directory the walk has just searched come before everything the helpers have left. The
  // helpers start with the first jobs, so a drive that is never walked has none.
  void queueFirst(const AheadJobs& jobs) {
    if (jobs.empty()) return;
    if (!started_) start();
    if (threads_.empty()) return;  // no helper could be started: the walk reads alone
    std::unique_lock<std::mutex> lock(mutex_);
    const auto at = order_.begin();
    for (const std::shared_ptr<AheadJob>& job : jobs) {
      job->place = order_.insert(at, job);
      job->inOrder = true;
      job->urgent = true;
    }
    // The first of them are within reach even when the window is full.
    wakeHelpers(jobs.size());
    release(lock);
  }

  // The job, read, for the walk to take; nullptr when the walk is to read it itself (not
  // started, not readable, or still being read after the stall limit). Either way the job is
  // the walk's alone afterwards.
  //
  // The job is jobs[index], the walk's next; the siblings right after it that are read by
  // then are taken with it, under the same lock, so that entering them costs the walk no
  // lock. The walk holds at most a batch of those at a time, whose handles the helpers'
  // budget leaves out.
  std::shared_ptr<AheadJob> take(AheadJobs& jobs, std::size_t index) {
    std::shared_ptr<AheadJob> job = std::move(jobs[index]);
    if (job->takenEarly) {
      --earlyHeld_;
      return job->usable() ? job : nullptr;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (job->state == AheadJob::State::running) {
      // The walk helps stat the directory while there are chunks left, and waits for the rest
      // at most the stall limit.
      ++stalls_;
      const auto deadline = std::chrono::steady_clock::now() + limits_.stall;
      while (job->state == AheadJob::State::running) {
        if (job->chunks != nullptr && chunkLeft(*job->chunks)) {
          statChunk(*job->chunks, lock);
          continue;
        }
        // Rather than wait, the walk reads the next directory no helper has started, as a
        // helper would: when there are few helpers it is one more.
        Blocked blocked = Blocked::nothing;
        if (std::shared_ptr<AheadJob> next = nextInReach(blocked)) {
          run(std::move(next), lock, drive_.namer_, drive_.sortKeys_, drive_.summedRoom_);
          if (std::chrono::steady_clock::now() >= deadline) break;
          continue;
        }
        walkWaiting_ = true;
        deliverLocked();
        const bool changed = done_.wait_until(lock, deadline, [&] {
          return job->state != AheadJob::State::running ||
                 (job->chunks != nullptr && chunkLeft(*job->chunks));
        });
        walkWaiting_ = false;
        if (!changed) break;
      }
    }
    if (job->releasing) {
      walkWaiting_ = true;
      done_.wait(lock, [&] { return !job->releasing; });
      walkWaiting_ = false;
    }
    if (job->state == AheadJob::State::done && job->usable()) {
      leaveWindow(*job);
      job->state = AheadJob::State::taken;
    } else {
      dropLocked(*job);
      job = nullptr;
    }
    for (std::size_t i = index + 1; i < jobs.size() && earlyHeld_ < takeBatch_; ++i) {
      AheadJob& next = *jobs[i];
      if (next.state != AheadJob::State::done || !next.usable() || next.releasing) break;
      leaveWindow(next);
      next.state = AheadJob::State::taken;
      next.takenEarly = true;
      ++earlyHeld_;
    }
    wakeForRoom();
    release(lock);
    return job;
  }

  // Forgets jobs[from, to) and all they lead to.
  void drop(AheadJobs& jobs, std::size_t from, std::size_t to) {
    if (from >= to) return;
    std::unique_lock<std::mutex> lock(mutex_);
    for (std::size_t i = from; i < to; ++i) {
      if (jobs[i] == nullptr) continue;
      if (jobs[i]->takenEarly) {
        jobs[i]->takenEarly = false;
        --earlyHeld_;
      }
      dropLocked(*jobs[i]);
    }
    wakeForRoom();
    release(lock);
  }

  // Hands what the walk has left of a directory (its handle, the table a helper read, the job
  // that brought it) to the helpers to close and free, a batch at a time: one lock and no
  // wake-up, so that the walk spends nothing per directory on freeing what they
  // allocated. The walk keeps at most a batch of handles unhanded, which the helpers' budget
  // leaves out; when the helpers are far behind with the batches before, or the batch would
  // take the handles they hold beyond it, the walk closes and frees the batch itself.
  void retire(std::shared_ptr<Directory> directory, NameTable* table, std::shared_ptr<AheadJob> job,
              std::unique_ptr<DirectorySummary> summary = nullptr) {
    if (directory == nullptr && table == nullptr && job == nullptr && summary == nullptr) return;
    if (directory != nullptr) leaving_.directories.push_back(std::move(directory));
    if (table != nullptr) leaving_.tables.push_back(std::move(*table));
    if (job != nullptr) leaving_.jobs.push_back(std::move(job));
    if (summary != nullptr) leaving_.summaries.push_back(std::move(summary));
    if (leaving_.directories.size() < retireBatch_ &&
        leaving_.tables.size() + leaving_.jobs.size() + leaving_.summaries.size() < freeBatch) {
      return;
    }
    Leftovers closing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Helpers behind with the batches before, or no handle to spare in their budget: the
      // walk closes this batch itself.
      if (retired_.directories.size() >= 4 * retireBatch_ ||
          handlesHeld() + leaving_.directories.size() > budget_) {
        closing.directories.swap(leaving_.directories);
      }
      if (retired_.tables.size() + retired_.jobs.size() + retired_.summaries.size() >=
          4 * freeBatch) {
        closing.tables.swap(leaving_.tables);
        closing.jobs.swap(leaving_.jobs);
        closing.summaries.swap(leaving_.summaries);
      }
      retired_.take(leaving_);
      // No helper is woken for it: each frees what waits whenever it comes for work, and
      // those asleep are woken by the walk's next room in the window. A wake-up per batch
      // would cost the walk more than the freeing it saves.
    }
    closing = Leftovers();  // outside the lock
    // Room for the next batch at once, rather than growing one entry at a time.
    leaving_.directories.reserve(retireBatch_);
    leaving_.tables.reserve(freeBatch);
    leaving_.jobs.reserve(freeBatch);
    leaving_.summaries.reserve(freeBatch);
  }

  // For tests: waits until the helpers have read every directory they may read now (none being
  // read, none in reach, no chunk left), so that what the window holds can be looked at.
  void settle() {
    if (threads_.empty()) return;  // no helper: nothing is read ahead
    std::unique_lock<std::mutex> lock(mutex_);
    walkWaiting_ = true;
    done_.wait(lock, [&] {
      Blocked blocked = Blocked::nothing;
      return stop_ || (running_ == 0 && chunked_.empty() && nextInReach(blocked) == nullptr &&
                       blocked != Blocked::paused);
    });
    walkWaiting_ = false;
  }

  // For tests and measurement: how many times the walk waited for a directory being read.
  std::size_t stalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stalls_;
  }

  // The subdirectories of a table that the walk enters, searching with mask, as jobs in walk
  // order: not hidden or system ones unless the mask asks for them.
  static AheadJobs jobsOf(const ListingDrive& drive, const NameTable& names,
                          const std::shared_ptr<Directory>& parent, std::uint8_t mask) {
    std::vector<std::uint32_t> positions;
    for (std::size_t position = 0; position < names.size(); ++position) {
      if (!names.statusKnown(position) || names.dosName(position).empty()) continue;
      const EntryStatus status = names.status(position);
      if ((status.attributes & attrDirectory) == 0 || status.otherVolume) continue;
      if ((status.attributes & attrHidden) != 0 && (mask & attrHidden) == 0) continue;
      if ((status.attributes & attrSystem) != 0 && (mask & attrSystem) == 0) continue;
      positions.push_back(static_cast<std::uint32_t>(position));
    }
    std::sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) {
      return walksBefore(names.dosName(a), names.dosName(b));
    });
    AheadJobs jobs;
    jobs.reserve(positions.size());
    for (std::uint32_t position : positions) {
      auto job = std::make_shared<AheadJob>();
      const Entry entry = drive.machineEntry(names, position, nullptr);
      job->parent = parent;
      job->name.assign(entry.name, entry.nameLength);
      job->slot = entry.slot;
      job->position = position;
      job->status = names.status(position);
      const std::string_view dos = names.dosName(position);
      job->dosNameLength = std::min(dos.size(), nameSlotSize - 1);
      std::memcpy(job->dosName, dos.data(), job->dosNameLength);
      jobs.push_back(std::move(job));
    }
    return jobs;
  }

 private:
  // What the walk is done with, to be closed and freed.
  struct Leftovers {
    std::vector<std::shared_ptr<Directory>> directories;
    std::vector<NameTable> tables;
    AheadJobs jobs;
    std::vector<std::unique_ptr<DirectorySummary>> summaries;
    // The places jobs had in the queues: spliced here under the lock, freed outside it.
    std::list<std::shared_ptr<AheadJob>> places;

    bool empty() const {
      return directories.empty() && tables.empty() && jobs.empty() && summaries.empty() &&
             places.empty();
    }
    // Worth a trip outside the lock to free: a batch the walk handed over, or places enough.
    bool due() const {
      return !directories.empty() || !tables.empty() || !jobs.empty() || !summaries.empty() ||
             places.size() >= 32;
    }
    void take(Leftovers& from) {
      auto moveAll = [](auto& to, auto& source) {
        if (to.empty()) {
          to.swap(source);
          return;
        }
        for (auto& item : source) to.push_back(std::move(item));
        source.clear();
      };
      moveAll(directories, from.directories);
      moveAll(tables, from.tables);
      moveAll(jobs, from.jobs);
      moveAll(summaries, from.summaries);
      places.splice(places.end(), from.places);
    }
  };

  struct Outcome {
    std::shared_ptr<Directory> directory;
    DosDateTime modified;
    std::unique_ptr<NameTable> names;
    AheadJobs children;
    // The children's places, made ready outside the lock and spliced into the queue.
    std::list<std::shared_ptr<AheadJob>> places;
    std::unique_ptr<DirectorySummary> summary;
    bool noHandles = false;  // the machine had no handle left to open the directory
    bool released = false;   // the directory's handle was given back
  };

  void start() {
    started_ = true;
    drive_.helpersStarting(limits_);
    try {
      threads_.reserve(limits_.helpers);
    } catch (...) {
      return;  // no memory even for that: the walk reads alone
    }
    for (unsigned i = 0; i < limits_.helpers; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++live_;
      }
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        // No thread (or no memory for one): fewer helpers than asked for, and the walk
        // reads what they do not.
        std::lock_guard<std::mutex> lock(mutex_);
        --live_;
        break;
      }
    }
  }

  void askToStop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      dropAllLocked();
    }
    work_.notify_all();
  }

  // Forgets every job not taken.
  void dropAllLocked() {
    while (!ready_.empty()) {
      const std::shared_ptr<AheadJob> first = ready_.front();
      dropLocked(*first);
    }
    while (!order_.empty()) {
      const std::shared_ptr<AheadJob> first = order_.front();
      dropLocked(*first);
    }
  }

  bool stopAsked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  // The handles the helpers hold: the directories read and not yet entered or dropped, one
  // for each directory being read, and those left to close. The batch the walk has not handed
  // over yet is kept out of their budget.
  std::size_t handlesHeld() const {
    return doneDirectories_ - releasedDone_ + running_ + retired_.directories.size() + closing_;
  }

  // Holds no more handles than are held now (at least one): the process had none left.
  void shrinkLocked() {
    const std::size_t held = doneDirectories_ - releasedDone_ + retired_.directories.size();
    budget_ = std::max<std::size_t>(1, std::min(budget_, held));
    pausedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  }

  // Wakes as many waiting helpers as there is new work for, once the lock is let go
  // (release): a helper woken while the lock is held only waits for it, and the wake-up made
  // inside the lock keeps every other thread out of it for its length.
  void wakeHelpers(std::size_t jobs) { wakesDue_ = std::min(idle_, wakesDue_ + jobs); }

  // Lets the lock go and wakes the helpers due.
  void release(std::unique_lock<std::mutex>& lock) {
    const std::size_t due = std::exchange(wakesDue_, 0);
    const bool everyone = due != 0 && due >= idle_;
    lock.unlock();
    notify(due, everyone);
  }

  // Wakes the helpers due now, the lock held: before this thread sleeps itself.
  void deliverLocked() {
    const std::size_t due = std::exchange(wakesDue_, 0);
    notify(due, due != 0 && due >= idle_);
  }

  void notify(std::size_t due, bool everyone) {
    if (everyone) {
      work_.notify_all();
      return;
    }
    for (std::size_t i = 0; i < due; ++i) work_.notify_one();
  }

  // Helpers that found the window full are woken once it has room for a batch: a directory
  // for each helper (an eighth of the window at least, half of it at most) and an eighth of
  // its memory. Only as many are woken as the batch has directories: a woken helper that
  // finds the window full again says so, and the others sleep on.
  void wakeForRoom() {
    if (!windowWaiters_ || idle_ == 0) return;
    const std::size_t batch = std::min(
        limits_.directories / 2, std::max<std::size_t>(limits_.helpers, limits_.directories / 8));
    if (doneDirectories_ + running_ + batch > limits_.directories ||
        doneBytes_ + limits_.bytes / 8 > limits_.bytes)
      return;
    windowWaiters_ = false;
    wakeHelpers(std::max<std::size_t>(1, batch / 32));
  }

  // The directories more helpers are woken for: while the window is less than half full (the
  // helpers are not far ahead of the walk), the room left below half of it; none beyond, where
  // the helpers at work keep it full by themselves and any more only wait on the lock.
  std::size_t windowRoom() const {
    const std::size_t used = doneDirectories_ + running_;
    if (2 * used >= limits_.directories || 2 * doneBytes_ > limits_.bytes) return 0;
    return limits_.directories / 2 - used;
  }

  bool windowOpen() const {
    return doneDirectories_ + running_ < limits_.directories && doneBytes_ < limits_.bytes;
  }

  // Takes the job out of the window and the queue. Its place goes with what a helper frees
  // (outside the lock, and not in the walk), and may hold the last reference to the job.
  void leaveWindow(AheadJob& job) {
    if (job.counted) {
      job.counted = false;
      --doneDirectories_;
      if (job.handleReleased) --releasedDone_;
      doneBytes_ -= job.bytes;
    }
    if (job.inOrder) {
      job.inOrder = false;
      retired_.places.splice(retired_.places.end(), order_, job.place);
    } else if (job.inReady) {
      job.inReady = false;
      retired_.places.splice(retired_.places.end(), ready_, job.place);
    }
  }

  void dropLocked(AheadJob& job) {
    const AheadJob::State state = job.state;
    if (state != AheadJob::State::taken) {  // a taken job is the walk's
      job.state = AheadJob::State::dropped;
      // A job being read is thrown away by its helper when it is done.
      if (state != AheadJob::State::running) {
        if (state == AheadJob::State::done) {
          for (const std::shared_ptr<AheadJob>& child : job.children) dropLocked(*child);
          if (job.directory != nullptr) handleFreed_ = true;
        }
        job.parent.reset();
        job.children.clear();
        job.names.reset();
        job.summary.reset();
        job.directory.reset();
      }
    }
    leaveWindow(job);
  }

  // Why no job is in reach.
  enum class Blocked { nothing, window, handles, paused };

  // The earliest directory not started among those the walk enters next, while the window
  // has room. Only the jobs being read come before it in the queue: those read have left it.
  // If none is found blocked says why.
  std::shared_ptr<AheadJob> nextInReach(Blocked& blocked) {
    blocked = Blocked::nothing;
    // A full window still lets a few of the walk's own next directories be read: those it
    // queued itself, which come before everything read, a batch of helpers' worth beyond it.
    const bool open = windowOpen();
    if (!open && doneDirectories_ + running_ >= limits_.directories + limits_.helpers) {
      blocked = Blocked::window;
      return nullptr;
    }
    std::size_t index = 0;
    for (const std::shared_ptr<AheadJob>& job : order_) {
      if (!open && (index++ >= limits_.helpers || !job->urgent)) {
        blocked = Blocked::window;
        return nullptr;
      }
      if (job->state != AheadJob::State::queued) continue;
      // However near the walk, no helper opens a directory beyond the handles it may hold.
      if (handlesHeld() >= budget_) {
        blocked = Blocked::handles;
        return nullptr;
      }
      if (std::chrono::steady_clock::now() < pausedUntil_) {
        blocked = Blocked::paused;
        return nullptr;
      }
      return job;
    }
    return nullptr;
  }

  void work() {
    // Nothing here may be a thread_local object with a destructor: registering one takes
    // memory, and a thread that cannot get it ends the process.
    ShortNamer namer;
    NameTable::SortKeys keys;
    SummedRoom room;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (retired_.due()) {
        // What the walk has left, closed and freed here rather than in the walk.
        Leftovers closing;
        closing.take(retired_);
        const std::size_t closed = closing.directories.size();
        closing_ += closed;  // still held until closed
        release(lock);
        closing = Leftovers();
        lock.lock();
        closing_ -= closed;
        if (closed != 0) handleFreed_ = true;
        wakeForHandles();
        continue;
      }
      if (!chunked_.empty()) {
        // A large directory being stat'ed comes first: the walk is to enter it soon.
        statChunk(*chunked_.front(), lock);
        continue;
      }
      Blocked blocked = Blocked::nothing;
      std::shared_ptr<AheadJob> job = nextInReach(blocked);
      if (job == nullptr) {
        ++idle_;
        if (blocked == Blocked::paused) {
          deliverLocked();
          work_.wait_until(lock, pausedUntil_);
        } else {
          if (blocked == Blocked::window) windowWaiters_ = true;
          if (blocked == Blocked::handles) {
            handleWaiters_ = true;
            handleFreed_ = false;
          }
          deliverLocked();
          work_.wait(lock);
        }
        --idle_;
        continue;
      }
      run(std::move(job), lock, namer, keys, room);
    }
    --live_;
    ended_.notify_all();
  }

  // Reads a queued job (claimed under the lock, which is held on entry and on return) and
  // hands it on: done for the walk, dropped, or queued again when no handle was left.
  void run(std::shared_ptr<AheadJob> job, std::unique_lock<std::mutex>& lock, ShortNamer& namer,
           NameTable::SortKeys& keys, SummedRoom& room) {
    job->state = AheadJob::State::running;
    ++running_;
    std::shared_ptr<Directory> parent = std::move(job->parent);
    const std::uint8_t mask = mask_;
    const std::shared_ptr<const FileSelection> selection = selection_;
    const std::uint64_t generation = selectionGeneration_;
    release(lock);

    Outcome outcome;
    try {
      read(*job, *parent, mask, selection.get(), namer, keys, room, outcome);
    } catch (...) {
      outcome = Outcome();  // the walk reads it itself
    }

    // A job waiting for a handle keeps its parent; any other lets it go here, outside the
    // lock (it may be the last hold on a directory the walk has dropped).
    if (!outcome.noHandles) parent.reset();

    // The job counts as running, and its handle as held, until it is closed or counted as
    // done.
    lock.lock();
    std::shared_ptr<AheadJob> from = outcome.noHandles ? nullptr : job->from.lock();
    if (job->state == AheadJob::State::dropped) {
      release(lock);
      outcome = Outcome();  // closed and freed outside the lock
      parent.reset();
      job.reset();
      lock.lock();
      --running_;
      handleFreed_ = true;
      if (walkWaiting_) done_.notify_all();
      wakeForHandles();
      if (from != nullptr) opened(std::move(from), lock);
      return;
    }
    if (outcome.noHandles) {
      // No handle left in the process: the job waits in its place for a helper, which
      // tries again once the read-ahead holds fewer or the walk has moved on; until then
      // it is the walk's to read if it comes to it first.
      job->parent = std::move(parent);
      job->state = AheadJob::State::queued;
      --running_;
      shrinkLocked();
      if (walkWaiting_) done_.notify_all();
      return;
    }
    --running_;
    job->directory = std::move(outcome.directory);
    job->modified = outcome.modified;
    job->names = std::move(outcome.names);
    job->summary = std::move(outcome.summary);
    job->summaryFor = job->summary != nullptr ? generation : 0;
    job->bytes = sizeof(AheadJob) + (job->names != nullptr ? job->names->memoryHeld() : 0);
    // A summary's list of subdirectories counts in the window with the table.
    if (job->summary != nullptr) {
      job->bytes += sizeof(DirectorySummary) + job->summary->subdirectories.capacity() *
                                                   sizeof(job->summary->subdirectories[0]);
    }
    job->counted = true;
    ++doneDirectories_;
    doneBytes_ += job->bytes;
    job->handleReleased = outcome.released;
    if (outcome.released) ++releasedDone_;
    job->unopened = outcome.children.size();
    for (const std::shared_ptr<AheadJob>& child : outcome.children) child->from = job;
    // Its subdirectories come right after it: nothing of its own is queued yet.
    for (auto at = outcome.places.begin(); at != outcome.places.end(); ++at) {
      (*at)->place = at;
      (*at)->inOrder = true;
    }
    order_.splice(std::next(job->place), outcome.places);
    // The job itself moves to those read, for the walk to take.
    ready_.splice(ready_.end(), order_, job->place);
    job->inOrder = false;
    job->inReady = true;
    const std::size_t queued = outcome.children.size();
    job->children = std::move(outcome.children);
    job->state = AheadJob::State::done;
    if (walkWaiting_) done_.notify_all();
    // A helper goes on by itself: others only for what it cannot do at once, and only for
    // what the window has room for (one woken to find it full is woken for nothing).
    if (windowOpen() && queued > 1) wakeHelpers(std::min(queued - 1, windowRoom()));
    if (from != nullptr) opened(std::move(from), lock);
  }

  // A subdirectory of parent has been opened (or given up) by a helper, the lock held on entry
  // and on return. Once the last is, the parent's directory, summed and waiting for the walk,
  // needs its handle no more: it is given back outside the lock, and the walk, should it come
  // for the directory meanwhile, waits until it is.
  void opened(std::shared_ptr<AheadJob> parent, std::unique_lock<std::mutex>& lock) {
    if (parent->unopened == 0 || --parent->unopened != 0) return;
    if (parent->state != AheadJob::State::done || !parent->summed() || !parent->usable() ||
        parent->handleReleased) {
      return;
    }
    parent->releasing = true;
    std::shared_ptr<Directory> directory = parent->directory;
    release(lock);
    const bool released = drive_.releaseHandle(*directory);
    lock.lock();
    parent->releasing = false;
    if (released && parent->counted) {
      parent->handleReleased = true;
      ++releasedDone_;
      handleFreed_ = true;
      wakeForHandles();
    }
    if (walkWaiting_) done_.notify_all();
    directory.reset();  // the job holds it too, unless dropped: then it closes here
  }

  static constexpr std::size_t chunkSize = 64;

 public:
  // A table of at least this many entries is stat'ed in chunks.
  static constexpr std::size_t chunkedFrom = 2 * chunkSize;

  // The walk's own read of a large directory (one no helper read: the first the walk searches,
  // or one it came to first), stat'ed and, with a selection, summed into summary in chunks, by
  // the walk and by the helpers that have nothing better to do. The table is to have room for
  // the statuses it keeps (roomForStatus) when it keeps sizes. False when no helper could be
  // started or a chunk could not be done whole: the walk then does the rest alone (entries
  // already stat'ed keep their statuses; summary is left as it was).
  bool chunkOwn(NameTable& names, Directory& directory, const FileSelection* selection, bool dots,
                DirectorySummary* summary) {
    if (!started_) start();
    if (threads_.empty()) return false;
    ChunkedTable table;
    table.names = &names;
    table.directory = &directory;
    table.selection = selection;
    table.chunk = chunkFor(names.size());
    if (selection != nullptr) table.parts.resize((names.size() + table.chunk - 1) / table.chunk);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      runChunks(table, lock);
      if (table.failed) return false;
    }
    if (summary != nullptr) mergeParts(table, dots, *summary);
    return true;
  }

  // A part of a listing read summed (readSummed), stat'ed and summed in chunks into summary
  // by this thread and the helpers that have nothing better to do; job is the directory a
  // helper reads ahead, nullptr for the walk's own. done; failed (a chunk could not be done
  // whole: the caller sums the part alone, summary left as it was); dropped (the job is no
  // longer wanted, or the helpers stop).
  enum class PartChunks { done, failed, dropped };
  PartChunks chunkPart(NameTable& part, Directory& directory, std::uint32_t first,
                       const FileSelection& selection, AheadJob* job, DirectorySummary& summary,
                       std::uint32_t* extensionKeys) {
    if (job == nullptr) {
      if (!started_) start();
      if (threads_.empty()) return PartChunks::failed;
    }
    ChunkedTable table;
    table.names = &part;
    table.directory = &directory;
    table.selection = &selection;
    table.job = job;
    table.listed = true;
    table.first = first;
    table.extensionKeys = extensionKeys;
    table.chunk = chunkFor(part.size());
    table.parts.resize((part.size() + table.chunk - 1) / table.chunk);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (job != nullptr) job->chunks = &table;
      runChunks(table, lock);
      if (job != nullptr) {
        job->chunks = nullptr;
        if (stop_ || job->state == AheadJob::State::dropped) return PartChunks::dropped;
      }
      if (table.failed) return PartChunks::failed;
    }
    mergeParts(table, false, summary);
    return PartChunks::done;
  }

 private:
  // Entries per chunk: at least 64, and at most about a thousand chunks for a table, so that
  // the parts of the sums stay small beside it.
  static std::size_t chunkFor(std::size_t entries) {
    return std::max<std::size_t>(chunkSize, (entries + 1023) / 1024);
  }

  // Hands the table's chunks out (the lock held on entry and on return), does them with the
  // others that come, and waits until every one claimed is given back.
  void runChunks(ChunkedTable& table, std::unique_lock<std::mutex>& lock) {
    chunked_.push_back(&table);
    const std::size_t chunks = (table.names->size() + table.chunk - 1) / table.chunk;
    wakeHelpers(chunks - 1);
    if (walkWaiting_) done_.notify_all();
    while (chunkLeft(table)) statChunk(table, lock);
    chunked_.erase(std::remove(chunked_.begin(), chunked_.end(), &table), chunked_.end());
    deliverLocked();
    chunks_.wait(lock, [&] { return table.busy == 0; });
  }

  // The sums of the chunks, in order, into summary: what one pass over the table would give.
  static void mergeParts(ChunkedTable& table, bool dots, DirectorySummary& summary) {
    if (dots) summary.entries += 2;
    for (DirectorySummary& part : table.parts) {
      summary.entries += part.entries;
      summary.named += part.named;
      SelectedSums& to = summary.sums;
      const SelectedSums& from = part.sums;
      addHeldAtMax(to.fileCount, from.fileCount);
      addHeldAtMax(to.totalBytes, from.totalBytes);
      addHeldAtMax(to.allocatedBytes, from.allocatedBytes);
      addHeldAtMax(to.hiddenCount, from.hiddenCount);
      addHeldAtMax(to.executableCount, from.executableCount);
      addHeldAtMax(to.readOnlyCount, from.readOnlyCount);
      addHeldAtMax(to.systemCount, from.systemCount);
      addHeldAtMax(to.bigCount, from.bigCount);
      addHeldAtMax(to.archiveCount, from.archiveCount);
      to.latestDate = std::max(to.latestDate, from.latestDate);
      if (summary.subdirectories.empty()) {
        summary.subdirectories.swap(part.subdirectories);
      } else {
        summary.subdirectories.insert(summary.subdirectories.end(), part.subdirectories.begin(),
                                      part.subdirectories.end());
      }
    }
  }

  // Stats positions [from, to) of a table being read. A stop is looked for now and then: a
  // large directory is not read to its end for nothing.
  void statRange(NameTable& names, Directory& directory, std::size_t from, std::size_t to) {
    for (std::size_t position = from; position < to; ++position) {
      if ((position & 255) == 255 && stopAsked()) return;
      if (names.dosName(position).empty()) continue;
      EntryStatus status;
      if (drive_.statEntry(directory, drive_.machineEntry(names, position, nullptr), status)) {
        names.setReadStatus(position, status);
      }
    }
  }

  // Whether a chunk of the table is left to claim. Of a job's table only while the job is
  // wanted; of the walk's own, every chunk.
  bool chunkLeft(const ChunkedTable& table) const {
    if (table.failed || table.next >= table.names->size()) return false;
    return table.job == nullptr || (!stop_ && table.job->state != AheadJob::State::dropped);
  }

  // Claims the next chunk of the table and does it without the lock (held on entry and on
  // return); the table leaves the list of those with chunks once all are claimed.
  void statChunk(ChunkedTable& table, std::unique_lock<std::mutex>& lock) {
    if (!chunkLeft(table)) {
      chunked_.erase(std::remove(chunked_.begin(), chunked_.end(), &table), chunked_.end());
      return;
    }
    NameTable& names = *table.names;
    Directory& directory = *table.directory;
    const std::size_t from = table.next;
    const std::size_t to = std::min(names.size(), from + table.chunk);
    table.next = to;
    ++table.busy;
    if (!chunkLeft(table)) {
      chunked_.erase(std::remove(chunked_.begin(), chunked_.end(), &table), chunked_.end());
    }
    release(lock);
    bool whole = true;
    try {
      if (table.listed) {
        drive_.sumListed(names, directory, table.first, from, to, *table.selection,
                         table.parts[from / table.chunk], table.extensionKeys);
      } else if (table.selection != nullptr) {
        drive_.summariseRange(names, directory, from, to, *table.selection,
                              table.parts[from / table.chunk], true);
      } else {
        for (std::size_t position = from; position < to; ++position) {
          if (names.dosName(position).empty()) continue;
          EntryStatus status;
          if (drive_.statEntry(directory, drive_.machineEntry(names, position, nullptr), status)) {
            names.setReadStatus(position, status);
          }
        }
      }
    } catch (...) {
      // Sums that miss entries are no sums: the owner does without them.
      whole = false;
    }
    lock.lock();
    if (!whole) table.failed = true;
    if (--table.busy == 0) chunks_.notify_all();
  }

  // Helpers that found no handle to spare are woken once one has been given back.
  void wakeForHandles() {
    if (!handleWaiters_ || !handleFreed_ || idle_ == 0) return;
    handleWaiters_ = false;
    work_.notify_all();
  }

  // What the walk would do on entering the directory and searching every name: open it as
  // its parent's entry, list it, name and sort the entries, and ask each named one its status.
  void read(AheadJob& job, Directory& parent, std::uint8_t mask, const FileSelection* selection,
            ShortNamer& namer, NameTable::SortKeys& keys, SummedRoom& room, Outcome& outcome) {
    Entry entry;
    entry.name = job.name.c_str();
    entry.nameLength = job.name.size();
    entry.slot = job.slot;
    entry.status = &job.status;
    EnterFailure failure;
    std::unique_ptr<Directory> opened =
        drive_.openSubdirectory(parent, entry, outcome.modified, failure);
    if (opened == nullptr) {
      outcome.noHandles = failure.refusal == Refusal::noHandles;
      return;
    }
    outcome.directory = std::move(opened);
    if (selection != nullptr && exclusionsSeeExtensionsOnly(*selection)) {
      // Summed as it is listed: the table that waits for the walk holds its subdirectories.
      auto summary = std::make_unique<DirectorySummary>();
      switch (drive_.readSummed(*outcome.directory, *selection, room, namer, keys, this, &job,
                                *summary)) {
        case SummedRead::done:
          if ((selection->mask & attrDirectory) != 0) summary->entries += 2;  // "." and ".."
          outcome.summary = std::move(summary);
          outcome.names = std::make_unique<NameTable>();
          outcome.names->swap(room.kept);
          outcome.children = jobsOf(drive_, *outcome.names, outcome.directory, mask);
          outcome.places.assign(outcome.children.begin(), outcome.children.end());
          releaseIfDone(outcome);
          return;
        case SummedRead::unreadable:
        case SummedRead::dropped:
          return;
        case SummedRead::notSummed:
          break;
      }
    }
    auto names = std::make_unique<NameTable>();
    if (!drive_.listDirectory(*outcome.directory, *names)) return;
    names->prepare(namer, keys);
    // Summed for a selection, the table keeps only its subdirectories afterwards, so no size is
    // kept; else the search the walk makes hands the sizes out.
    names->keepSizes(selection == nullptr);
    names->roomForStatus();
    const bool dots = selection != nullptr && (selection->mask & attrDirectory) != 0;
    if (selection != nullptr) outcome.summary = std::make_unique<DirectorySummary>();
    if (names->size() < chunkedFrom) {
      if (selection != nullptr) {
        drive_.summariseTable(*names, *outcome.directory, dots, *selection, *outcome.summary);
      } else {
        statRange(*names, *outcome.directory, 0, names->size());
      }
    } else {
      // A large directory: its entries are stat'ed (and summed) in chunks, by this helper and
      // by any other thread that has nothing better to do.
      ChunkedTable table;
      table.names = names.get();
      table.directory = outcome.directory.get();
      table.selection = selection;
      table.job = &job;
      table.chunk = chunkFor(names->size());
      if (selection != nullptr) {
        table.parts.resize((names->size() + table.chunk - 1) / table.chunk);
      }
      std::unique_lock<std::mutex> lock(mutex_);
      job.chunks = &table;
      runChunks(table, lock);
      job.chunks = nullptr;
      if (stop_ || job.state == AheadJob::State::dropped) {
        outcome.summary.reset();
        return;
      }
      if (table.failed) throw std::runtime_error("a chunk failed");
      lock.unlock();
      if (selection != nullptr) mergeParts(table, dots, *outcome.summary);
    }
    // The look-up the walk makes entering the subdirectories is made ready here too.
    names->prepareLookUp();
    outcome.children = jobsOf(drive_, *names, outcome.directory, mask);
    outcome.places.assign(outcome.children.begin(), outcome.children.end());
    // Summed: the files go, as they would once the walk had searched every name, and the
    // table is copied to the size of what it keeps while it waits for the walk.
    if (selection != nullptr) names->keepDirectories(true);
    outcome.names = std::move(names);
    if (selection != nullptr) releaseIfDone(outcome);
  }

  // A directory read whole and summed whose subdirectories no helper is to open from it needs
  // its handle only if the walk searches it again or enters a directory it did not read ahead:
  // the handle goes now, so that directories waiting for the walk hold none.
  void releaseIfDone(Outcome& outcome) {
    if (outcome.children.empty()) outcome.released = drive_.releaseHandle(*outcome.directory);
  }

  ListingDrive& drive_;
  const ReadAheadLimits limits_;
  // The directories the walk hands over at once; as many handles count as held by the walk.
  const std::size_t retireBatch_;
  // The siblings the walk takes with the directory it enters, at most; as many handles again.
  const std::size_t takeBatch_;
  static constexpr std::size_t freeBatch = 32;  // tables and jobs handed over at once
  std::mutex mutex_;                            // guards every field below up to threads_
  std::condition_variable work_;        // for the helpers: work within reach, room, handles, stop
  std::condition_variable done_;        // for the walk: a job done, or chunks of it to stat
  std::condition_variable chunks_;      // for a helper: the chunks of its directory stat'ed
  std::vector<ChunkedTable*> chunked_;  // tables with chunks left to claim, held by their owners
  std::list<std::shared_ptr<AheadJob>> order_;  // queued or being read, in walk order (mutex_)
  std::list<std::shared_ptr<AheadJob>> ready_;  // read and not yet taken (mutex_)
  Leftovers retired_;                           // to close and free (mutex_)
  std::size_t doneDirectories_ = 0;             // the window: jobs done, not taken (mutex_)
  std::size_t doneBytes_ = 0;                   // and the memory of their tables (mutex_)
  std::size_t releasedDone_ = 0;  // of the jobs done, those whose handle was given back (mutex_)
  std::size_t running_ = 0;       // jobs being read (mutex_)
  std::size_t closing_ = 0;       // directories from retired_ that a helper is closing (mutex_)
  std::size_t budget_;            // the handles the helpers may hold; only ever lowered (mutex_)
  std::chrono::steady_clock::time_point pausedUntil_;  // no helper opens before it (mutex_)
  unsigned live_ = 0;                                  // helpers started, not ended (mutex_)
  std::condition_variable ended_;                      // for stopWithin: a helper ended
  std::size_t idle_ = 0;                               // helpers waiting on work_ (mutex_)
  bool windowWaiters_ = false;                         // some wait for room in the window (mutex_)
  bool handleWaiters_ = false;  // some wait for a handle to be given back (mutex_)
  bool handleFreed_ = false;    // one was, since they began to wait (mutex_)
  bool walkWaiting_ = false;    // the walk waits for a job being read (mutex_)
  std::size_t wakesDue_ = 0;    // helpers to wake once the lock is let go (mutex_)
  bool stop_ = false;           // (mutex_)
  std::size_t stalls_ = 0;      // times the walk waited for a job being read (mutex_)
  // The search mask the jobs follow, as the walk last told it (mutex_).
  std::uint8_t mask_ = attrDirectory | attrReadOnly | attrSystem;
  // The selection jobs are summed for, and its generation; none until the walk asks (mutex_).
  std::shared_ptr<const FileSelection> selection_;
  std::uint64_t selectionGeneration_ = 0;
  // The walk's own, touched by its thread only: the helpers it started, whether it did, and
  // what it left and has not handed over yet.
  std::vector<std::thread> threads_;
  bool started_ = false;
  Leftovers leaving_;
  std::size_t earlyHeld_ = 0;  // directories taken early and not entered or passed yet
};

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

void ListingDrive::Level::leave() {
  dosName[0] = '\0';
  dosNameLength = 0;
  path.clear();
  nameBegin = 0;
  nameEnd = 0;
  requestEnd = 0;
  pinned = false;
  directory.reset();
  modified = DosDateTime();
  modifiedKnown = false;
  listed = false;
  readable = false;
  // A large directory's table is not kept for the next one at this depth: what the levels
  // keep stays small however deep the tree.
  constexpr std::size_t tableKept = 64 * 1024;
  if (names.memoryHeld() > tableKept) {
    NameTable().swap(names);
  } else {
    names.clear();
  }
  prefetched = false;
  aheadTable = false;
  aheadScheduled = false;
  ahead.clear();
  aheadNext = 0;
  summary.reset();
  summaryFor = 0;
  job.reset();
}

ListingDrive::ListingDrive(std::unique_ptr<Directory> root) : components_(maxComponents) {
  levels_.push().directory = std::move(root);
}

ListingDrive::~ListingDrive() {
  stopReadAhead();
}

void ListingDrive::startReadAhead(const ReadAheadLimits& limits) {
  stopReadAhead();
  if (limits.helpers == 0) return;
  readAhead_ = std::make_unique<ReadAhead>(*this, limits);
  if (readAhead_->helpers() == 0) readAhead_.reset();
}

void ListingDrive::stopReadAhead() {
  if (readAhead_ == nullptr) return;
  readAhead_.reset();
  forgetReadAhead();
}

bool ListingDrive::abandonReadAhead(std::chrono::milliseconds wait) {
  if (readAhead_ == nullptr) return true;
  const bool ended = readAhead_->stopWithin(wait);
  if (ended) {
    readAhead_.reset();
  } else {
    // Helpers still in a machine call use it when they return: it goes with the drive, which
    // a process that ends at once never frees.
    abandoned_ = std::move(readAhead_);
  }
  forgetReadAhead();
  return ended;
}

void ListingDrive::forgetReadAhead() {
  // What the helpers read or were to read is gone with them.
  for (Level& level : levels_) {
    level.ahead.clear();
    level.aheadNext = 0;
    level.aheadScheduled = false;
  }
}

void ListingDrive::settleReadAhead() {
  if (readAhead_ != nullptr) readAhead_->settle();
}

unsigned ListingDrive::readAheadHelpers() const {
  return readAhead_ != nullptr ? readAhead_->helpers() : 0;
}

std::shared_ptr<ListingDrive::AheadJob> ListingDrive::takeAhead(Level& parent,
                                                                std::string_view dosName) {
  if (readAhead_ == nullptr) return nullptr;
  if (!parent.aheadScheduled) {
    // A directory the walk read itself: once it is entered, its subdirectories are read
    // ahead from what its search learned of them.
    parent.aheadScheduled = true;
    parent.ahead = ReadAhead::jobsOf(*this, parent.names, parent.directory, followMask_);
    parent.aheadNext = 0;
    readAhead_->queueFirst(parent.ahead);
  }
  std::size_t found = parent.aheadNext;
  while (found < parent.ahead.size() && parent.ahead[found]->dos() != dosName) ++found;
  if (found == parent.ahead.size()) return nullptr;  // not one the walk enters in turn
  readAhead_->drop(parent.ahead, parent.aheadNext, found);
  for (std::size_t i = parent.aheadNext; i < found; ++i) parent.ahead[i].reset();
  parent.aheadNext = found + 1;
  return readAhead_->take(parent.ahead, found);
}

void ListingDrive::dropLevelsFrom(std::size_t count) {
  if (count >= levels_.size()) return;
  resolvedLevels_ = 0;
  if (search_.handle != 0 && search_.level >= count) detachSearch();
  // A level dropped keeps its table's memory for the next directory entered at its depth;
  // a table a helper read goes back to the helpers to free.
  while (levels_.size() > count) {
    Level& last = levels_.back();
    if (readAhead_ != nullptr) {
      readAhead_->drop(last.ahead, last.aheadNext, last.ahead.size());
      NameTable* table = nullptr;
      if (last.aheadTable) {
        // The helper's table goes back with its job; the level's own comes back to it.
        if (last.job != nullptr && last.job->names != nullptr) {
          last.names.swap(*last.job->names);
        } else {
          table = &last.names;
        }
      }
      readAhead_->retire(std::move(last.directory), table, std::move(last.job),
                         std::move(last.summary));
    }
    levels_.pop();
  }
}

void ListingDrive::list(Level& level) {
  level.listed = true;
  level.summary.reset();
  if (level.prefetched && !level.names.whole()) {
    // A table a helper summed keeps its subdirectories only: a search reads the directory.
    level.prefetched = false;
  }
  if (level.prefetched) {
    // Read ahead, and used by this search alone: the next one reads the directory again.
    level.prefetched = false;
    level.readable = true;
    ++readAheadUsed_;
    ++directoryReads_;
    return;
  }
  ++directoryReads_;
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
  level.names.prepare(namer_, sortKeys_);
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
  resolvedLevels_ = 0;
  const std::size_t parentIndex = levels_.size() - 1;
  EntryStatus known;
  const bool statusKnown = levels_.back().names.statusKnown(position);
  if (statusKnown) known = levels_.back().names.status(position);
  refused_ = EnterFailure();
  if (statusKnown && known.otherVolume) {
    refused_.refusal = Refusal::otherVolume;
    return false;
  }
  std::shared_ptr<AheadJob> job = takeAhead(levels_.back(), dosName);
  // The child takes the level last left at its depth, with the memory it kept.
  levels_.push();
  Level& parent = levels_[parentIndex];
  Level& child = levels_.back();
  if (job != nullptr) {
    child.directory = std::move(job->directory);
    child.modified = job->modified;
    // Swapped rather than moved: the job holds what the level kept until the level is left.
    child.names.swap(*job->names);
    child.prefetched = true;
    child.aheadTable = true;
    child.aheadScheduled = true;
    child.ahead.swap(job->children);
    child.summary = std::move(job->summary);
    child.summaryFor = job->summaryFor;
    child.job = std::move(job);
  } else {
    child.directory = openForWalk(
        *parent.directory, machineEntry(parent.names, position, statusKnown ? &known : nullptr),
        child.modified);
  }
  if (child.directory == nullptr) {
    levels_.pop();
    return false;
  }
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
  machinePath_.resize(parent.nameEnd);
  if (!machinePath_.empty()) machinePath_ += '/';
  child.nameBegin = machinePath_.size();
  machinePath_ += parent.names.name(position);
  child.nameEnd = machinePath_.size();
  return true;
}

std::unique_ptr<ListingDrive::Directory> ListingDrive::openForWalk(Directory& parent,
                                                                   const Entry& entry,
                                                                   DosDateTime& modified) {
  std::unique_ptr<Directory> opened = openSubdirectory(parent, entry, modified, refused_);
  if (opened == nullptr && refused_.refusal == Refusal::noHandles && readAhead_ != nullptr) {
    // The helpers' handles come first to go: the walk's path is what a walk cannot do
    // without. So do those of the directories the walk took early: it reads them itself.
    readAhead_->shed();
    for (Level& level : levels_) {
      for (std::size_t i = level.aheadNext; i < level.ahead.size(); ++i) {
        AheadJob* job = level.ahead[i].get();
        if (job != nullptr && job->takenEarly) {
          job->directory.reset();
          job->names.reset();
          job->summary.reset();
        }
      }
    }
    opened = openSubdirectory(parent, entry, modified, refused_);
  }
  return opened;
}

ListingDrive::Level* ListingDrive::resolve(const std::string_view* components, std::size_t count) {
  refused_ = EnterFailure();
  // Keep the directories of the current path that the request shares.
  std::size_t keep = 1;
  while (keep < levels_.size() && keep - 1 < count &&
         std::string_view(levels_[keep].dosName, levels_[keep].dosNameLength) ==
             components[keep - 1]) {
    ++keep;
  }
  dropLevelsFrom(keep);
  for (std::size_t i = keep - 1; i < count; ++i) {
    if (!enter(components[i])) return nullptr;
  }
  return &levels_.back();
}

std::size_t ListingDrive::nextAheadPosition(const Level& level, std::string_view component) const {
  if (level.aheadNext >= level.ahead.size()) return std::string_view::npos;
  // Set when the job was made and never changed, so read without the lock.
  const AheadJob* job = level.ahead[level.aheadNext].get();
  if (job == nullptr || job->dos() != component) return std::string_view::npos;
  const std::size_t position = job->position;
  if (position >= level.names.size() || level.names.dosName(position) != component) {
    return std::string_view::npos;
  }
  return position;
}

bool ListingDrive::enter(std::string_view component) {
  Level& parent = levels_.back();
  if (!parent.listed) list(parent);
  // The walk enters the subdirectories in turn: the next one is found where its job says.
  std::size_t position = nextAheadPosition(parent, component);
  if (position == std::string_view::npos) position = lookUp(parent, component);
  return position != std::string_view::npos && push(position, component);
}

ListingDrive::Level* ListingDrive::resolvePath(const char* path, std::size_t& count) {
  std::size_t length = std::strlen(path);
  while (length > 0 && isSeparator(path[length - 1])) --length;
  Components& components = components_;
  std::size_t keep = 0;  // levels kept from the path before; 0: resolved from the root
  std::size_t from = 0;  // where the components after them begin
  if (resolvedLevels_ == levels_.size()) {
    const std::size_t known = resolvedPath_.size();
    // A level stays when the path has its part of the path before, up to the end of its
    // component, and a component of the path ends there too. The deepest are tried first: a
    // child or a sibling of the directory before is found at once.
    keep = levels_.size();
    while (keep > 1) {
      const std::size_t end = levels_[keep - 1].requestEnd;
      if (end <= known && end <= length && (end == length || isSeparator(path[end])) &&
          std::memcmp(path, resolvedPath_.data(), end) == 0) {
        break;
      }
      --keep;
    }
    from = levels_[keep - 1].requestEnd;
    if (keep == 1 && levels_.size() > 1) {
      // Nothing shared in that form (a path spelt otherwise): the levels are compared one by
      // one instead.
      keep = 0;
    }
  }
  const std::size_t rest = splitComponents(path + from, components);
  count = (keep == 0 ? 0 : keep - 1) + rest;
  if (rest > components.size() || count > components.size()) {
    count = components.size() + 1;
    return nullptr;
  }
  Level* found = nullptr;
  if (keep == 0) {
    resolvingFromRoot();
    found = resolve(components.data(), rest);
  } else {
    refused_ = EnterFailure();
    dropLevelsFrom(keep);
    for (std::size_t i = 0; i < rest; ++i) {
      if (!enter(components[i])) return nullptr;
    }
    found = &levels_.back();
  }
  if (found == nullptr) return nullptr;
  // Where each level's component ends in the path, for the next request.
  for (std::size_t i = 0; i < rest; ++i) {
    levels_[levels_.size() - rest + i].requestEnd =
        static_cast<std::size_t>(components[i].data() + components[i].size() - path);
  }
  resolvedPath_.assign(path, length);
  resolvedLevels_ = levels_.size();
  return found;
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
    entry.executable = -1;
    entry.size = 0;
    entry.date = search.dotTimes[which].date;
    entry.time = search.dotTimes[which].time;
    putName(entry, which == 0 ? "." : "..");
    return true;
  }
  Level& level = levels_[search.level];
  NameTable& names = level.names;
  const std::size_t count = names.size();
  const std::uint8_t mask = search.mask;
  // The attributes that keep an entry out of this search.
  const std::uint8_t refused =
      static_cast<std::uint8_t>((attrHidden | attrSystem | attrDirectory) & ~mask);
  while (search.next < count) {
    const std::size_t position = search.next++;
    std::string_view dosName;
    bool known = false;
    EntryStatus status;
    if (!names.searchEntry(position, dosName, known, status)) continue;
    if (!search.everyName) {
      // A pattern without wildcards also reaches an entry by its machine name, in any case.
      const bool matches = matchesSearchPattern(dosName.data(), search.pattern) ||
                           (search.exactName && equalsFolded(std::string(names.name(position)),
                                                             std::string(search.upperPattern)));
      if (!matches) continue;
    }
    if (!known) {
      if (!statEntry(*level.directory, machineEntry(names, position, nullptr), status)) continue;
      names.setStatus(position, status);
    }
    if ((status.attributes & refused) != 0) continue;
    putFound(entry, status, dosName);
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

int ListingDrive::searchLevel(const char* directory, std::uint8_t mask, Level*& level,
                              std::size_t& count) {
  if (readAhead_ != nullptr && (mask & attrDirectory) != 0) {
    if (followMask_ != mask) readAhead_->follow(mask);
    followMask_ = mask;
  }
  Level* found = resolvePath(directory, count);
  if (count > components_.size()) return dosPathNotFound;
  if (found == nullptr) {
    // Only a directory that is not there is reported as missing. One that is there but
    // cannot be opened says why; the mount point of another volume says only that.
    switch (refused_.refusal) {
      case Refusal::gone:
        break;
      case Refusal::otherVolume:
        if (levels_.size() == count) {
          failure_.clear();
          return dosOtherVolume;
        }
        break;
      case Refusal::denied:
      case Refusal::noHandles:
        failure_ = refused_.reason;
        return dosAccessDenied;
    }
    return dosPathNotFound;
  }
  level = found;
  return 0;
}

int ListingDrive::findFirst(const char* directory, const char* pattern, std::uint8_t mask,
                            FoundEntry& entry) {
  search_.handle = 0;
  detachedHandle_ = 0;
  detached_.clear();
  Level* found = nullptr;
  std::size_t count = 0;
  const int resolved = searchLevel(directory, mask, found, count);
  if (resolved != 0) return resolved;
  Level& level = *found;
  list(level);
  // A directory that cannot be read holds nothing for the search, and says so.
  if (!level.readable) {
    failure_ = lastListFailure(*level.directory);
    return dosAccessDenied;
  }
  if (readAhead_ != nullptr && isEveryName(pattern) && !level.names.sizesKept() &&
      level.names.size() >= ReadAhead::chunkedFrom) {
    // A large directory the walk read itself: every entry is to be stat'ed for the search, so
    // the helpers stat it in chunks with the walk before the search hands entries out.
    level.names.keepSizes(true);
    level.names.roomForStatus();
    readAhead_->chunkOwn(level.names, *level.directory, nullptr, false, nullptr);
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

bool ListingDrive::summariseDirectory(const char* directory, const FileSelection& selection,
                                      DirectorySummary& summary) {
  search_.handle = 0;
  detachedHandle_ = 0;
  detached_.clear();
  clearSummary(summary);
  if (selection_ == nullptr || *selection_ != selection) {
    selection_ = std::make_shared<const FileSelection>(selection);
    ++selectionGeneration_;
    if (readAhead_ != nullptr) readAhead_->select(selection_, selectionGeneration_);
  }
  Level* found = nullptr;
  std::size_t count = 0;
  summary.status = searchLevel(directory, selection.mask, found, count);
  if (summary.status != 0) {
    summary.failure = failure_;
    return true;
  }
  Level& level = *found;
  if (level.prefetched && level.summary != nullptr && level.summaryFor == selectionGeneration_) {
    // Summed by the helper that read it: nothing is left to do per entry.
    level.prefetched = false;
    level.listed = true;
    level.readable = true;
    ++readAheadUsed_;
    ++directoryReads_;
    ++summariesAhead_;
    // What the walk's summary held goes back to the helpers with the level.
    std::swap(summary, *level.summary);
    if (readAhead_ == nullptr) level.summary.reset();
    return true;
  }
  if ((!level.prefetched || !level.names.whole()) && exclusionsSeeExtensionsOnly(selection)) {
    // Summed as it is listed, and only the subdirectories kept.
    const SummedRead read = readSummed(*level.directory, selection, summedRoom_, namer_, sortKeys_,
                                       readAhead_.get(), nullptr, summary);
    if (read == SummedRead::done) {
      ++directoryReads_;
      level.prefetched = false;
      level.listed = true;
      level.readable = true;
      level.summary.reset();
      level.names.swap(summedRoom_.kept);
      if (count != 0 && (selection.mask & attrDirectory) != 0) summary.entries += 2;
      return true;
    }
    // Read whole instead: what the summed read found so far is forgotten.
    clearSummedFigures(summary);
  }
  list(level);
  if (!level.readable) {
    failure_ = lastListFailure(*level.directory);
    summary.status = dosAccessDenied;
    summary.failure = failure_;
    return true;
  }
  const bool dots = count != 0 && (selection.mask & attrDirectory) != 0;
  // A large directory the walk read itself is stat'ed and summed by the helpers with it.
  if (readAhead_ == nullptr || level.names.size() < ReadAhead::chunkedFrom ||
      !readAhead_->chunkOwn(level.names, *level.directory, &selection, dots, &summary)) {
    summariseTable(level.names, *level.directory, dots, selection, summary);
  }
  // Every name seen: what the level still needs is its subdirectories.
  level.names.keepDirectories();
  return true;
}

namespace {

// The most names a directory read summed may have: below it every name has a DOS name (an
// alias base has 9,999,999 numbers), so a file's counts need no name of its own.
constexpr std::size_t summedNamesBelow = 9999999;

// An alias base as readSummed compares them: its extension, then its base cut to cut
// characters (no alias character is 0, so a shorter base never equals a longer one).
std::uint64_t baseKey(const AliasBasis& basis, std::size_t cut) {
  std::uint64_t key = 0;
  const std::size_t length = std::min<std::size_t>(basis.baseLength, cut);
  for (std::size_t i = 0; i < length; ++i) {
    key |= std::uint64_t{static_cast<unsigned char>(basis.base[i])} << (40 - 8 * i);
  }
  return key;
}

// An alias's extension as one number: its characters and its length.
constexpr std::uint32_t extensionKey(const char* extension, std::size_t length) {
  std::uint32_t key = static_cast<std::uint32_t>(length) << 24;
  for (std::size_t i = 0; i < length; ++i) {
    key |= std::uint32_t{static_cast<unsigned char>(extension[i])} << (16 - 8 * i);
  }
  return key;
}

// Whether an extension as extensionKey gives it is that of a program (EXE, COM, BAT).
bool isProgramExtensionKey(std::uint32_t key) {
  return key == extensionKey("EXE", 3) || key == extensionKey("COM", 3) ||
         key == extensionKey("BAT", 3);
}

using GroupKey = std::pair<std::uint32_t, std::uint64_t>;

GroupKey groupKey(const AliasBasis& basis, std::size_t cut) {
  return {extensionKey(basis.extension, basis.extensionLength), baseKey(basis, cut)};
}

std::string_view givenName(const NameTable& part, std::size_t index) {
  const std::string_view shortName = part.listedShortName(index);
  return shortName.empty() ? part.listedName(index) : shortName;
}

template <typename Key>
bool holds(const std::vector<Key>& sorted, const Key& key) {
  return std::binary_search(sorted.begin(), sorted.end(), key);
}

}  // namespace

void ListingDrive::sumListed(NameTable& part, Directory& directory, std::uint32_t first,
                             std::size_t from, std::size_t to, const FileSelection& selection,
                             DirectorySummary& summary, std::uint32_t* extensionKeys) {
  const std::uint8_t refused =
      static_cast<std::uint8_t>((attrHidden | attrSystem | attrDirectory) & ~selection.mask);
  // Without date criteria a file's time decides only the latest date, and a time more than
  // three days before a later one counted cannot fall on a later day, whatever offsets the
  // zone gives the two (they differ by hours, never days). So the times are only collected
  // while the files are counted: those within three days of the latest time seen, and the
  // few of them still so at the end (or when too many wait) are converted.
  const bool datesSelect =
      selection.criteria.beforeDate != 0xFFFF || selection.criteria.sinceDate != 0;
  constexpr std::int64_t slack = 3 * 24 * 60 * 60;
  SelectedSums& sums = summary.sums;
  std::int64_t latestSeen = untimed;  // the latest time of the files counted
  constexpr std::size_t pendingRoom = 16;
  std::int64_t pending[pendingRoom];  // times that may still give the latest date
  std::size_t pendingCount = 0;
  const auto convertPending = [&] {
    for (std::size_t i = 0; i < pendingCount; ++i) {
      if (pending[i] <= latestSeen - slack) continue;
      const DosDate date = localTimeOf(pending[i]).date;
      if (date > sums.latestDate) sums.latestDate = date;
    }
    pendingCount = 0;
  };
  FoundEntry found;
  for (std::size_t position = from; position < to; ++position) {
    std::string_view name;
    std::string_view given;
    part.names(position, name, given);
    Entry entry;
    entry.name = name.data();
    entry.nameLength = name.size();
    entry.slot = first + static_cast<std::uint32_t>(position);
    EntryStatus status;
    std::int64_t seconds = untimed;
    if (!statEntryTimed(directory, entry, status, seconds)) continue;
    const bool timed = seconds != untimed;
    if ((status.attributes & attrDirectory) != 0) {
      // A subdirectory is counted once its DOS name is known; its time is kept for it.
      if (timed) status.modified = localTimeOf(seconds);
      part.setReadStatus(position, status);
      continue;
    }
    // A file's status is not kept: only subdirectories are looked for afterwards.
    if ((status.attributes & refused) != 0) continue;
    ++summary.entries;
    ++summary.named;
    found.attributes = status.attributes;
    found.executable = status.executable;
    found.size = status.size;
    found.date = status.modified.date;
    const bool deferred = timed && !datesSelect;
    if (timed) found.date = deferred ? 0 : localTimeOf(seconds).date;
    // Every test of a summed file looks at its DOS name's extension only, worked out once
    // here: the naming of the subdirectories asks for it again.
    char extension[3];
    const std::size_t extensionLength = aliasExtensionOf(given, extension);
    const std::uint32_t key = extensionKey(extension, extensionLength);
    if (extensionKeys != nullptr) extensionKeys[position] = key;
    if (!selection.excludes.empty()) {
      // What every name with that extension shares: "~", then "." and the extension.
      std::size_t length = 0;
      found.name[length++] = '~';
      if (extensionLength != 0) {
        found.name[length++] = '.';
        std::memcpy(found.name + length, extension, extensionLength);
        length += extensionLength;
      }
      found.name[length] = '\0';
      if (isExcludedBy(selection, found.name)) continue;
    }
    if (!meetsCriteria(selection.criteria, found)) continue;
    // A file runs by its extension unless the drive's word is asked for and given.
    if (!selection.driveSaysExecutable || found.executable == -1) {
      found.executable = isProgramExtensionKey(key) ? 1 : 0;
    }
    countSelectedFile(sums, found, selection.clusterBytes, selection.bigFileBytes, true);
    if (!deferred || (latestSeen != untimed && seconds <= latestSeen - slack)) continue;
    if (latestSeen == untimed || seconds > latestSeen) latestSeen = seconds;
    bool held = false;
    for (std::size_t i = 0; i < pendingCount && !held; ++i) held = pending[i] == seconds;
    if (held) continue;
    if (pendingCount == pendingRoom) convertPending();
    pending[pendingCount++] = seconds;
  }
  convertPending();
}

void ListingDrive::keepDeciders(SummedRoom& room, const NameTable& part, std::uint32_t first,
                                bool skipDirectories, const std::uint32_t* extensionKeys) {
  char form[12];
  for (std::size_t index = 0; index < part.listed(); ++index) {
    if (!skipDirectories && part.knownDirectory(index)) continue;  // kept already
    const std::string_view given = givenName(part, index);
    std::uint32_t key = extensionKeys != nullptr ? extensionKeys[index] : noExtensionKey;
    if (key == noExtensionKey) {
      char extension[3];
      key = extensionKey(extension, aliasExtensionOf(given, extension));
    }
    if (!holds(room.extensions, key)) continue;
    const AliasBasis basis = aliasBasisOf(given);
    bool decides = holds(room.groups, groupKey(basis, room.cut));
    if (!decides) {
      // A kept form that holds a "~" is taken before any alias is given.
      const std::size_t length = shortFormOf(given, form);
      decides = length != 0 && std::memchr(form, '~', length) != nullptr;
    }
    if (!decides) continue;
    const std::string_view name = part.listedName(index);
    if (skipDirectories) {
      if (room.directoryNames.empty()) {
        // Made when the first name is asked for: most listings have none to ask.
        for (std::size_t i = 0; i < room.directories; ++i) {
          room.directoryNames.push_back(room.kept.listedName(i));
        }
        std::sort(room.directoryNames.begin(), room.directoryNames.end());
      }
      if (std::binary_search(room.directoryNames.begin(), room.directoryNames.end(), name)) {
        continue;
      }
    }
    room.kept.add(name, part.listedShortName(index), first + static_cast<std::uint32_t>(index));
  }
}

ListingDrive::SummedRead ListingDrive::readSummed(Directory& directory,
                                                  const FileSelection& selection, SummedRoom& room,
                                                  ShortNamer& namer, NameTable::SortKeys& keys,
                                                  ReadAhead* chunks, AheadJob* job,
                                                  DirectorySummary& summary) {
  NameTable& part = room.part;
  NameTable& kept = room.kept;
  kept.clear();
  // Pass one: each part listed, stat'ed and summed; its subdirectories kept with their
  // statuses, its files forgotten.
  std::size_t listed = 0;
  std::size_t parts = 0;
  bool more = true;
  for (bool first = true; more; first = false) {
    part.reuse();
    if (!listPart(directory, part, first, more)) return SummedRead::unreadable;
    ++parts;
    part.inListingOrder();
    const auto at = static_cast<std::uint32_t>(listed);
    const std::size_t count = part.size();
    room.extensionKeys.assign(count, noExtensionKey);
    bool summed = false;
    if (chunks != nullptr && count >= ReadAhead::chunkedFrom) {
      switch (chunks->chunkPart(part, directory, at, selection, job, summary,
                                room.extensionKeys.data())) {
        case ReadAhead::PartChunks::done:
          summed = true;
          break;
        case ReadAhead::PartChunks::dropped:
          return SummedRead::dropped;
        case ReadAhead::PartChunks::failed:
          break;
      }
    }
    if (!summed) {
      sumListed(part, directory, at, 0, count, selection, summary, room.extensionKeys.data());
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!part.knownDirectory(i)) continue;
      kept.add(part.listedName(i), part.listedShortName(i), at + static_cast<std::uint32_t>(i));
      kept.setAddedStatus(kept.listed() - 1, part.status(i));
    }
    listed += count;
    if (listed >= summedNamesBelow) return SummedRead::notSummed;
  }
  // Names listed of which none could be told (no subdirectory, no file counted): perhaps a
  // directory that may be read but not searched, which a whole read tells; perhaps only
  // entries the mask refuses, which a whole read sums the same.
  if (listed != 0 && kept.listed() == 0 && summary.entries == 0) return SummedRead::notSummed;
  const bool whole = parts == 1;  // one part held every name

  // The subdirectories' DOS names depend on the other names of the directory: a file whose
  // name folds to the same 8.3 form makes a twin, a kept form that holds a "~" is taken, and
  // every name that needs an alias takes a number, in byte order, of its base and extension.
  // An alias of a base with N numbers can equal an alias of another base only when both have
  // the same extension and the same first 7 - digits(N) characters of base, and no number
  // exceeds the count of names. So only the names of the subdirectories' groups (extension
  // and base cut to that length) and the kept forms with a "~" of their extensions are asked
  // for, and named with the subdirectories as every name would name them.
  const std::size_t directories = kept.listed();
  room.directories = directories;
  if (directories != 0) {
    std::size_t digits = 1;
    for (std::size_t n = listed; n >= 10; n /= 10) ++digits;
    room.cut = digits >= 7 ? 0 : 7 - digits;
    room.groups.clear();
    room.extensions.clear();
    for (std::size_t i = 0; i < directories; ++i) {
      const AliasBasis basis = aliasBasisOf(givenName(kept, i));
      // Neighbours share their bases often: those are left out at once.
      const auto group = groupKey(basis, room.cut);
      if (room.groups.empty() || room.groups.back() != group) room.groups.push_back(group);
      if (room.extensions.empty() || room.extensions.back() != group.first) {
        room.extensions.push_back(group.first);
      }
    }
    std::sort(room.groups.begin(), room.groups.end());
    room.groups.erase(std::unique(room.groups.begin(), room.groups.end()), room.groups.end());
    std::sort(room.extensions.begin(), room.extensions.end());
    room.extensions.erase(std::unique(room.extensions.begin(), room.extensions.end()),
                          room.extensions.end());
    if (whole) {
      keepDeciders(room, part, 0, false, room.extensionKeys.data());
    } else {
      // Pass two: the names listed again, without their statuses.
      room.directoryNames.clear();
      std::size_t relisted = 0;
      more = true;
      for (bool first = true; more; first = false) {
        part.reuse();
        if (!listPart(directory, part, first, more)) return SummedRead::notSummed;
        keepDeciders(room, part, static_cast<std::uint32_t>(relisted), true);
        relisted += part.listed();
        if (relisted >= summedNamesBelow) return SummedRead::notSummed;
      }
    }
  }
  // What a large directory's parts took goes; a small one's stays for the next directory.
  constexpr std::size_t partKept = 64 * 1024;
  if (part.memoryHeld() > partKept) {
    part.clear();
  } else {
    part.reuse();
  }

  kept.prepare(namer, keys);
  const std::uint8_t refused =
      static_cast<std::uint8_t>((attrHidden | attrSystem | attrDirectory) & ~selection.mask);
  for (std::size_t position = 0; position < kept.size(); ++position) {
    const std::uint32_t index = kept.added(position);
    if (index >= directories) continue;
    const EntryStatus status = kept.status(position);
    const std::string_view dosName = kept.dosName(position);
    if (dosName.empty() || (status.attributes & refused) != 0) continue;
    ++summary.entries;
    ++summary.named;
    std::array<char, nameSlotSize>& name = summary.subdirectories.emplace_back();
    const std::size_t length = std::min(dosName.size(), nameSlotSize - 1);
    std::memcpy(name.data(), dosName.data(), length);
    name[length] = '\0';
  }
  kept.prepareLookUp();
  // It holds no file but those that decided the aliases: only a large one is copied.
  kept.keepDirectories();
  // What a directory of many subdirectories took is not kept for the next one.
  constexpr std::size_t roomKept = 4096;
  if (room.groups.capacity() > roomKept || room.directoryNames.capacity() > roomKept) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>>().swap(room.groups);
    std::vector<std::uint32_t>().swap(room.extensions);
    std::vector<std::string_view>().swap(room.directoryNames);
  }
  if (room.extensionKeys.capacity() > 4 * roomKept)
    std::vector<std::uint32_t>().swap(room.extensionKeys);
  return SummedRead::done;
}

void ListingDrive::summariseTable(NameTable& names, Directory& directory, bool dots,
                                  const FileSelection& selection, DirectorySummary& summary) {
  if (dots) summary.entries += 2;
  summariseRange(names, directory, 0, names.size(), selection, summary, false);
}

void ListingDrive::summariseRange(NameTable& names, Directory& directory, std::size_t from,
                                  std::size_t to, const FileSelection& selection,
                                  DirectorySummary& summary, bool shared) {
  const std::uint8_t refused =
      static_cast<std::uint8_t>((attrHidden | attrSystem | attrDirectory) & ~selection.mask);
  FoundEntry entry;
  for (std::size_t position = from; position < to; ++position) {
    std::string_view dosName;
    bool known = false;
    EntryStatus status;
    if (!names.searchEntry(position, dosName, known, status)) continue;
    if (!known) {
      if (!statEntry(directory, machineEntry(names, position, nullptr), status)) continue;
      if (shared) {
        names.setReadStatus(position, status);
      } else {
        names.setStatus(position, status);
      }
    }
    if ((status.attributes & refused) != 0) continue;
    putFound(entry, status, dosName);
    summariseEntry(selection, entry, summary);
  }
}

PathKind ListingDrive::fileStatus(const char* path) {
  Components& components = components_;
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
  std::size_t count = 0;
  if (resolvePath(path, count) == nullptr) return false;
  // The machine names of the levels, as they were when each was entered.
  const Level& last = levels_.back();
  machinePath_.resize(last.nameEnd);
  names.name.assign(machinePath_, last.nameBegin, last.nameEnd - last.nameBegin);
  names.hostPath = hostPathOf(machinePath_);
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
