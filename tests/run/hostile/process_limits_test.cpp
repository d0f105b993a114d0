// The whole program under the limits an ordinary user's process has: few descriptors, a small
// address space, and any number of threads reading directories. Whatever the limit, a walk of a
// tree of a few thousand directories (a wide one, a deep one, hidden ones) gives the records and
// the report that one thread without limits gives, nothing on standard error, and status 0.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <regex>
#include <string>
#include <vector>

#include "run/hostile/hostile_support.h"

namespace kestan {
namespace {

using testing::canRunAsNobody;
using testing::endedCleanly;
using testing::programPath;
using testing::ProgramRun;
using testing::runKestan;
using testing::RunRequest;
using testing::ScratchTree;
using testing::withoutFreeSpace;

// About 3,000 directories: one holding 2,000 subdirectories, a chain 5 deep, 1,100 in three
// levels with files of every kind, and hidden directories with files at every level of those.
// The walk holds a descriptor for each directory of its path (and the working directory's
// drive for each of its own), so the chain is as deep as 16 descriptors allow with the working
// directory two levels down.
void grow(ScratchTree& tree) {
  tree.directory("wide");
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "wide/member " + std::to_string(i);
    tree.directory(name);
    if (i % 3 == 0) tree.file(name + "/notes.txt", std::string(i % 97, 'w'));
  }
  std::string deep = "deep";
  tree.directory(deep);
  for (int depth = 1; depth <= 5; ++depth) {
    deep += "/level" + std::to_string(depth);
    tree.directory(deep);
    tree.file(deep + "/step.txt", std::string(depth, 'd'));
  }
  for (int a = 0; a < 10; ++a) {
    const std::string top = "bush/branch" + std::to_string(a);
    if (a == 0) tree.directory("bush");
    tree.directory(top);
    tree.directory(top + "/.cache");
    tree.file(top + "/.cache/kept.txt", "hidden");
    for (int b = 0; b < 10; ++b) {
      const std::string middle = top + "/Twig Number " + std::to_string(b);
      tree.directory(middle);
      tree.file(middle + "/run.sh", "#!/bin/sh\n", 0755);
      tree.file(middle + "/Read Me.txt", std::string(a * 10 + b, 'r'));
      for (int c = 0; c < 10; ++c) {
        const std::string leaf = middle + "/leaf." + std::to_string(c);
        tree.directory(leaf);
        tree.file(leaf + "/data.bin", std::string(c * 7, 'b'));
        if (c % 4 == 0) tree.file(leaf + "/.dot.txt", "h");
      }
    }
  }
}

// Until it goes, the process's soft descriptor limit is limit (0: as it was); the program run
// meanwhile inherits it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    if (limit == 0) return;
    rlimit reduced = saved_;
    reduced.rlim_cur = limit;
    set_ = ::setrlimit(RLIMIT_NOFILE, &reduced) == 0;
  }
  ~DescriptorLimit() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

struct Command {
  const char* name;
  std::vector<std::string> arguments;
  bool records;  // KESTANFORMAT=jsonl
};

struct Limits {
  rlim_t descriptors;  // 0: as the tests run
  long memoryKiB;      // 0: none
};

std::string normalized(const ProgramRun& run, bool records) {
  if (!records) return withoutFreeSpace(run.output);
  return std::regex_replace(run.output, std::regex("\"free_bytes\":[0-9]+"), "\"free_bytes\":0");
}

ProgramRun runUnder(const ScratchTree& tree, const Command& command, const Limits& limits,
                    int threads, bool asNobody) {
  RunRequest request;
  request.arguments = command.arguments;
  request.environment = {"KESTANDRIVES=D=" + tree.root(),
                         "KESTANTHREADS=" + std::to_string(threads)};
  if (command.records) request.environment.push_back("KESTANFORMAT=jsonl");
  request.directory = tree.root();
  request.asNobody = asNobody;
  request.memoryLimitKiB = limits.memoryKiB;
  request.timeoutSeconds = 60;
  DescriptorLimit descriptors(limits.descriptors);
  if (limits.descriptors != 0 && !descriptors.set()) {
    ADD_FAILURE() << "cannot lower the descriptor limit to " << limits.descriptors;
  }
  return runKestan(request);
}

TEST(ProcessLimits, EveryLimitAndThreadCountGivesWhatOneThreadWithoutLimitsGives) {
  if (programPath().empty()) GTEST_SKIP() << "KESTAN_BINARY is not set";
  ScratchTree tree;
  grow(tree);
  const std::vector<Command> commands = {
      {"records of *.TXT", {"D:\\*.TXT", "-RT"}, true},
      {"report with hidden files", {"D:\\", "-RT", "-CH"}, false},
  };
  const std::vector<Limits> table = {
      {0, 0}, {16, 0}, {64, 0}, {256, 0}, {1024, 0}, {0, 524288}, {0, 131072}, {64, 524288},
  };
  std::vector<bool> users = {false};
  if (::geteuid() == 0 && canRunAsNobody()) users.push_back(true);
  for (const bool asNobody : users) {
    for (const Command& command : commands) {
      const ProgramRun expected = runUnder(tree, command, {0, 0}, 1, asNobody);
      ASSERT_TRUE(endedCleanly(expected)) << command.name;
      ASSERT_EQ(expected.status, 0) << command.name;
      const std::string wanted = normalized(expected, command.records);
      // Every directory of the tree is there: not one lost to a limit.
      if (command.records) {
        const auto directories = std::count(wanted.begin(), wanted.end(), '\n');
        ASSERT_GT(directories, 3100) << wanted.substr(0, 2000);
      }
      for (const Limits& limits : table) {
        if (limits.memoryKiB > 0 && testing::addressSanitizer) continue;
        for (const int threads : {1, 2, 8, 64}) {
          const ProgramRun run = runUnder(tree, command, limits, threads, asNobody);
          const std::string where = std::string(command.name) + (asNobody ? " as nobody" : "") +
                                    ", ulimit -n " + std::to_string(limits.descriptors) + " -v " +
                                    std::to_string(limits.memoryKiB) + ", " +
                                    std::to_string(threads) + " threads";
          EXPECT_TRUE(endedCleanly(run)) << where;
          EXPECT_EQ(run.status, 0) << where;
          EXPECT_TRUE(normalized(run, command.records) == wanted) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestan
