// The browsable export through the real program: the interactive browsers themselves read it
// back, and the totals they find are the report's.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "run/hostile/hostile_support.h"

namespace kestan::testing {
namespace {

// Both figures start at -1, which no run of digits can give, so a stream without the wanted record
// stays apart from a tree of zero bytes.
struct Totals {
  std::int64_t bytes = -1;
  std::int64_t allocated = -1;
};

// The area's own "& subs" record of a jsonl run: the totals of the whole tree.
Totals recordTotals(const std::string& records) {
  std::istringstream lines(records);
  std::string line;
  Totals totals;
  // The quote before the key matters: without it this pattern would also match the end of
  // "allocated_bytes", where an underscore stands before the word.
  const std::regex bytes("\"bytes\":([0-9]+)");
  const std::regex allocated("\"allocated_bytes\":([0-9]+)");
  while (std::getline(lines, line)) {
    // Both marks must stand on the same line. If several lines carry them, the last one gives the
    // totals.
    if (line.find("\"depth\":0") == std::string::npos) continue;
    if (line.find("\"line\":\"subs\"") == std::string::npos) continue;
    std::smatch found;
    if (std::regex_search(line, found, bytes)) totals.bytes = std::stoll(found[1]);
    if (std::regex_search(line, found, allocated)) totals.allocated = std::stoll(found[1]);
  }
  return totals;
}

// Every "asize" and "dsize" of an export summed: what a browser shows as the tree's total.
Totals exportTotals(const std::string& exported) {
  // These figures are added to, so they start at 0 and not at the -1 of a record that was not
  // found.
  Totals totals{0, 0};
  const std::regex figure("\"(asize|dsize)\":([0-9]+)");
  // The first group chooses the total and the second is the number added to it, so one pass over
  // the text fills both.
  for (auto it = std::sregex_iterator(exported.begin(), exported.end(), figure);
       it != std::sregex_iterator(); ++it) {
    ((*it)[1] == "asize" ? totals.bytes : totals.allocated) += std::stoll((*it)[2]);
  }
  return totals;
}

// Binary mode keeps the bytes as the program wrote them. A file that cannot be opened reads as an
// empty string, which the checks on its text then report.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

RunRequest request(std::vector<std::string> arguments, std::vector<std::string> environment) {
  RunRequest r;
  r.arguments = std::move(arguments);
  r.environment = std::move(environment);
  return r;
}

// A tree with a nested directory, an empty one, a file of several clusters and names that JSON
// must escape.
void fillTree(ScratchTree& tree) {
  // The files hold 5 + 70000 + 2 + 3 + 1 = 70011 bytes. The large one makes size and allocation
  // differ: with clusters of 4 KiB it takes 18 of them, 73728 bytes.
  tree.directory("top");
  tree.file("top/a.txt", "hello");
  tree.directory("top/sub");
  tree.file("top/sub/big.bin", std::string(70000, 'x'));
  tree.directory("top/sub/deeper");
  tree.file("top/sub/deeper/q\"uote.txt", "12");
  tree.file("top/sub/deeper/back\\slash", "123");
  tree.directory("top/empty");
  tree.directory("top/caf\xc3\xa9");
  tree.file("top/caf\xc3\xa9/x", "1");
}

// Each area is run twice, first as jsonl for the expected totals and then as an export, whose own
// sums must agree. Browsers that are installed then read that same export file.
TEST(NcduExport, BrowsersReadItBackWithTheReportsTotals) {
  if (programPath().empty()) GTEST_SKIP() << "KESTAN_BINARY is not set";
  ScratchTree tree;
  fillTree(tree);
  struct Area {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
  };
  std::vector<Area> areas = {{"host tree", {tree.path("top")}, {}},
                             {"host tree, native view", {tree.path("top")}, {"KESTANVIEW=native"}}};
  if (haveTool("mkfs.fat") && haveTool("mcopy")) {
    const std::string image = tree.path("tree.img");
    // The image lies beside "top", not in it, so it adds nothing to the host areas. The steps are
    // joined by &&, so a failed one gives a nonzero status, and mmd makes the directories before
    // mcopy fills them. The cd lasts no longer than the shell that system starts.
    ASSERT_EQ(
        std::system(("mkfs.fat -C '" + image + "' 2048 >/dev/null 2>&1 && cd '" + tree.path("top") +
                     "' && export MTOOLS_SKIP_CHECK=1 && mmd -i '" + image +
                     "' ::/sub ::/sub/deeper ::/empty && mcopy -i '" + image +
                     "' a.txt ::/ && mcopy -i '" + image + "' sub/big.bin ::/sub/ && mcopy -i '" +
                     image + "' a.txt ::/sub/deeper/ >/dev/null 2>&1")
                        .c_str()),
        0);
    areas.push_back({"FAT image", {"E:\\"}, {"KESTANDRIVES=E=" + image}});
  }
  for (const Area& area : areas) {
    SCOPED_TRACE(area.name);
    std::vector<std::string> environment = area.environment;
    // The format goes in last so that the second run can replace it through back() and keep the
    // area's own variables.
    environment.push_back("KESTANFORMAT=jsonl");
    ProgramRun records = runKestan(request(area.arguments, environment));
    ASSERT_EQ(records.status, 0) << records.errors;
    const Totals expected = recordTotals(records.output);
    // This also stops the area when no record matched, since the total is then still -1.
    ASSERT_GT(expected.bytes, 0) << records.output;

    environment.back() = "KESTANFORMAT=ncdu";
    RunRequest exportRun = request(area.arguments, environment);
    exportRun.outputFile = tree.path("export.json");
    ProgramRun exported = runKestan(exportRun);
    ASSERT_EQ(exported.status, 0) << exported.errors;
    ASSERT_EQ(exported.errors, "");
    const std::string text = readWhole(exportRun.outputFile);
    EXPECT_EQ(text.rfind("[1,2,{\"progname\":\"kestan\"", 0), 0u) << text;
    const Totals mine = exportTotals(text);
    EXPECT_EQ(mine.bytes, expected.bytes);
    EXPECT_EQ(mine.allocated, expected.allocated);

    if (haveTool("ncdu")) {
      // The browser reads the export and writes its own: the same totals.
      const std::string again = tree.path("again.json");
      // With -o ncdu writes a file and opens no screen, so the test needs no terminal.
      ASSERT_EQ(std::system(("ncdu -f '" + exportRun.outputFile + "' -o '" + again +
                             "' </dev/null >/dev/null 2>&1")
                                .c_str()),
                0)
          << text;
      const Totals theirs = exportTotals(readWhole(again));
      EXPECT_EQ(theirs.bytes, expected.bytes);
      EXPECT_EQ(theirs.allocated, expected.allocated);
    }
    // The opening bracket tells a directory from a file: in this format a directory is an array
    // that begins with its own entry, while a file is a bare object.
    const std::regex directory("\\[\\{\"name\":\"[^\"]*\",\"asize\":0,\"dsize\":([0-9]+)");
    // The other browser takes every directory itself to fill 4 KiB, whatever the export says:
    // its totals are comparable where every directory does (clusters of that size).
    bool fourKiB = true;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), directory);
         it != std::sregex_iterator(); ++it) {
      // One directory of another size is enough to leave the second browser out.
      fourKiB = fourKiB && (*it)[1] == "4096";
    }
    if (haveTool("gdu") && fourKiB) {
      const std::string listing = tree.path("gdu.txt");
      ASSERT_EQ(std::system(("gdu -n -p -s --no-prefix -f '" + exportRun.outputFile + "' >'" +
                             listing + "' 2>&1")
                                .c_str()),
                0);
      // The options ask for a bare summary with plain numbers, so the first word of the listing is
      // the total in bytes.
      std::istringstream words(readWhole(listing));
      std::int64_t used = -1;
      words >> used;
      EXPECT_EQ(used, expected.allocated) << readWhole(listing);
    }
  }
}

TEST(NcduExport, RefusesWhatOneTreeCannotHold) {
  if (programPath().empty()) GTEST_SKIP() << "KESTAN_BINARY is not set";
  ScratchTree tree;
  fillTree(tree);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* says;
  };
  // Both directories of the first case exist, so the refusal comes from their number and not from
  // a missing path.
  const Case cases[] = {
      {"two areas", {tree.path("top/sub"), tree.path("top/empty")}, "exports one area"},
      {"command lines", {tree.path("top"), "-O\"echo %P%\""}, "contradict each other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = runKestan(request(c.arguments, {"KESTANFORMAT=ncdu"}));
    EXPECT_EQ(run.status, 99);
    // The refusal must come before the first byte of the export, or a reader would be left with a
    // broken file.
    EXPECT_EQ(run.output, "");
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
  }
}

}  // namespace
}  // namespace kestan::testing
