// Host paths on the command line and the native view, through the real program: which DOS area
// an argument becomes, the names the native view shows, and command scripts that a shell runs
// on trees with hostile names.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "run/hostile/hostile_support.h"

namespace kestan::testing {
namespace {

// The area, file count and size of the first report line after the title, in mode T with the
// columns N60 C7 S12: the area stands alone in the name column, so its text has no blank.
struct AreaLine {
  std::string area;
  long files = -1;
  long bytes = -1;
};

long numberOf(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ',' || c == ' '; }),
             text.end());
  return text.empty() ? 0 : std::stol(text);
}

AreaLine areaLineOf(const std::string& output) {
  AreaLine line;
  const std::vector<std::string> lines = linesOf(output);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].find("nmbr") == std::string::npos) continue;
    const std::string& row = lines[i + 1];
    line.area = row.substr(0, row.find(' '));
    line.files = row.size() >= 67 ? numberOf(row.substr(60, 7)) : 0;
    line.bytes = row.size() >= 79 ? numberOf(row.substr(67, 12)) : 0;
    break;
  }
  return line;
}

const std::vector<std::string> areaColumns = {"-P", "-RT", "-FN60C7S12"};

// A directory of /tmp under a valid 8.3 name in upper case, which is its own DOS name whatever
// else /tmp holds (other tests come and go there, and their names could shift an alias).
class StableBase {
 public:
  StableBase() {
    std::srand(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr)));
    for (int attempt = 0; attempt < 1000 && path_.empty(); ++attempt) {
      std::string name = "/tmp/KP";
      for (int i = 0; i < 6; ++i) name += "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[std::rand() % 36];
      if (::mkdir(name.c_str(), 0755) == 0) path_ = name;
    }
    if (path_.empty()) throw std::runtime_error("no stable base directory");
  }
  ~StableBase() { ScratchTree::removeAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class HostPathArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
    // The tree is the only entry of the stable base, so its alias is the same in every run.
    const char* previous = std::getenv("TMPDIR");
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", base.path().c_str(), 1);
    scratch = std::make_unique<ScratchTree>();
    if (previous != nullptr) {
      ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ScratchTree& tree = *scratch;
    tree.directory("My Documents");
    tree.file("My Documents/a.txt", "abc");
    tree.directory("My Documents/deeper directory");
    tree.file("My Documents/deeper directory/b.TXT", "12345");
    tree.directory("na\xC3\xAFve dir");
    tree.file("na\xC3\xAFve dir/c.txt", "1234567");
    tree.directory("src");
    tree.file("src/x.c", std::string(11, 'x'));
    tree.file("src/y.h", std::string(13, 'y'));
    tree.directory("mapped");
    tree.directory("mapped/inner");
    tree.file("mapped/inner/d.txt", std::string(17, 'd'));
    // The DOS area of the tree's root, as its absolute host path makes it.
    RunRequest request;
    request.arguments = {tree.root()};
    request.arguments.insert(request.arguments.end(), areaColumns.begin(), areaColumns.end());
    const ProgramRun run = runKestan(request);
    ASSERT_TRUE(endedCleanly(run));
    rootArea = areaLineOf(run.output).area;
    ASSERT_EQ(rootArea.rfind("C:\\", 0), 0u) << run.output;
    ASSERT_EQ(rootArea.substr(rootArea.size() - 4), "\\*.*");
    rootArea.erase(rootArea.size() - 4);
  }
  void TearDown() override { scratch.reset(); }

  StableBase base;
  std::unique_ptr<ScratchTree> scratch;
  std::string rootArea;  // C:\TMP\KP...\KHOSTI~1, without a pattern
};

TEST_F(HostPathArguments, EachArgumentBecomesTheAreaOfTheDriveThatHoldsIt) {
  const ScratchTree& tree = *scratch;
  struct Case {
    const char* what;
    std::vector<std::string> arguments;  // "@" stands for the tree's root
    std::string directory;               // the working directory, from the root
    std::string drives;                  // KESTANDRIVES, "@" for the tree's root
    std::string area;                    // "@" for the root's DOS area
    long files;
    long bytes;
  };
  const std::vector<Case> cases = {
      {"absolute, with a blank", {"@/My Documents"}, "", "", "@\\MYDOCU~1\\*.*", 1, 3},
      {"relative, with a blank", {"My Documents"}, "", "", "@\\MYDOCU~1\\*.*", 1, 3},
      {"relative through ..",
       {"../My Documents/deeper directory"},
       "src",
       "",
       "@\\MYDOCU~1\\DEEPER~1\\*.*",
       1,
       5},
      {"non-ASCII", {"na\xC3\xAFve dir"}, "", "", "@\\NA__VE~1\\*.*", 1, 7},
      {"a pattern in the last component", {"src/*.c"}, "", "", "@\\SRC\\*.C", 1, 11},
      {"a file", {"@/src/y.h"}, "", "", "@\\SRC\\Y.H", 1, 13},
      {"inside a KESTANDRIVES directory",
       {"@/mapped/inner"},
       "",
       "M=@/mapped",
       "M:\\INNER\\*.*",
       1,
       17},
      {"a DOS area stays as typed", {"SRC\\*.H"}, "", "", "@\\SRC\\*.H", 1, 13},
      {"DOS switches stay switches",
       {"/RT", "/P", "/FN60C7S12", "src"},
       "",
       "",
       "@\\SRC\\*.*",
       2,
       24},
  };
  const auto withRoot = [&](std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunRequest request;
    for (const std::string& argument : c.arguments) {
      request.arguments.push_back(withRoot(argument, tree.root()));
    }
    if (c.arguments.size() == 1) {
      request.arguments.insert(request.arguments.end(), areaColumns.begin(), areaColumns.end());
    }
    request.directory = c.directory.empty() ? tree.root() : tree.path(c.directory);
    if (!c.drives.empty())
      request.environment = {"KESTANDRIVES=" + withRoot(c.drives, tree.root())};
    const ProgramRun run = runKestan(request);
    ASSERT_TRUE(endedCleanly(run));
    EXPECT_EQ(run.status, 0);
    const AreaLine line = areaLineOf(run.output);
    EXPECT_EQ(line.area, withRoot(c.area, rootArea)) << run.output;
    EXPECT_EQ(line.files, c.files) << run.output;
    EXPECT_EQ(line.bytes, c.bytes) << run.output;
  }
}

// Arguments that name nothing on the machine: a "/" and no other is a switch as on DOS; one
// with a "/" after its first character is a host path, named on standard error with its cause,
// while the other areas are still walked and the run ends with 1.
TEST_F(HostPathArguments, WhatAnArgumentThatNamesNothingIs) {
  ScratchTree& tree = *scratch;
  tree.file("old.BAK", "12345678");
  tree.file("keep.txt", "1234");
  struct Case {
    std::vector<std::string> arguments;  // "@" stands for the tree's root
    std::string area;    // the first area line's area ("@" for the root's DOS area); "" none
    long files;          // on that line
    std::string errors;  // standard error, whole
    int status;
  };
  const std::string usage = "usage";
  const std::vector<Case> cases = {
      // Switches: the exclusion holds, the current directory is walked alone.
      {{"/X*.BAK", "/S"}, "@\\*.*", 1, "", 0},
      {{"/S"}, "@\\*.*", 2, "", 0},
      {{"/?"}, usage, 0, "kestan: /?: unknown switch\n", 99},
      {{"/Q*.*"}, usage, 0, "kestan: /Q: unknown switch\n", 99},
      // Host paths that name nothing: nothing walked in their place.
      {{"@/none/dir"}, "", 0, "kestan: @/none/dir: No such file or directory\n", 1},
      {{"@/none/dir", "src"},
       "@\\SRC\\*.*",
       2,
       "kestan: @/none/dir: No such file or directory\n",
       1},
      {{"src/none", "-S"}, "", 0, "kestan: src/none: No such file or directory\n", 1},
      {{"src/none/*.c"}, "", 0, "kestan: src/none/*.c: No such file or directory\n", 1},
      {{"@/keep.txt/x"}, "", 0, "kestan: @/keep.txt/x: Not a directory\n", 1},
      {{"@/keep.txt/*.c"}, "", 0, "kestan: @/keep.txt/*.c: Not a directory\n", 1},
      {{"src/none", "-O\"rd %F%\""}, "", 0, "kestan: src/none: No such file or directory\n", 1},
      // What exists wins: the area of a host path and a DOS pattern.
      {{"src/*.h"}, "@\\SRC\\*.H", 1, "", 0},
  };
  const auto withRoot = [&](std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root);
    return text;
  };
  for (const Case& c : cases) {
    RunRequest request;
    for (const std::string& argument : c.arguments) {
      request.arguments.push_back(withRoot(argument, tree.root()));
    }
    SCOPED_TRACE(request.arguments[0]);
    request.arguments.insert(request.arguments.end(), areaColumns.begin(), areaColumns.end());
    request.directory = tree.root();
    const ProgramRun run = runKestan(request);
    ASSERT_TRUE(endedOnItsOwn(run));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.errors, withRoot(c.errors, tree.root()));
    if (c.area == usage) {
      EXPECT_NE(run.output.find("\nUsage:\n"), std::string::npos) << run.output;
    } else if (c.area.empty()) {
      // No area line: the banner alone, or nothing where the output is a script.
      EXPECT_EQ(run.output.find("*.*"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("Usage:"), std::string::npos) << run.output;
    } else {
      const AreaLine line = areaLineOf(run.output);
      EXPECT_EQ(line.area, withRoot(c.area, rootArea)) << run.output;
      EXPECT_EQ(line.files, c.files) << run.output;
    }
  }
}

TEST_F(HostPathArguments, AnotherVolumeGetsTheFirstFreeLetterOnItsMountPoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a second volume needs root";
  ScratchTree& tree = *scratch;
  tree.directory("volume");
  if (::mount("kestan-test", tree.path("volume").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{tree.path("volume")};
  tree.directory("volume/With Blanks");
  tree.file("volume/With Blanks/e.txt", std::string(19, 'e'));

  RunRequest request;
  request.directory = tree.root();
  // D: is taken by KESTANDRIVES, so the volume becomes E:; the root's own volume stays C:.
  request.environment = {"KESTANDRIVES=D=" + tree.path("mapped")};
  request.arguments = {"volume/With Blanks", "My Documents", "-P", "-RT", "-FN60C7S12"};
  const ProgramRun run = runKestan(request);
  ASSERT_TRUE(endedCleanly(run));
  const AreaLine line = areaLineOf(run.output);
  EXPECT_EQ(line.area, "E:\\WITHBL~1\\*.*") << run.output;
  EXPECT_EQ(line.files, 1);
  EXPECT_EQ(line.bytes, 19);
  EXPECT_NE(run.output.find(rootArea + "\\MYDOCU~1\\*.*"), std::string::npos) << run.output;
  // The page header shows the tail as the parser read it.
  EXPECT_NE(run.output.find("KESTAN E:\\WITHBL~1 " + rootArea.substr(0, 2)), std::string::npos)
      << run.output;
}

// The directories of a tree, from its root.
std::set<std::string> directoriesOf(const std::string& root) {
  std::set<std::string> found;
  for (const auto& [path, description] : snapshotTree(root)) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      found.insert(path.substr(root.size()));
    }
  }
  return found;
}

int runShell(const std::string& script, const std::string& directory) {
  const std::string command = "cd " + directory + " && sh " + script + " 2>/dev/null";
  return std::system(command.c_str());
}

// A tree whose names a shell would take apart, and whose empty directories lie at several
// depths; "outside" lies next to it and must never be touched.
class HostileScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
    for (const char* directory :
         {"tree", "tree/keep", "tree/empty one", "tree/a", "tree/a/b c", "tree/a/b c/d'e",
          "tree/a/b c/d'e/$HOME", "tree/-rf", "tree/new\nline", "tree/na\xC3\xAFve",
          "tree/na\xC3\xAFve/deeper", "tree/full", "tree/full/sub empty", "tree/.hid",
          "tree/semi;colon", "tree/back`tick`", "outside", "outside/empty"}) {
      scratch.directory(directory);
    }
    scratch.directory("tree/" + std::string(200, 'L'));
    scratch.file("tree/keep/file with blanks.txt", "x");
    scratch.file("tree/full/x.txt", "y");
    scratch.file("tree/.hid/.dot", "z");
    scratch.file("tree/semi;colon/$(touch pwned)", "w");
    root = scratch.path("tree");
  }

  // The script for the tree in the native view; charset sets KESTANCHARSET, which must not
  // change a byte of a host path.
  ProgramRun commands(const std::string& mode, const std::string& templateText,
                      const std::string& outputFile, const std::string& charset) {
    RunRequest request;
    request.arguments = {root, mode, "-O\"" + templateText + "\""};
    request.environment = {"KESTANVIEW=native", "KESTANCHARSET=" + charset};
    request.outputFile = outputFile;
    return runKestan(request);
  }

  ScratchTree scratch;
  std::string root;
};

TEST_F(HostileScripts, TheRemovalScriptRemovesTheEmptyDirectoriesDeepestFirst) {
  const std::string script = scratch.path("clean.sh");
  const ProgramRun run = commands("-RN", "rmdir %P%", script, "utf8");
  ASSERT_TRUE(endedCleanly(run));
  EXPECT_EQ(run.status, 0);
  std::ifstream in(script);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every empty directory is named after those below it.
  const std::vector<std::size_t> chain = {text.find("/$HOME/'\n"), text.find("/d'\\''e/'\n"),
                                          text.find("/b c/'\n"), text.find("/tree/a/\n")};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_NE(chain[i], std::string::npos) << i << text;
    if (i > 0) {
      EXPECT_LT(chain[i - 1], chain[i]) << text;
    }
  }

  const std::map<std::string, std::string> outsideBefore = snapshotTree(scratch.path("outside"));
  runShell(script, scratch.root());
  EXPECT_EQ(directoriesOf(root),
            (std::set<std::string>{"", "/keep", "/full", "/.hid", "/semi;colon"}));
  EXPECT_EQ(snapshotTree(scratch.path("outside")), outsideBefore);
  EXPECT_EQ(::access(scratch.path("tree/keep/file with blanks.txt").c_str(), F_OK), 0);
  EXPECT_NE(::access(scratch.path("pwned").c_str(), F_OK), 0);
  EXPECT_NE(::access((scratch.root() + "/tree/pwned").c_str(), F_OK), 0);
}

TEST_F(HostileScripts, MakingAndTouchingActOnTheIntendedDirectoriesOnly) {
  const std::set<std::string> before = directoriesOf(root);
  const std::string makeScript = scratch.path("make.sh");
  ASSERT_TRUE(endedCleanly(commands("-RA", "mkdir %P%made", makeScript, "cp437")));
  const std::string touchScript = scratch.path("touch.sh");
  ASSERT_TRUE(endedCleanly(commands("-RA", "touch %P%seen", touchScript, "utf8")));
  const std::map<std::string, std::string> outsideBefore = snapshotTree(scratch.path("outside"));
  runShell(makeScript, scratch.root());
  runShell(touchScript, scratch.root());

  // Each directory gained a "made" directory and a "seen" file, and nothing else changed.
  std::set<std::string> expected = before;
  for (const std::string& directory : before) expected.insert(directory + "/made");
  EXPECT_EQ(directoriesOf(root), expected);
  for (const std::string& directory : before) {
    struct stat status {};
    EXPECT_EQ(::lstat((root + directory + "/seen").c_str(), &status), 0) << directory;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << directory;
  }
  EXPECT_EQ(snapshotTree(scratch.path("outside")), outsideBefore);
  EXPECT_NE(::access(scratch.path("pwned").c_str(), F_OK), 0);
}

TEST_F(HostileScripts, TheNativeViewShowsTheStoredNamesAndTheDosViewItsAliases) {
  RunRequest request;
  request.arguments = {root, "-P", "-RT", "-FN24"};
  request.environment = {"KESTANCHARSET=utf8"};
  const ProgramRun dosView = runKestan(request);
  request.environment.push_back("KESTANVIEW=native");
  const ProgramRun nativeView = runKestan(request);
  request.environment = {"KESTANCHARSET=cp437", "KESTANVIEW=native"};
  const ProgramRun nativeCp437 = runKestan(request);
  ASSERT_TRUE(endedCleanly(dosView));
  ASSERT_TRUE(endedCleanly(nativeView));
  ASSERT_TRUE(endedCleanly(nativeCp437));

  EXPECT_NE(dosView.output.find("\xE2\x94\x9C\xE2\x94\x80NA__VE~1 "), std::string::npos);
  EXPECT_NE(dosView.output.find("NEW_LI~1"), std::string::npos);
  // The stored names, a control character as "?", in UTF-8 or in code page 437.
  const std::string tee = "\xE2\x94\x9C\xE2\x94\x80";
  const std::string under = "\xE2\x94\x82 \xE2\x94\x94\xE2\x94\x80";
  for (const std::string& shown :
       {tee + "na\xC3\xAFve ", under + "deeper ", tee + "new?line ", tee + "-rf ",
        tee + "empty one ", std::string("\xE2\x94\x94\xE2\x94\x80$HOME "), tee + "back`tick` "}) {
    EXPECT_NE(nativeView.output.find(shown), std::string::npos) << shown << nativeView.output;
  }
  EXPECT_NE(nativeCp437.output.find("\xC3\xC4na\x8Bve "), std::string::npos) << nativeCp437.output;
  // A name longer than its column goes on, and the line's figures follow on the next line.
  const std::string longName = std::string(200, 'L');
  const std::size_t at = nativeView.output.find(longName + "\n");
  ASSERT_NE(at, std::string::npos) << nativeView.output;
}

// A FAT image made with mtools: long names, a long name that differs from its short one only
// in case, a lower-case 8.3 name, non-ASCII, and a long name whose checksum was broken.
class LongNamesOnAnImage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
    if (!haveTool("mformat") || !haveTool("mmd")) GTEST_SKIP() << "mtools is not installed";
    image = scratch.path("names.img");
    const std::string made =
        "mformat -C -f 1440 -v NAMES -i " + image + " :: && mmd -i " + image +
        " '::Long Directory Name' '::Long Directory Name/Inner Folder With Long Name' ::Mixed "
        "::lower ::UPPER '::Broken Checksum Dir' '::caf\xC3\xA9 cr\xC3\xA8me' >/dev/null 2>&1";
    ASSERT_EQ(std::system(made.c_str()), 0);
    breakChecksum("Broke");
  }

  // Changes the checksum byte of the long-name slot whose first five characters are name.
  void breakChecksum(const std::string& name) {
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string units;
    for (char c : name) units += std::string{c, '\0'};
    const std::size_t at = bytes.find(units);
    ASSERT_NE(at, std::string::npos);
    const std::size_t slot = at - 1;
    ASSERT_EQ(static_cast<unsigned char>(bytes[slot + 11]), 0x0F);
    file.seekp(static_cast<std::streamoff>(slot + 13));
    file.put(static_cast<char>(bytes[slot + 13] ^ 0x5A));
  }

  std::string reportWith(std::vector<std::string> environment) {
    RunRequest request;
    request.arguments = {"A:\\", "-P", "-RT", "-FN32"};
    request.environment = std::move(environment);
    request.environment.push_back("KESTANDRIVES=A=" + image);
    request.environment.push_back("KESTANCHARSET=utf8");
    const ProgramRun run = runKestan(request);
    EXPECT_TRUE(endedCleanly(run));
    // The tree lines only: the title, the area and the free space stay as they were.
    std::string lines;
    for (const std::string& line : linesOf(run.output)) {
      if (line.rfind("\xE2\x94", 0) != 0) continue;
      lines += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    }
    return lines;
  }

  ScratchTree scratch;
  std::string image;
};

TEST_F(LongNamesOnAnImage, TheNativeViewShowsLongNamesAndTheDosViewShortOnes) {
  EXPECT_EQ(reportWith({}),
            "├─BROKEN~1\n"
            "├─CAF\xC3\x89"
            "CR~1\n"
            "├─LONGDI~1\n"
            "│ └─INNERF~1\n"
            "├─LOWER\n"
            "├─MIXED\n"
            "└─UPPER\n");
  EXPECT_EQ(reportWith({"KESTANVIEW=native"}),
            "├─BROKEN~1\n"
            "├─caf\xC3\xA9 cr\xC3\xA8me\n"
            "├─Long Directory Name\n"
            "│ └─Inner Folder With Long Name\n"
            "├─lower\n"
            "├─Mixed\n"
            "└─UPPER\n");
}

TEST_F(LongNamesOnAnImage, ImageDrivesKeepTheirDosPathsInCommands) {
  RunRequest request;
  request.arguments = {"A:\\LONGDI~1", "-RA", "-O\"rmdir %P%\""};
  request.environment = {"KESTANDRIVES=A=" + image, "KESTANVIEW=native"};
  const ProgramRun run = runKestan(request);
  ASSERT_TRUE(endedCleanly(run));
  EXPECT_EQ(run.output, "rmdir A:\\LONGDI~1\\INNERF~1\\\nrmdir A:\\LONGDI~1\\\n");
}

TEST(NativeView, AnUnknownViewIsRefusedWithOneLine) {
  ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
  const ProgramRun run = runKestan({"-P"}, {"KESTANVIEW=long"});
  ASSERT_TRUE(endedOnItsOwn(run));
  EXPECT_EQ(run.status, 99);
  EXPECT_EQ(run.errors, "KESTANVIEW=long: unknown view (use dos or native)\n");
  EXPECT_EQ(runKestan({"-P", "-RT", "-S"}, {"KESTANVIEW=dos"}).status, 0);
}

}  // namespace
}  // namespace kestan::testing
