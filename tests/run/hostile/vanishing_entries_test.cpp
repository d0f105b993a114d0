// Whole runs on an in-memory volume that changes under the walker: entries vanish, or turn from
// directories into files, between two searches, or between the status of an area and its
// search. Each run must give the report of what it could still find, and end normally.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>

#include "model/settings.h"
#include "report/pager.h"
#include "run/driver.h"
#include "run/hostile/hostile_support.h"
#include "scan/name_pool.h"
#include "support/example_tree.h"
#include "support/memory_volume.h"

namespace kestan {
namespace {

using testing::MemoryVolume;
using testing::ProgramExit;

// A volume that applies a change just before a given call: "findFirst TEXT" before the search
// of TEXT, "findNext TEXT" before the first step of that search after its first entry,
// "fileStatus PATH" before that status. Each change is applied once.
class ChangingVolume : public MemoryVolume {
 public:
  // The key is the exact text of the awaited call, so a second change for the same call replaces
  // the first. Register it before runProgram starts.
  void before(const std::string& call, std::function<void(MemoryVolume&)> change) {
    changes_[call] = std::move(change);
  }
  // Changes that never found their call.
  std::vector<std::string> pending() const {
    // apply() erases a change when it runs, so an empty list means that each registered call
    // really came.
    std::vector<std::string> calls;
    for (const auto& [call, change] : changes_) calls.push_back(call);
    return calls;
  }

  int findFirst(const char* text, std::uint8_t mask, FoundEntry& entry) override {
    apply("findFirst " + std::string(text));
    // findNext() receives no text of its own, so the text is kept here to build its key.
    lastSearch_ = text;
    return MemoryVolume::findFirst(text, mask, entry);
  }
  int findNext(FoundEntry& entry) override {
    // The key names the search started last, which is the right one only while a single search is
    // open at a time. Later steps of the same search build the same key, but by then the change
    // has been erased.
    apply("findNext " + lastSearch_);
    return MemoryVolume::findNext(entry);
  }
  PathKind fileStatus(const char* path) override {
    apply("fileStatus " + std::string(path));
    return MemoryVolume::fileStatus(path);
  }

 private:
  void apply(const std::string& call) {
    auto found = changes_.find(call);
    if (found == changes_.end()) return;
    // The change is moved out and its entry erased before it runs. It works on this same volume,
    // so a search or status call made inside it would come back to apply() and would otherwise
    // find the change again.
    auto change = std::move(found->second);
    changes_.erase(found);
    change(*this);
  }

  std::map<std::string, std::function<void(MemoryVolume&)>> changes_;
  std::string lastSearch_;
};

struct Case {
  const char* what;
  const char* tail;
  const char* call;
  std::function<void(MemoryVolume&)> change;
  std::string lines;  // the report lines, tree characters made readable
};

// GoogleTest finds this function by its name and prints the description of a failing case instead
// of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.what;
}

class VanishingEntries : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The column table and the pager state are global and outlive a run, so each case starts by
    // putting them back.
    resetColumnTable();
    resetPager();
    MemoryVolume::Drive& drive = testing::addExampleTree(dos);
    drive.totalClustersKnown = false;  // no line on unaccounted space
  }
  void TearDown() override {
    // A run stopped part-way would leave names whose chunks the volume frees.
    namePool = DirNamePool{};
  }

  ChangingVolume dos;
};

// The heading under -FN20C7: 20 blanks over the name column, then the count column, 7 characters
// wide.
const std::string title = std::string(20, ' ') + "   nmbr\n";
// The same figure is expected in each case, also where the change removes files during the run.
const std::string freeLine = " 2,048,000 bytes available on C\n";

TEST_P(VanishingEntries, TheRunReportsWhatItStillFinds) {
  const Case& c = GetParam();
  dos.before(c.call, c.change);
  dos.tail = c.tail;
  // Stays 0 when runProgram returns. A ProgramExit overwrites it, so a run that stops with an
  // error status fails the check below.
  int status = 0;
  try {
    runProgram(dos);
  } catch (const ProgramExit& exit) {
    status = exit.status;
  }
  // A call text that matches nothing would leave the tree unchanged and the case would no longer
  // test a change; this check names the cause.
  EXPECT_TRUE(dos.pending().empty()) << "the change was never made: " << c.call;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::reportOf(dos.output), title + c.lines + freeLine);
  EXPECT_EQ(namePool.poolCount, 0);
  EXPECT_EQ(dos.liveBlocks(), 0u);
  // The search of a directory has to end before that of a subdirectory starts. The names still to
  // be visited wait in the pool meanwhile, which is how they can be out of date when their turn
  // comes.
  EXPECT_LE(dos.maxOpenSearches, 1);
}

// Empties the root directory but leaves the drive itself. The three directories take their
// subtrees with them.
void removeEverything(MemoryVolume& volume) {
  for (const char* name : {"C:\\F0.TXT", "C:\\F1.TXT", "C:\\DOS", "C:\\UTIL", "C:\\WORK"}) {
    volume.remove(name);
  }
}

// A directory whose name was already collected keeps its line, with an empty count if its own
// search finds nothing. In the first case the 4 files below UTIL drop out, so the total is 2 + 5 +
// 4 = 11 instead of 15. In the findNext case the root still counts both files and names all three
// directories, although they are gone after the first entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, VanishingEntries,
    ::testing::Values(
        Case{"a subdirectory removed after its parent's search", "C:\\ -RA -FN20C7",
             "findFirst C:\\UTIL\\*.*", [](MemoryVolume& v) { v.remove("C:\\UTIL"); },
             "C:\\*.*                    2\n"
             "+-DOS                     5\n"
             "+-UTIL                     \n"
             "+-WORK                    4\n"
             "C:\\*.* & subs            11\n"},
        Case{"a subdirectory replaced by a file of the same name", "C:\\ -RA -FN20C7",
             "findFirst C:\\UTIL\\*.*",
             [](MemoryVolume& v) {
               // The directory goes first so that its name is free for the file. The root's count
               // stays 2, not 3, because its search was over before the file appeared.
               v.remove("C:\\UTIL");
               v.addFile("C:\\UTIL", 7);
             },
             "C:\\*.*                    2\n"
             "+-DOS                     5\n"
             "+-UTIL                     \n"
             "+-WORK                    4\n"
             "C:\\*.* & subs            11\n"},
        Case{"a sibling waiting in the name pool removed with its subtree", "C:\\ -RA -FN20C7",
             "findFirst C:\\UTIL\\A\\*.*", [](MemoryVolume& v) { v.remove("C:\\UTIL\\B"); },
             "C:\\*.*                    2\n"
             "+-DOS                     5\n"
             "+-UTIL                     \n"
             "| +-A                     3\n"
             "| +-B                      \n"
             "+-UTIL & subs             3\n"
             "+-WORK                    4\n"
             "C:\\*.* & subs            14\n"},
        Case{"the last subdirectory replaced by a file, drawn as a tree", "C:\\ -RT -FN20C7",
             "findFirst C:\\UTIL\\B\\*.*",
             [](MemoryVolume& v) {
               // B keeps its place as the last branch under UTIL, but B1 gets no line, since B can
               // no longer be searched as a directory.
               v.remove("C:\\UTIL\\B");
               v.addFile("C:\\UTIL\\B", 7);
             },
             "C:\\*.*                    2\n"
             "+-DOS                     5\n"
             "+-UTIL                     \n"
             "| +-A                     3\n"
             "| `-B                      \n"
             "`-WORK                    4\n"},
        Case{"a subdirectory removed between the subdirectory search and the main search",
             "C:\\*.TXT -RA -FN20C7", "findFirst C:\\*.TXT",
             [](MemoryVolume& v) { v.remove("C:\\WORK"); },
             "C:\\*.TXT                  2\n"
             "+-DOS                     5\n"
             "+-UTIL                     \n"
             "| +-A                     3\n"
             "| +-B                      \n"
             "| | +-B1                  1\n"
             "| +-B & subs              1\n"
             "+-UTIL & subs             4\n"
             "+-WORK                     \n"
             "C:\\*.TXT & subs          11\n"},
        Case{"everything removed while the root's search is still being read", "C:\\ -RA -FN20C7",
             "findNext C:\\*.*", removeEverything,
             "C:\\*.*                    2\n"
             "+-DOS                      \n"
             "+-UTIL                     \n"
             "+-WORK                     \n"
             "C:\\*.* & subs             2\n"},
        Case{"the area directory removed between its status and its search", "C:\\WORK -RA -FN20C7",
             "findFirst C:\\WORK\\*.*", [](MemoryVolume& v) { v.remove("C:\\WORK"); },
             "C:\\WORK\\*.*                \n"},
        Case{"the area file removed between its status and its search",
             "C:\\DOS\\F0.TXT -S -FN20C7", "findFirst C:\\DOS\\F0.TXT",
             [](MemoryVolume& v) { v.remove("C:\\DOS\\F0.TXT"); },
             "C:\\DOS\\F0.TXT              \n"},
        Case{"the area directory replaced by a file just before its status", "C:\\WORK -S -FN20C7",
             "fileStatus C:\\WORK",
             [](MemoryVolume& v) {
               // The change comes before the status, so the run sees a file from the start: the
               // area is shown as C:\WORK without \*.* and counts 1.
               v.remove("C:\\WORK");
               v.addFile("C:\\WORK", 7);
             },
             "C:\\WORK                   1\n"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // Test names may not hold blanks or punctuation, so the description is joined into one word
      // with a capital after each blank or comma. An apostrophe is dropped without starting a new
      // word: "its parent's search" gives "ItsParentsSearch".
      std::string name;
      bool upper = true;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        if (*p == ' ' || *p == ',') {
          upper = true;
        } else if (*p != '\'') {
          // toupper is undefined for negative values, which a plain char can have, hence the cast
          // to unsigned char.
          name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
          upper = false;
        }
      }
      return name;
    });

}  // namespace
}  // namespace kestan
