// Read-ahead in the listing drive: helper threads read the directories a walk enters next. A
// machine in memory whose reads can be held, made to fail or watched shows that the walk sees
// what it sees without helpers, that the helpers read in walk order within their window, and
// that a helper that stalls or fails costs time only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/listing_drive.h"
#include "platform/directory_summary.h"
#include "platform/dos_errors.h"
#include "platform/walk_order.h"

namespace kestan {
namespace {

using namespace std::chrono_literals;

// Directories in memory keyed by their path of machine names ("" for the root); every call
// may come from any thread. Reads of a directory can be held until released, or made to
// fail by throwing, on the helpers only; every read is recorded with the thread that made it.
class SharedMachine : public ListingDrive {
 public:
  SharedMachine()
      : ListingDrive(std::make_unique<Place>("")), walkThread_(std::this_thread::get_id()) {}
  ~SharedMachine() override {
    release();
    stopReadAhead();
  }

  void add(const std::string& directory, const std::string& name, std::uint8_t attributes,
           std::int64_t size = 0, std::uint16_t date = 0x21, std::int8_t executable = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    EntryStatus status{attributes, size, {date, 0}};
    status.executable = executable;
    tree_[directory].push_back({name, status});
    if ((attributes & attrDirectory) != 0) tree_[join(directory, name)];
  }
  void unreadable(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    unreadable_.insert(path);
  }
  void refuse(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.insert(path);
  }
  // A helper reading path waits until release(); one reading throwing path throws.
  void hold(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(path);
  }
  void throwOn(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    throwing_.insert(path);
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.clear();
    }
    heldChanged_.notify_all();
  }

  // The directories listed, in the order of the calls, by the helpers and by the walk.
  std::vector<std::string> helperReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return helperReads_;
  }
  std::vector<std::string> walkReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return walkReads_;
  }
  std::size_t helperHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }
  // The entries of the directory at path that the helpers asked the status of.
  int helperStats(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return helperStats_[path];
  }
  // The walk's first status asked in the directory at path waits (ten seconds at most) until
  // a helper has asked one there: what shows that the helpers share the walk's own reads.
  void awaitHelperStat(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    awaitHelper_.insert(path);
  }

  // At most limit directories open at once besides the root, as a process's descriptor limit
  // would have it (0: no limit): an open beyond it is refused for lack of handles.
  void limitHandles(int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    handleLimit_ = limit;
  }
  // The most directories open at once, and the opens refused for lack of handles.
  int mostOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostOpen_;
  }
  int starved() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starved_;
  }

  // Waits until `until` holds (at most ten seconds: a loaded machine may keep a helper from
  // running for a long while), then until the helpers have read nothing more for a while.
  template <typename Until>
  void settle(Until until) {
    for (int i = 0; i < 1000 && !until(); ++i) std::this_thread::sleep_for(10ms);
    settle();
  }
  void settle() {
    std::size_t last = ~std::size_t{0};
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(20ms);
      const std::size_t now = helperReads().size();
      if (now == last) return;
      last = now;
    }
  }

 private:
  struct Item {
    std::string name;
    EntryStatus status;
  };
  struct Place : Directory {
    explicit Place(std::string path, std::atomic<int>* open = nullptr)
        : path(std::move(path)), open(open) {}
    ~Place() override {
      if (open != nullptr) open->fetch_sub(1);
    }
    std::string path;
    std::atomic<int>* open;  // the machine's count of open directories, but for the root
  };

  static std::string join(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
  }

  bool listDirectory(Directory& directory, NameTable& names) override {
    const std::string& path = static_cast<Place&>(directory).path;
    const bool helper = std::this_thread::get_id() != walkThread_;
    std::unique_lock<std::mutex> lock(mutex_);
    (helper ? helperReads_ : walkReads_).push_back(path);
    if (helper && throwing_.count(path) != 0) throw std::runtime_error("helper failed");
    if (helper && held_.count(path) != 0) {
      ++waiting_;
      heldChanged_.wait(lock, [&] { return held_.count(path) == 0; });
      --waiting_;
    }
    for (const Item& item : tree_[path]) names.add(item.name);
    return unreadable_.count(path) == 0;
  }
  std::string lastListFailure(Directory&) override { return "Permission denied"; }
  bool statEntry(Directory& directory, const Entry& entry, EntryStatus& status) override {
    const std::string& path = static_cast<Place&>(directory).path;
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() != walkThread_) {
      ++helperStats_[path];
      statChanged_.notify_all();
    } else if (awaitHelper_.erase(path) != 0) {
      statChanged_.wait_for(lock, 10s, [&] { return helperStats_[path] > 0; });
    }
    const auto& items = tree_[path];
    if (entry.slot >= items.size() || items[entry.slot].name != entry.name) return false;
    status = items[entry.slot].status;
    return true;
  }
  std::unique_ptr<Directory> enterDirectory(Directory& parent, const Entry& entry,
                                            DosDateTime& modified) override {
    EnterFailure ignored;
    return openSubdirectory(parent, entry, modified, ignored);
  }
  std::unique_ptr<Directory> openSubdirectory(Directory& parent, const Entry& entry,
                                              DosDateTime& modified,
                                              EnterFailure& failure) override {
    failure = EnterFailure();
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = join(static_cast<Place&>(parent).path, entry.name);
    if (tree_.count(path) == 0 || refused_.count(path) != 0) return nullptr;
    if (handleLimit_ != 0 && open_.load() >= handleLimit_) {
      failure.refusal = Refusal::noHandles;
      failure.reason = "Too many open files";
      ++starved_;
      return nullptr;
    }
    modified = {0x21, 0};
    mostOpen_ = std::max(mostOpen_, open_.fetch_add(1) + 1);
    return std::make_unique<Place>(path, &open_);
  }
  DosDateTime rootModified() override { return {0x21, 0}; }
  int getDiskFree(DiskSpace&) override { return dosInvalidDrive; }

  const std::thread::id walkThread_;
  std::mutex mutex_;
  std::condition_variable heldChanged_;
  std::condition_variable statChanged_;
  std::map<std::string, int> helperStats_;
  std::set<std::string> awaitHelper_;
  std::map<std::string, std::vector<Item>> tree_;
  std::set<std::string> unreadable_, refused_, held_, throwing_;
  std::vector<std::string> helperReads_, walkReads_;
  std::size_t waiting_ = 0;
  std::atomic<int> open_{0};  // changed under mutex_, but for the closes
  int handleLimit_ = 0;
  int mostOpen_ = 0;
  int starved_ = 0;
};

// What a walk sees: each search's result in turn, as text.
struct Trace {
  std::vector<std::string> lines;
  std::vector<std::string> failures;
};

int signedCompare(const std::string& a, const std::string& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const auto left = static_cast<signed char>(a[i]);
    const auto right = static_cast<signed char>(b[i]);
    if (left != right) return left < right ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Walks as the directory walker does: one search of every name per directory, then its
// subdirectories in signed byte order of their DOS names, each right after the search.
void walk(ListingDrive& drive, const std::string& directory, Trace& trace,
          std::uint8_t mask = 0x16) {
  FoundEntry entry;
  std::vector<std::string> subdirectories;
  int result = drive.findFirst(directory.c_str(), "*.*", mask, entry);
  if (result != 0 && result != dosNoMoreFiles) {
    const char* reason = drive.failureReason();
    trace.failures.push_back(directory + " " + std::to_string(result) + " " +
                             (reason != nullptr ? reason : ""));
  }
  for (; result == 0; result = drive.findNext(entry)) {
    const std::string name = entry.name;
    trace.lines.push_back(directory + " " + name + " " + std::to_string(entry.attributes) + " " +
                          std::to_string(entry.size));
    if ((entry.attributes & attrDirectory) != 0 && name != "." && name != "..") {
      subdirectories.push_back(name);
    }
  }
  std::sort(subdirectories.begin(), subdirectories.end(),
            [](const std::string& a, const std::string& b) { return signedCompare(a, b) < 0; });
  for (const std::string& name : subdirectories) walk(drive, directory + name + "\\", trace, mask);
}

// A tree of about 150 directories: three levels below the root, long names that take
// aliases, names whose DOS order is not their machine order, files of every size.
void grow(SharedMachine& machine) {
  const std::vector<std::string> names = {"alpha", "Beta Dir", "gamma.long.name",
                                          "delta", "Epsilon",  "zeta"};
  std::vector<std::string> level = {""};
  for (int depth = 0; depth < 3; ++depth) {
    std::vector<std::string> next;
    for (const std::string& parent : level) {
      for (int f = 0; f < 4 + depth; ++f) {
        machine.add(parent, "file" + std::to_string(f) + ".txt", attrArchive, 100 * f + depth);
      }
      machine.add(parent, "A Long File Name.text", attrArchive, 7);
      for (std::size_t d = 0; d < names.size() - depth; ++d) {
        machine.add(parent, names[d], attrDirectory);
        next.push_back(parent.empty() ? names[d] : parent + "/" + names[d]);
      }
    }
    level = next;
  }
}

Trace walkWithout() {
  SharedMachine machine;
  grow(machine);
  Trace trace;
  walk(machine, "\\", trace);
  return trace;
}

ListingDrive::ReadAheadLimits limits(unsigned helpers, std::size_t directories = 128) {
  ListingDrive::ReadAheadLimits chosen;
  chosen.helpers = helpers;
  chosen.directories = directories;
  chosen.stall = 2000ms;
  return chosen;
}

TEST(ReadAhead, TheWalkSeesWhatItSeesWithoutHelpers) {
  SharedMachine plain;
  grow(plain);
  Trace expected;
  walk(plain, "\\", expected);
  ASSERT_GT(expected.lines.size(), 700u);
  for (unsigned helpers : {1u, 3u, 8u}) {
    for (std::size_t window : {2u, 8u, 128u}) {
      SharedMachine machine;
      grow(machine);
      machine.startReadAhead(limits(helpers, window));
      Trace trace;
      walk(machine, "\\", trace);
      EXPECT_EQ(trace.lines, expected.lines) << helpers << " helpers, window " << window;
      EXPECT_TRUE(trace.failures.empty());
      // Each directory read once for its search, by the walk or ahead of it (how many ahead
      // depends on how fast the walk goes; the walk itself reads ahead while it waits).
      EXPECT_EQ(machine.directoryReads(), plain.directoryReads());
      EXPECT_GE(machine.walkReads().size() + machine.helperReads().size(),
                machine.directoryReads());
      EXPECT_GE(machine.walkReads().size() + machine.readAheadUsed(), machine.directoryReads());
    }
  }
}

// Directories large enough to be stat'ed in chunks by several threads at once (a helper, the
// idle ones and the waiting walk), next to small ones: every entry keeps its own status.
TEST(ReadAhead, ALargeDirectoryStatedInChunksSearchesAsWithoutHelpers) {
  auto wide = [](SharedMachine& machine) {
    grow(machine);
    for (const std::string& at : {std::string("alpha"), std::string()}) {
      machine.add(at, "wide", attrDirectory);
      const std::string parent = at.empty() ? "wide" : at + "/wide";
      for (int f = 0; f < 1000; ++f) {
        machine.add(parent, "entry " + std::to_string(f) + ".data",
                    f % 7 == 0 ? attrHidden : attrArchive, 3 * f + 1);
      }
      for (int d = 0; d < 40; ++d) {
        const std::string name = "sub" + std::to_string(d);
        machine.add(parent, name, attrDirectory);
        machine.add(parent + "/" + name, "one.txt", attrArchive, d);
      }
    }
    // The root, which the walk reads itself, large too.
    for (int f = 0; f < 300; ++f) {
      machine.add("", "root entry " + std::to_string(f), f % 5 == 0 ? attrHidden : 0, f);
    }
  };
  SharedMachine plain;
  wide(plain);
  Trace expected;
  walk(plain, "\\", expected);
  ASSERT_GT(expected.lines.size(), 2500u);
  for (unsigned helpers : {1u, 3u, 8u}) {
    for (std::size_t window : {4u, 128u}) {
      SharedMachine machine;
      wide(machine);
      machine.awaitHelperStat("");
      machine.startReadAhead(limits(helpers, window));
      Trace trace;
      walk(machine, "\\", trace);
      EXPECT_EQ(trace.lines, expected.lines) << helpers << " helpers, window " << window;
      EXPECT_EQ(machine.directoryReads(), plain.directoryReads());
      EXPECT_GT(machine.helperStats(""), 0) << "the walk stat'ed its own large directory alone";
    }
  }
}

TEST(ReadAhead, HelpersReadInWalkOrderWithinTheWindow) {
  // The order the walk enters directories in, as the machine sees it without helpers.
  SharedMachine plain;
  grow(plain);
  Trace expected;
  walk(plain, "\\", expected);
  const std::vector<std::string> order = plain.walkReads();

  SharedMachine machine;
  grow(machine);
  machine.startReadAhead(limits(1, 16));
  // The root's search, then its first subdirectory's; the helper goes on with the next
  // directories in walk order until the window is full.
  FoundEntry entry;
  for (int r = machine.findFirst("\\", "*.*", 0x16, entry); r == 0; r = machine.findNext(entry)) {
  }
  for (int r = machine.findFirst("\\ALPHA\\", "*.*", 0x16, entry); r == 0;
       r = machine.findNext(entry)) {
  }
  // The window: 16 read and not yet entered. Each of the two searches took one reading, its
  // own or one made ahead (the helper may have read ALPHA before the walk came to it); a walk
  // that waited for ALPHA read the next directories itself meanwhile.
  const auto held = [&] { return machine.helperReads().size() + machine.walkReads().size() - 2; };
  machine.settle([&] { return held() >= 16; });
  EXPECT_EQ(held(), 16u);
  const std::vector<std::string> ahead = machine.helperReads();
  std::size_t last = 0;
  for (std::size_t i = 0; i < ahead.size(); ++i) {
    const auto at = std::find(order.begin(), order.end(), ahead[i]);
    ASSERT_NE(at, order.end()) << ahead[i];
    const auto place = static_cast<std::size_t>(at - order.begin());
    if (i != 0) {
      EXPECT_GT(place, last) << ahead[i] << " read out of walk order";
    }
    last = place;
  }
  // Depth first below the root: BETA DIR (BETADI~1) and its first subdirectories, unless
  // the helper began with ALPHA.
  if (machine.readAheadUsed() == 0) {
    ASSERT_GE(ahead.size(), 3u);
    EXPECT_EQ(ahead[0], "Beta Dir");
    EXPECT_EQ(ahead[1], "Beta Dir/alpha");
    EXPECT_EQ(ahead[2], "Beta Dir/alpha/alpha");
  }

  // The rest of the walk uses what was read and gives the same searches.
  Trace rest;
  walk(machine, "\\", rest);
  EXPECT_EQ(rest.lines, expected.lines);
  EXPECT_GE(machine.readAheadUsed(), 16u);
  // Once per search: the two made first, and the walk's.
  EXPECT_EQ(machine.directoryReads(), plain.directoryReads() + 2);
  EXPECT_GE(machine.walkReads().size() + machine.readAheadUsed(), machine.directoryReads());
}

TEST(ReadAhead, AStalledOrFailingHelperLeavesTheDirectoryToTheWalk) {
  const Trace expected = walkWithout();
  // The walk that waits for ALPHA reads the next directories no helper has started itself, so
  // on a busy machine it may come to BETA DIR before a helper does: then the scene is set
  // again, until a helper is held there as it is meant to be.
  bool staged = false;
  for (int attempt = 0; attempt < 10 && !staged; ++attempt) {
    SharedMachine machine;
    grow(machine);
    machine.hold("Beta Dir");
    machine.throwOn("delta/alpha");
    ListingDrive::ReadAheadLimits chosen = limits(2);
    chosen.stall = 50ms;
    machine.startReadAhead(chosen);
    // The root's search and ALPHA's queue the rest; one helper is then held on BETA DIR and
    // the other fails on DELTA\ALPHA, before the walk comes to them.
    FoundEntry entry;
    for (int r = machine.findFirst("\\", "*.*", 0x16, entry); r == 0; r = machine.findNext(entry)) {
    }
    for (int r = machine.findFirst("\\ALPHA\\", "*.*", 0x16, entry); r == 0;
         r = machine.findNext(entry)) {
    }
    auto failed = [&] {
      const std::vector<std::string> read = machine.helperReads();
      return std::find(read.begin(), read.end(), "delta/alpha") != read.end();
    };
    for (int i = 0; i < 500 && (machine.helperHeld() == 0 || !failed()); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    staged = machine.helperHeld() == 1 && failed();
    // Whatever the helpers did, the walk gives what a walk without them gives.
    Trace trace;
    walk(machine, "\\", trace);
    EXPECT_EQ(trace.lines, expected.lines);
    if (staged) {
      const std::vector<std::string> walked = machine.walkReads();
      EXPECT_NE(std::find(walked.begin(), walked.end(), "Beta Dir"), walked.end());
      EXPECT_NE(std::find(walked.begin(), walked.end(), "delta/alpha"), walked.end());
      EXPECT_EQ(machine.helperHeld(), 1u);  // still held: the walk did not wait for it
    }
    machine.release();
  }
  EXPECT_TRUE(staged);
}

TEST(ReadAhead, UnreadableAndRefusedDirectoriesSearchAsWithoutHelpers) {
  auto build = [](SharedMachine& machine) {
    grow(machine);
    machine.unreadable("delta");
    machine.unreadable("Beta Dir/alpha");
    machine.refuse("gamma.long.name");  // a mount point, say: listed, never entered
    machine.refuse("zeta/alpha");
  };
  SharedMachine plain;
  build(plain);
  Trace expected;
  walk(plain, "\\", expected);
  ASSERT_EQ(expected.failures.size(), 4u);
  SharedMachine machine;
  build(machine);
  machine.startReadAhead(limits(4));
  Trace trace;
  walk(machine, "\\", trace);
  EXPECT_EQ(trace.lines, expected.lines);
  EXPECT_EQ(trace.failures, expected.failures);
  const std::vector<std::string> read = machine.helperReads();
  EXPECT_EQ(std::count(read.begin(), read.end(), "gamma.long.name"), 0);
  EXPECT_EQ(std::count(read.begin(), read.end(), "zeta/alpha"), 0);
}

TEST(ReadAhead, ADirectoryChangedAfterItWasReadShowsOneMomentPerSearch) {
  SharedMachine machine;
  grow(machine);
  machine.startReadAhead(limits(2));
  FoundEntry entry;
  for (int r = machine.findFirst("\\", "*.*", 0x16, entry); r == 0; r = machine.findNext(entry)) {
  }
  for (int r = machine.findFirst("\\ALPHA\\", "*.*", 0x16, entry); r == 0;
       r = machine.findNext(entry)) {
  }
  const auto readAhead = [&] {
    const std::vector<std::string> helper = machine.helperReads();
    const std::vector<std::string> walk = machine.walkReads();
    return std::count(helper.begin(), helper.end(), "delta") +
               std::count(walk.begin(), walk.end(), "delta") !=
           0;
  };
  machine.settle(readAhead);
  ASSERT_TRUE(readAhead());
  // Read ahead already; the file added afterwards is not in the search that uses that
  // reading, and is in the next one, which reads the directory again.
  machine.add("delta", "late.txt", attrArchive, 1);
  auto count = [&](const char* directory) {
    int found = 0;
    for (int r = machine.findFirst(directory, "*.*", 0x16, entry); r == 0;
         r = machine.findNext(entry)) {
      if (std::string(entry.name) == "LATE.TXT") ++found;
    }
    return found;
  };
  const std::size_t used = machine.readAheadUsed();
  EXPECT_EQ(count("\\DELTA\\"), 0);
  EXPECT_EQ(machine.readAheadUsed(), used + 1);
  EXPECT_EQ(count("\\DELTA\\"), 1);
}

TEST(ReadAhead, StoppingWithWorkQueuedOrHeldEndsCleanly) {
  SharedMachine machine;
  grow(machine);
  machine.hold("delta");
  machine.startReadAhead(limits(3));
  Trace trace;
  FoundEntry entry;
  for (int r = machine.findFirst("\\", "*.*", 0x16, entry); r == 0; r = machine.findNext(entry)) {
  }
  for (int r = machine.findFirst("\\ALPHA\\", "*.*", 0x16, entry); r == 0;
       r = machine.findNext(entry)) {
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    machine.release();
  });
  machine.stopReadAhead();  // waits for the held read, released by the other thread
  releaser.join();
  EXPECT_EQ(machine.readAheadHelpers(), 0u);
  // Without helpers, the walk goes on alone and sees everything.
  walk(machine, "\\", trace);
  EXPECT_EQ(trace.lines, walkWithout().lines);
}

// An exit does not wait for a helper held in a machine call (a directory that blocks in the
// kernel): the helpers are left behind at once, and the walk's drive still reads alone.
TEST(ReadAhead, AnExitLeavesAHelperHeldInTheMachineBehind) {
  // A walk that waits on a slow helper reads the next directory itself, so on a loaded machine
  // the walk may take the held directory before any helper does: then the stage is set again.
  std::unique_ptr<SharedMachine> staged;
  FoundEntry entry;
  for (int attempt = 0; attempt < 20 && !staged; ++attempt) {
    auto machine = std::make_unique<SharedMachine>();
    grow(*machine);
    machine->hold("Beta Dir");
    machine->startReadAhead(limits(2));
    for (int r = machine->findFirst("\\", "*.*", 0x16, entry); r == 0;
         r = machine->findNext(entry)) {
    }
    for (int r = machine->findFirst("\\ALPHA\\", "*.*", 0x16, entry); r == 0;
         r = machine->findNext(entry)) {
    }
    auto walkTookIt = [&] {
      const std::vector<std::string> reads = machine->walkReads();
      return std::find(reads.begin(), reads.end(), "Beta Dir") != reads.end();
    };
    for (int i = 0; i < 500 && machine->helperHeld() == 0 && !walkTookIt(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (machine->helperHeld() == 1) {
      staged = std::move(machine);
    } else {
      machine->release();
      machine->stopReadAhead();
    }
  }
  ASSERT_TRUE(staged) << "no helper was ever held in the machine";
  SharedMachine& machine = *staged;
  ASSERT_EQ(machine.helperHeld(), 1u);
  // Returns while the helper is still held: nothing lets it go until the end of the test.
  EXPECT_FALSE(machine.abandonReadAhead(50ms));
  EXPECT_EQ(machine.readAheadHelpers(), 0u);
  Trace trace;
  walk(machine, "\\", trace);
  EXPECT_EQ(trace.lines, walkWithout().lines);
  EXPECT_EQ(machine.helperHeld(), 1u);
  // Let go, the helper ends by itself; the drive, which holds what it used, outlives it.
  machine.release();
  for (int i = 0; i < 500 && machine.helperHeld() != 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  // Helpers that end in time are simply stopped.
  SharedMachine quick;
  grow(quick);
  quick.startReadAhead(limits(4));
  for (int r = quick.findFirst("\\", "*.*", 0x16, entry); r == 0; r = quick.findNext(entry)) {
  }
  EXPECT_TRUE(quick.abandonReadAhead(5s));
}

// However few handles the process has left, the walk sees what it sees without helpers: the
// helpers hold fewer when an open finds none left, the walk's own open waits for theirs to be
// given back, and only a directory that cannot be opened even then is refused, for lack of
// handles, never as one that is not there.
TEST(ReadAhead, FewHandlesLeftCostHelpersNotTheWalk) {
  const Trace expected = walkWithout();
  for (int limit : {3, 5, 12}) {
    for (unsigned helpers : {1u, 8u}) {
      SharedMachine machine;
      grow(machine);
      machine.limitHandles(limit);
      machine.startReadAhead(limits(helpers));
      Trace trace;
      walk(machine, "\\", trace);
      EXPECT_EQ(trace.lines, expected.lines) << limit << " handles, " << helpers << " helpers";
      EXPECT_TRUE(trace.failures.empty()) << trace.failures.front();
      EXPECT_LE(machine.mostOpen(), limit);
    }
  }
  // Fewer than the walk's own path needs (three levels below the root): the deepest are
  // refused, and the same with helpers as without.
  auto starvedWalk = [](unsigned helpers) {
    SharedMachine machine;
    grow(machine);
    machine.limitHandles(2);
    if (helpers != 0) machine.startReadAhead(limits(helpers));
    Trace trace;
    walk(machine, "\\", trace);
    return trace;
  };
  const Trace alone = starvedWalk(0);
  ASSERT_FALSE(alone.failures.empty());
  for (const std::string& failure : alone.failures) {
    EXPECT_NE(failure.find(" 5 Too many open files"), std::string::npos) << failure;
  }
  const Trace helped = starvedWalk(4);
  EXPECT_EQ(helped.lines, alone.lines);
  EXPECT_EQ(helped.failures, alone.failures);
}

// The handles the helpers may hold bound what is open beyond the walk's own path.
TEST(ReadAhead, HelpersHoldNoMoreHandlesThanTheyMay) {
  const Trace expected = walkWithout();
  for (std::size_t handles : {1u, 4u, 16u}) {
    SharedMachine machine;
    grow(machine);
    ListingDrive::ReadAheadLimits chosen = limits(8);
    chosen.handles = handles;
    machine.startReadAhead(chosen);
    Trace trace;
    walk(machine, "\\", trace);
    EXPECT_EQ(trace.lines, expected.lines);
    // The walk's path (three levels below the root), the helpers' handles, and one a
    // helper still reads in while the directory it was read for has just been dropped.
    EXPECT_LE(static_cast<std::size_t>(machine.mostOpen()), 3 + handles + 1) << handles;
    EXPECT_EQ(machine.starved(), 0);
  }
}

// Hidden directories are read ahead only for a walk whose searches ask for them.
TEST(ReadAhead, OnlyTheDirectoriesTheWalkEntersAreReadAhead) {
  auto build = [](SharedMachine& machine) {
    grow(machine);
    for (const char* parent : {"", "alpha", "delta/alpha"}) {
      const std::string hidden = std::string(parent) + (parent[0] != '\0' ? "/" : "") + ".cache";
      machine.add(parent, ".cache", attrDirectory | attrHidden);
      machine.add(hidden, "inside", attrDirectory);
      machine.add(hidden + "/inside", "data.bin", attrArchive, 5);
    }
  };
  for (std::uint8_t mask : {std::uint8_t{0x14}, std::uint8_t{0x16}}) {
    SharedMachine plain;
    build(plain);
    Trace expected;
    walk(plain, "\\", expected, mask);
    SharedMachine machine;
    build(machine);
    machine.startReadAhead(limits(4));
    Trace trace;
    walk(machine, "\\", trace, mask);
    EXPECT_EQ(trace.lines, expected.lines);
    machine.settle();
    const std::vector<std::string> read = machine.helperReads();
    const auto hidden = std::count_if(read.begin(), read.end(), [](const std::string& path) {
      return path.find(".cache") != std::string::npos;
    });
    // With hidden directories asked for (0x16), whether a helper reaches one before the walk
    // does is a matter of timing: only the walk's lines, above, are the same every time.
    if (mask == 0x14) {
      EXPECT_EQ(hidden, 0) << "a hidden directory read ahead of a walk that never enters it";
    }
  }
}

// A directory's summary in one line: what it says and what it lists, in order.
std::string describe(const std::string& directory, const DirectorySummary& summary) {
  const SelectedSums& sums = summary.sums;
  std::string line = directory + " status " + std::to_string(summary.status) + " " +
                     summary.failure + " entries " + std::to_string(summary.entries) + " named " +
                     std::to_string(summary.named);
  for (std::int64_t figure :
       {sums.fileCount, sums.totalBytes, sums.allocatedBytes, sums.hiddenCount,
        sums.executableCount, sums.readOnlyCount, sums.systemCount, sums.bigCount,
        sums.archiveCount, std::int64_t{sums.latestDate}}) {
    line += " " + std::to_string(figure);
  }
  for (const auto& name : summary.subdirectories) line += std::string(" ") + name.data();
  return line;
}

// Walks as the directory walker does on its summed path, with `sum` giving each directory's
// summary: the subdirectories in walk order, each right after its parent's summary. Before
// the first subdirectory of the root, the walk asks for its names (as records do), and waits
// until the helpers have read what their window allows, so that the rest of the walk finds
// what they summed.
template <typename Sum>
void walkSummed(const std::string& directory, Sum sum, std::vector<std::string>& lines,
                const std::function<void(const std::string&)>& beforeFirstChild = {}) {
  DirectorySummary summary;
  sum(directory, summary);
  lines.push_back(describe(directory, summary));
  std::vector<std::string> subdirectories;
  for (const auto& name : summary.subdirectories) subdirectories.emplace_back(name.data());
  std::sort(subdirectories.begin(), subdirectories.end(),
            [](const std::string& a, const std::string& b) { return walkOrder(a, b) < 0; });
  for (const std::string& name : subdirectories) {
    if (beforeFirstChild) beforeFirstChild(directory + name);
    walkSummed(directory + name + "\\", sum, lines);
  }
}

// The summary made entry by entry from a search, as the walker's own path counts.
void summariseBySearch(ListingDrive& drive, const std::string& directory,
                       const FileSelection& selection, DirectorySummary& summary) {
  summary = DirectorySummary();
  FoundEntry entry;
  int result = drive.findFirst(directory.c_str(), "*.*", selection.mask, entry);
  if (result == dosPathNotFound || result == dosAccessDenied || result == dosOtherVolume) {
    summary.status = result;
    if (const char* reason = drive.failureReason()) summary.failure = reason;
    return;
  }
  for (; result == 0; result = drive.findNext(entry)) summariseEntry(selection, entry, summary);
}

// A tree with every kind of entry a selection tells apart: hidden, system, read-only and
// archived files, empty, small and big ones, dates on both sides of the bounds, program
// names and files the machine says it runs, hidden and system directories, one directory
// that cannot be read and one that cannot be entered.
void growForSelections(SharedMachine& machine) {
  grow(machine);
  for (const char* parent : {"", "alpha", "delta/Beta Dir", "zeta"}) {
    const std::string at = parent;
    const std::string below = at.empty() ? "" : at + "/";
    machine.add(at, "hidden.sys", attrHidden | attrSystem, 3000, 0x5000);
    machine.add(at, "secret.dat", attrHidden, 0, 0x4000);
    machine.add(at, "tool.exe", attrReadOnly, 600000, 0x3000);
    machine.add(at, "run.me", attrArchive, 4097, 0x2000, 1);
    machine.add(at, "keep.com", 0, 1, 0x6000, 0);
    machine.add(at, "Huge Archive.tar", attrArchive, 5000000000, 0x4500);
    machine.add(at, ".hidden dir", attrDirectory | attrHidden);
    machine.add(below + ".hidden dir", "inner.txt", attrArchive, 12, 0x4100);
    machine.add(at, "system dir", attrDirectory | attrSystem);
    machine.add(below + "system dir", "boot.bin", attrSystem, 512, 0x4200);
  }
  machine.add("", "locked", attrDirectory);
  machine.add("locked", "inside.txt", attrArchive, 5);
  machine.unreadable("locked");
  machine.add("alpha", "closed", attrDirectory);
  machine.refuse("alpha/closed");
}

// The summed path gives what the searches give, for every selection, with and without
// helpers: the walk's figures do not depend on who summed them.
TEST(ReadAhead, SummariesAreWhatTheSearchesSum) {
  auto selection = [](std::uint8_t mask) {
    FileSelection chosen;
    chosen.mask = mask;
    return chosen;
  };
  std::vector<std::pair<std::string, FileSelection>> selections;
  selections.emplace_back("everything", selection(0x16));
  selections.emplace_back("no hidden or system", selection(0x14));
  selections.emplace_back("no subdirectories", selection(0x06));
  {
    FileSelection chosen = selection(0x16);
    chosen.excludes = {"*.TXT", "TOOL.*", "A\\B", ""};
    selections.emplace_back("exclusions", chosen);
  }
  {
    FileSelection chosen = selection(0x16);
    chosen.criteria.archiveOnly = true;
    chosen.criteria.minSize = 1;
    chosen.criteria.maxSize = 600000;
    selections.emplace_back("archived, sizes bounded", chosen);
  }
  {
    FileSelection chosen = selection(0x16);
    chosen.criteria.sinceDate = 0x3000;
    chosen.criteria.beforeDate = 0x4500;
    selections.emplace_back("dates bounded", chosen);
  }
  {
    FileSelection chosen = selection(0x16);
    chosen.bigFileBytes = 4096;
    chosen.driveSaysExecutable = true;
    chosen.clusterBytes = 4096;
    selections.emplace_back("big, executable by the machine, 4 KiB clusters", chosen);
  }
  {
    FileSelection chosen = selection(0x16);
    chosen.clusterBytes = 3000;
    selections.emplace_back("clusters not a power of two", chosen);
  }
  for (const auto& each : selections) {
    const std::string& label = each.first;
    const FileSelection& chosen = each.second;
    SharedMachine plain;
    growForSelections(plain);
    std::vector<std::string> expected;
    walkSummed(
        "\\",
        [&](const std::string& directory, DirectorySummary& summary) {
          summariseBySearch(plain, directory, chosen, summary);
        },
        expected);
    ASSERT_GT(expected.size(), (chosen.mask & attrDirectory) != 0 ? 150u : 0u) << label;
    for (unsigned helpers : {0u, 3u}) {
      SharedMachine machine;
      growForSelections(machine);
      if (helpers != 0) machine.startReadAhead(limits(helpers, 512));
      bool waited = false;
      std::vector<std::string> lines;
      walkSummed(
          "\\",
          [&](const std::string& directory, DirectorySummary& summary) {
            summary.subdirectories.emplace_back();  // what a summary replaces
            EXPECT_TRUE(machine.summariseDirectory(directory.c_str(), chosen, summary));
          },
          lines,
          [&](const std::string& child) {
            if (waited || helpers == 0) return;
            waited = true;
            NativeNames names;
            machine.nativeNamesOf(child.c_str(), names);
            machine.settle();
          });
      EXPECT_EQ(lines, expected) << label << ", " << helpers << " helpers";
      if (helpers != 0 && (chosen.mask & attrDirectory) != 0) {
        EXPECT_GT(machine.summariesAhead(), 100u) << label;
      }
      // A search after a summary still sees the directory whole.
      Trace after;
      walk(machine, "\\", after, chosen.mask);
      Trace plainAfter;
      walk(plain, "\\", plainAfter, chosen.mask);
      EXPECT_EQ(after.lines, plainAfter.lines) << label;
    }
  }
}

// Large directories summed in chunks, by helpers on their own reads and with the walk on its
// own (the root, which no helper reads ahead), give what the searches sum, for selections
// that count by attributes, sizes, dates, names and program extensions.
TEST(ReadAhead, LargeDirectoriesSummedInChunksSumAsTheSearchesDo) {
  auto wide = [](SharedMachine& machine) {
    growForSelections(machine);
    for (const std::string& at : {std::string(), std::string("alpha")}) {
      for (int f = 0; f < 1500; ++f) {
        const std::uint8_t attributes = f % 7 == 0   ? attrHidden
                                        : f % 3 == 0 ? attrReadOnly
                                                     : attrArchive;
        machine.add(at, "entry number " + std::to_string(f) + (f % 5 == 0 ? ".exe" : ".data"),
                    attributes, f % 11 == 0 ? 0 : 700 * f,
                    static_cast<std::uint16_t>(0x21 + f % 4000));
      }
      for (int d = 0; d < 30; ++d) machine.add(at, "wide sub " + std::to_string(d), attrDirectory);
    }
  };
  std::vector<std::pair<std::string, FileSelection>> selections(3);
  selections[0].first = "everything";
  selections[0].second.mask = 0x16;
  selections[1].first = "exclusions and bounds";
  selections[1].second.mask = 0x16;
  selections[1].second.excludes = {"*.EXE", "ENTRYN~1.*"};
  selections[1].second.criteria.minSize = 1;
  selections[1].second.criteria.sinceDate = 0x200;
  selections[2].first = "no hidden, 4 KiB clusters";
  selections[2].second.mask = 0x14;
  selections[2].second.clusterBytes = 4096;
  selections[2].second.bigFileBytes = 100000;
  for (const auto& each : selections) {
    const std::string& label = each.first;
    const FileSelection& chosen = each.second;
    SharedMachine plain;
    wide(plain);
    std::vector<std::string> expected;
    walkSummed(
        "\\",
        [&](const std::string& directory, DirectorySummary& summary) {
          summariseBySearch(plain, directory, chosen, summary);
        },
        expected);
    for (unsigned helpers : {0u, 4u}) {
      SharedMachine machine;
      wide(machine);
      if (helpers != 0) {
        machine.awaitHelperStat("");
        machine.startReadAhead(limits(helpers, 512));
      }
      std::vector<std::string> lines;
      walkSummed(
          "\\",
          [&](const std::string& directory, DirectorySummary& summary) {
            EXPECT_TRUE(machine.summariseDirectory(directory.c_str(), chosen, summary));
          },
          lines);
      EXPECT_EQ(lines, expected) << label << ", " << helpers << " helpers";
      if (helpers != 0) {
        EXPECT_GT(machine.helperStats(""), 0) << label << ": the walk summed its own alone";
      }
    }
  }
}

}  // namespace
}  // namespace kestan
