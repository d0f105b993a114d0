// The program tells what went wrong: failed writes, a reader that has gone, memory that runs
// out, settings it cannot use, the character set of the locale. Each case runs the real
// program and looks at its standard output, its standard error and its status.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "run/hostile/hostile_support.h"

namespace kestan::testing {
namespace {

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HonestOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
    // A tree of 300 directories, three levels deep, with a file in each.
    for (int a = 0; a < 10; ++a) {
      tree.directory("A" + std::to_string(a));
      for (int b = 0; b < 29; ++b) {
        const std::string path = "A" + std::to_string(a) + "/B" + std::to_string(b);
        tree.directory(path);
        tree.file(path + "/F.TXT", "x");
      }
    }
    drives = "KESTANDRIVES=D=" + tree.root();
  }

  RunRequest request(std::vector<std::string> arguments) {
    RunRequest r;
    r.arguments = std::move(arguments);
    r.environment = {drives};
    return r;
  }

  ScratchTree tree;
  std::string drives;
};

TEST_F(HonestOutput, AFullDeviceStopsTheRunWithItsCause) {
  RunRequest r = request({"D:\\", "-P"});
  r.outputFile = "/dev/full";
  const ProgramRun run = runKestan(r);
  ASSERT_TRUE(endedOnItsOwn(run));
  EXPECT_EQ(run.status, 99);
  EXPECT_EQ(run.errors, "kestan: cannot write the output: No space left on device\n");
}

TEST_F(HonestOutput, AReaderThatHasGoneEndsTheRunQuietly) {
  RunRequest r = request({"D:\\", "-P"});
  r.closedPipe = true;
  const ProgramRun run = runKestan(r);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.signal, SIGPIPE);
  EXPECT_EQ(run.errors, "");
}

TEST_F(HonestOutput, AScriptOnAFullDiskEndsWithAWholeCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  ScratchTree disk;
  if (::mount("none", disk.root().c_str(), "tmpfs", 0, "size=4k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  const std::string script = disk.path("clean.bat");
  RunRequest r = request({"D:\\", "-O\"RD %F%\\n\""});
  r.outputFile = script;
  const ProgramRun run = runKestan(r);
  const std::string written = readWhole(script);
  ::umount(disk.root().c_str());
  ASSERT_TRUE(endedOnItsOwn(run));
  EXPECT_EQ(run.status, 99);
  EXPECT_EQ(run.errors, "kestan: cannot write the output: No space left on device\n");

  // Every line written is a whole command of the run that has room.
  const ProgramRun whole = runKestan(request({"D:\\", "-O\"RD %F%\\n\""}));
  ASSERT_EQ(whole.status, 0);
  const std::vector<std::string> all = linesOf(whole.output);
  const std::set<std::string> commands(all.begin(), all.end());
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');
  const std::vector<std::string> lines = linesOf(written);
  EXPECT_LT(lines.size(), all.size());
  for (const std::string& line : lines) EXPECT_EQ(commands.count(line), 1u) << line;
}


TEST_F(HonestOutput, MemoryThatRunsOutStopsWithOutOfMemory) {
  // The address sanitizer reserves far more address space than any such limit allows.
  if (addressSanitizer) GTEST_SKIP() << "the sanitizer build cannot run under a memory limit";
  // The tree as it is, and copied onto a FAT image (whose drive reads ahead with a thread of
  // its own, which such a limit may leave it without).
  struct Area {
    std::string drive;
    std::string mapping;
  };
  std::vector<Area> areas = {{"D:\\", drives}};
  if (haveTool("mkfs.fat") && haveTool("mcopy")) {
    const std::string image = tree.path("tree.img");
    ASSERT_EQ(std::system(("mkfs.fat -C '" + image + "' 4096 >/dev/null 2>&1 && cd '" +
                           tree.root() + "' && MTOOLS_SKIP_CHECK=1 mcopy -s -i '" + image +
                           "' A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 ::/ >/dev/null 2>&1")
                              .c_str()),
              0);
    areas.push_back({"E:\\", "KESTANDRIVES=E=" + image});
  }
  for (const Area& area : areas) {
    // Address-space limits from just enough to start up to enough for the whole run: each
    // run ends whole or with the message, never by an abort. The limits where the program
    // starts but cannot finish span a few hundred KiB only, so the steps are fine.
    int ended = 0;
    int stopped = 0;
    for (long limit = 5000; limit <= 12000; limit += 50) {
      RunRequest r = request({area.drive, "-P"});
      r.environment = {area.mapping};
      r.memoryLimitKiB = limit;
      const ProgramRun run = runKestan(r);
      ASSERT_TRUE(endedOnItsOwn(run)) << area.drive << " " << limit;
      if (run.status == 127) continue;  // too little for the loader to start the program
      if (run.status == 99) {
        ++stopped;
        EXPECT_GE(run.output.size(), 14u);
        EXPECT_EQ(run.output.substr(run.output.size() - 14), "Out of memory\n")
            << area.drive << " " << limit;
      } else {
        ++ended;
        EXPECT_EQ(run.status, 0) << area.drive << " " << limit << ": " << run.errors;
      }
    }
    EXPECT_GT(ended, 0) << area.drive;
    EXPECT_GT(stopped, 0) << area.drive;
  }
}

TEST_F(HonestOutput, SettingsItCannotUseAreRefusedWithAReason) {
  struct Case {
    std::vector<std::string> environment;
    std::string error;  // the start of the one line on standard error
  } cases[] = {
      {{"KESTANCHARSET=bogus"}, "KESTANCHARSET=bogus: unknown character set"},
      {{"KESTANFORMAT=xml"}, "KESTANFORMAT=xml: unknown output format"},
      // A value that would break the line or reach the terminal is shown safely.
      {{"KESTANVIEW=x\ny\x1b[2J"}, "KESTANVIEW=x?y?[2J: unknown view"},
      {{"KESTANPROGRESS=soon"}, "KESTANPROGRESS=soon: not a number of seconds or off"},
      {{"KESTANDRIVES=D"}, "KESTANDRIVES entry \"D\" has no \"=\""},
      {{"KESTANTHREADS=0"}, "KESTANTHREADS=0: not a number of threads from 1 to 64"},
      {{"KESTANTHREADS=65"}, "KESTANTHREADS=65: not a number of threads from 1 to 64"},
      {{"KESTANTHREADS=4x"}, "KESTANTHREADS=4x: not a number of threads from 1 to 64"},
      {{"KESTANTHREADS=99999999999"}, "KESTANTHREADS=99999999999: not a number of threads"},
  };
  for (const Case& c : cases) {
    RunRequest r = request({"D:\\", "-P"});
    r.environment = c.environment;
    const ProgramRun run = runKestan(r);
    ASSERT_TRUE(endedOnItsOwn(run));
    EXPECT_EQ(run.status, 99) << c.error;
    EXPECT_EQ(run.output, "") << c.error;
    EXPECT_EQ(linesOf(run.errors).size(), 1u) << run.errors;
    EXPECT_EQ(run.errors.rfind(c.error, 0), 0u) << run.errors;
  }
}

TEST_F(HonestOutput, AnImageThatCannotBeUsedSaysWhy) {
  if (!haveTool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat is needed";
  ASSERT_EQ(
      std::system(("mkfs.fat -C '" + tree.path("floppy.img") + "' 1440 >/dev/null 2>&1").c_str()),
      0);
  tree.file("notes.txt", "not a volume at all, and far too short for one");
  struct Case {
    std::string mapping;
    int status;
    std::string error;  // a part of the one line on standard error
  } cases[] = {
      {"A=" + tree.path("floppy.img") + "@5", 1,
       "partition 5 does not exist (the image lists no partitions"},
      {"A=" + tree.path("notes.txt"), 1, "A: is not usable: " + tree.path("notes.txt") + ": "},
      {"A=" + tree.path("floppy.img") + "/", 99, "is not a directory or a file"},
  };
  for (const Case& c : cases) {
    RunRequest r;
    r.arguments = {"A:\\", "-P"};
    r.environment = {"KESTANDRIVES=" + c.mapping};
    const ProgramRun run = runKestan(r);
    ASSERT_TRUE(endedOnItsOwn(run));
    EXPECT_EQ(run.status, c.status) << c.mapping;
    EXPECT_EQ(linesOf(run.errors).size(), 1u) << run.errors;
    EXPECT_NE(run.errors.find(c.error), std::string::npos) << run.errors;
  }
}

TEST_F(HonestOutput, TheLocaleChoosesTheCharacterSetInAPipeToo) {
  struct Case {
    std::string locale;
    std::string tee;  // how the tree's tee is written
  } cases[] = {
      {"LANG=C.UTF-8", "\xE2\x94\x9C\xE2\x94\x80"},
      {"LC_ALL=C", "\xC3\xC4"},
      {"LANG=en_US.ISO-8859-1", "\xC3\xC4"},
  };
  for (const Case& c : cases) {
    RunRequest r = request({"D:\\", "-P", "-R1"});
    r.environment.push_back(c.locale);
    const ProgramRun run = runKestan(r);
    ASSERT_TRUE(endedCleanly(run));
    EXPECT_NE(run.output.find("\n" + c.tee + "A0 & subs"), std::string::npos) << c.locale << "\n"
                                                                              << run.output;
  }
}

}  // namespace
}  // namespace kestan::testing
