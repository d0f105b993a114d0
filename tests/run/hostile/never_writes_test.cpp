// The program never writes what it scans: a FAT image and a host tree keep their bytes, their
// times and their entries through runs of every kind, and read-only ones are scanned as well as
// writable ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/hostile/hostile_support.h"
#include "support/example_tree.h"

namespace kestan::testing {
namespace {

const std::int64_t september2001 = 1000000000;

using kestan::testing::shellQuote;

// Runs a command of the FAT tools; false when it fails.
bool tool(const std::string& command) {
  return std::system(("MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// The runs made on each drive: reports in several modes, patterns, criteria, printer paging,
// and command lines.
std::vector<std::vector<std::string>> runsOn(const std::string& drive) {
  return {{drive + "\\", "-RA"},
          {drive + "\\", "-RT", "-FN20C12S12H8R8Y8"},
          {drive + "\\*.TXT", "-RS", "-CH"},
          {drive + "\\SUB", "-PP"},
          {drive + "\\", "-ORD %F%\\n"},
          {drive + "\\ROOT.TXT", "-S", "-CG1"}};
}

class NeverWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
  }

  // A 1.44 MB floppy image in the scratch tree: ROOT.TXT (5 bytes), a long name (2 bytes), a
  // hidden system file (3 bytes), SUB\A.TXT (3 bytes, read-only), SUB\DEEP\B.DAT (10 bytes).
  // Empty when the FAT tools are missing.
  std::string makeImage() {
    if (!haveTool("mkfs.fat") || !haveTool("mcopy") || !haveTool("mmd") || !haveTool("mattrib")) {
      return std::string();
    }
    const std::string image = tree.path("floppy.img");
    tree.directory("source");
    tree.file("source/root.txt", "12345");
    tree.file("source/long.txt", "zz");
    tree.file("source/a.txt", "abc");
    tree.file("source/b.dat", "0123456789");
    const std::string i = " -i " + shellQuote(image) + " ";
    const std::string source = shellQuote(tree.path("source")) + "/";
    bool made = tool("mkfs.fat -C " + shellQuote(image) + " 1440") && tool("mmd" + i + "::SUB") &&
                tool("mmd" + i + "::SUB/DEEP") &&
                tool("mcopy" + i + source + "root.txt ::ROOT.TXT") &&
                tool("mcopy" + i + source + "long.txt '::Long File Name.txt'") &&
                tool("mcopy" + i + source + "a.txt ::HIDDEN.SYS") &&
                tool("mattrib" + i + "+h +s ::HIDDEN.SYS") &&
                tool("mcopy" + i + source + "a.txt ::SUB/A.TXT") &&
                tool("mattrib" + i + "+r ::SUB/A.TXT") &&
                tool("mcopy" + i + source + "b.dat ::SUB/DEEP/B.DAT");
    if (!made) return std::string();
    ScratchTree::removeAll(tree.path("source"));
    tree.modified("floppy.img", september2001);
    return image;
  }

  // A host tree holding the same names: ROOT.TXT, a long name, SUB\A.TXT, SUB\DEEP\B.DAT.
  std::string makeHostTree() {
    tree.directory("host");
    tree.file("host/ROOT.TXT", "12345");
    tree.file("host/Long File Name.txt", "zz");
    tree.directory("host/SUB");
    tree.file("host/SUB/A.TXT", "abc");
    tree.directory("host/SUB/DEEP");
    tree.file("host/SUB/DEEP/B.DAT", "0123456789");
    for (const char* entry : {"host/ROOT.TXT", "host/Long File Name.txt", "host/SUB/A.TXT",
                              "host/SUB/DEEP/B.DAT", "host/SUB/DEEP", "host/SUB", "host"}) {
      tree.modified(entry, september2001);
    }
    return tree.path("host");
  }

  ScratchTree tree;
};

TEST_F(NeverWrites, AnImageKeepsItsBytesAndTimes) {
  const std::string image = makeImage();
  if (image.empty()) GTEST_SKIP() << "mkfs.fat and mtools are needed";
  const auto before = snapshotTree(tree.root());
  for (const std::vector<std::string>& arguments : runsOn("A:")) {
    ProgramRun run = runKestan(arguments, {"KESTANDRIVES=A=" + image});
    ASSERT_TRUE(endedCleanly(run)) << arguments[0] << " " << arguments[1];
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("Invalid file specification"), std::string::npos) << run.output;
  }
  // The image was read: its tree is reported.
  ProgramRun run = runKestan({"A:\\", "-RT", "-FN20C12S12H8R8Y8"}, {"KESTANDRIVES=A=" + image});
  EXPECT_EQ(withoutFreeSpace(report(run)),
            std::string(20, ' ') + "        nmbr        size    #hid    #r/o    #sys\n" +
                "A:\\*.*                         3          10       1               1\n" +
                "`-SUB                          1           3               1        \n" +
                "  `-DEEP                       1          10                        \n");
  EXPECT_EQ(snapshotTree(tree.root()), before);
}

TEST_F(NeverWrites, AHostTreeKeepsItsBytesTimesAndEntries) {
  const std::string host = makeHostTree();
  const auto before = snapshotTree(tree.root());
  for (const std::vector<std::string>& arguments : runsOn("D:")) {
    ProgramRun run = runKestan(arguments, {"KESTANDRIVES=D=" + host});
    ASSERT_TRUE(endedCleanly(run)) << arguments[0] << " " << arguments[1];
    EXPECT_EQ(run.status, 0) << run.output;
  }
  // Started inside the tree, with the default area: nothing is left in the working directory.
  RunRequest request;
  request.directory = host;
  request.arguments = {"-RA"};
  ProgramRun run = runKestan(request);
  ASSERT_TRUE(endedCleanly(run));
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("SUB"), std::string::npos) << run.output;
  EXPECT_EQ(snapshotTree(tree.root()), before);
}

TEST_F(NeverWrites, ReadOnlyImagesAndTreesAreScannedAsWritableOnes) {
  if (!canRunAsNobody()) GTEST_SKIP() << "the program cannot be run as an ordinary user here";
  const std::string image = makeImage();
  const std::string host = makeHostTree();
  const std::string drives = "KESTANDRIVES=D=" + host + (image.empty() ? "" : ";A=" + image);
  std::vector<std::vector<std::string>> runs = runsOn("D:");
  if (!image.empty()) {
    for (const std::vector<std::string>& arguments : runsOn("A:")) runs.push_back(arguments);
  }
  // The report of every run, with the read-only column left out: the host tree's files are
  // read-only once the tree is.
  auto reports = [&](bool asNobody) {
    std::vector<std::string> texts;
    for (std::vector<std::string> arguments : runs) {
      for (std::string& argument : arguments) {
        if (argument == "-FN20C12S12H8R8Y8") argument = "-FN20C12S12H8Y8";
      }
      RunRequest request;
      request.arguments = arguments;
      request.environment = {drives};
      request.asNobody = asNobody;
      ProgramRun run = runKestan(request);
      EXPECT_TRUE(endedCleanly(run));
      EXPECT_EQ(run.status, 0) << run.output;
      // Page headers carry the time of the run; the lines of read-only files differ.
      std::string text =
          std::regex_replace(withoutFreeSpace(run.output),
                             std::regex("[0-9]{2}-[0-9]{2}-[0-9]{2} +[0-9: ]+[ap]"), "(time)");
      texts.push_back(std::regex_replace(text, std::regex("\n[^\n]*READONLY: [0-9]+(?=\n)"), ""));
    }
    return texts;
  };
  const std::vector<std::string> writable = reports(false);
  EXPECT_NE(writable[0].find("SUB"), std::string::npos) << writable[0];

  std::vector<std::string> entries = {host + "/ROOT.TXT", host + "/Long File Name.txt",
                                      host + "/SUB/A.TXT", host + "/SUB/DEEP/B.DAT"};
  if (!image.empty()) entries.push_back(image);
  for (const std::string& entry : entries) ::chmod(entry.c_str(), 0444);
  for (const std::string& directory : {host + "/SUB/DEEP", host + "/SUB", host}) {
    ::chmod(directory.c_str(), 0555);
  }
  const auto before = snapshotTree(tree.root());
  EXPECT_EQ(reports(true), writable);
  EXPECT_EQ(snapshotTree(tree.root()), before);
  if (image.empty()) GTEST_SKIP() << "the image part needs mkfs.fat and mtools";
}

}  // namespace
}  // namespace kestan::testing
