// Comparing a scan with an earlier one: the baseline's reading and refusals, and a tree scanned,
// changed and scanned again through the real program, in the report, the records and -O.
#include "records/baseline.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "run/hostile/hostile_support.h"

namespace kestan::testing {
namespace {

constexpr const char* header = R"({"type":"header","format":1,"program":"kestan","version":"2.3"})";

std::string directoryRecord(const std::string& dosPath, const std::string& line, int files,
                            int bytes) {
  return R"({"type":"directory","dos_path":")" + dosPath +
         R"(","pattern":"*.*","depth":1,"line":")" + line + R"(","files":)" +
         std::to_string(files) +
         R"(,"executable":0,"big":0,"archive":0,"hidden":0,"system":0,"read_only":0,"bytes":)" +
         std::to_string(bytes) + R"(,"allocated_bytes":4096,"latest":"2026-12-20"})";
}

TEST(Baseline, FindsEachDirectoryByTheFormItsRecordsGive) {
  Baseline baseline;
  std::string reason;
  const std::string text = std::string(header) + "\n" +
                           directoryRecord(R"(C:\\UTIL)", "own", 2, 10) + "\n" +
                           directoryRecord(R"(C:\\UTIL)", "subs", 5, 70) + "\n" +
                           directoryRecord(R"(C:\\UTIL\\OLD \u00e9)", "own", 3, 60) + "\n" +
                           R"({"type":"summary","area":"C:\\*.*"})" + "\n";
  ASSERT_TRUE(baseline.loadText(text, reason)) << reason;
  EXPECT_EQ(baseline.directoryCount(), 2u);
  Baseline::Directory* util = baseline.find(nullptr, "C:\\UTIL");
  ASSERT_NE(util, nullptr);
  EXPECT_EQ(baseline.lineFigures(*util, false).fileCount, 2);
  EXPECT_EQ(baseline.lineFigures(*util, true).totalBytes, 70);
  EXPECT_EQ(baseline.lineFigures(*util, false).latestDate, packDosDate(2026, 12, 20));
  EXPECT_EQ(Baseline::dosPathOf(*util), "C:\\UTIL");
  // A DOS name's code page 437 bytes are found again from the records' \u form, and a child
  // is linked under its parent.
  Baseline::Directory* old = baseline.find(nullptr, "C:\\UTIL\\OLD \x82");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(util->firstChild, baseline.indexOf(*old));
  EXPECT_EQ(baseline.find(nullptr, "C:\\OTHER"), nullptr);
}

TEST(Baseline, RefusesWhatIsNotAStreamOfRecords) {
  const struct {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"empty", "", "empty"},
      {"no header", directoryRecord(R"(C:\\A)", "own", 1, 1), "no header record"},
      {"not JSON", "hello", "not a record"},
      {"a newer format", R"({"type":"header","format":2})", "newer format"},
      {"figures missing",
       std::string(header) + "\n" + R"({"type":"directory","dos_path":"C:\\A","line":"own"})",
       "line 2: a directory record without its figures"},
      {"a cut record",
       std::string(header) + "\n" + directoryRecord(R"(C:\\A)", "own", 1, 1).substr(0, 40),
       "line 2: not a record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Baseline baseline;
    std::string reason;
    EXPECT_FALSE(baseline.loadText(c.text, reason));
    EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
  }
}

RunRequest request(std::vector<std::string> arguments, std::vector<std::string> environment) {
  RunRequest r;
  r.arguments = std::move(arguments);
  r.environment = std::move(environment);
  return r;
}

// The report's lines from the column title on: what does not depend on the time of the run.
std::string fromTitleLine(const std::string& report) {
  const std::size_t title = report.find("nmbr");
  const std::size_t start = report.rfind('\n', title);
  return report.substr(start + 1);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Baseline, ATreeChangedSinceItsBaselineShowsExactlyItsChanges) {
  if (programPath().empty()) GTEST_SKIP() << "KESTAN_BINARY is not set";
  ScratchTree tree;
  tree.directory("t");
  tree.file("t/keep.txt", "12345");
  tree.directory("t/grows");
  tree.file("t/grows/log", "1");
  tree.directory("t/same");
  tree.file("t/same/s", "s");
  tree.directory("t/removed");
  tree.directory("t/removed/inner");
  tree.file("t/removed/inner/r", "rr");
  tree.directory("t/oldname");
  tree.file("t/oldname/o", "ooo");
  // Two names that are one text once their bytes are shown, and only one of them changes.
  tree.directory("t/x\xff");
  tree.file("t/x\xff/f", "1");
  tree.directory("t/x\xc2\xa0");
  tree.file("t/x\xc2\xa0/f", "1");
  const std::string area = tree.path("t");
  // Every file with the same date, so that only the figures the changes touch differ.
  auto stamp = [&] {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(area)) {
      if (entry.is_regular_file()) {
        tree.modified(entry.path().string().substr(tree.root().size() + 1), 1798156800);
      }
    }
  };
  stamp();
  ProgramRun before = runKestan(request({area}, {"KESTANFORMAT=jsonl"}));
  ASSERT_EQ(before.status, 0) << before.errors;
  const std::string baseline = tree.path("base.jsonl");
  {
    std::ofstream out(baseline, std::ios::binary);
    out << before.output;
  }

  // A file added, a file grown, a directory removed, one added, one renamed.
  tree.file("t/added.txt", "abc");
  tree.file("t/grows/log", std::string(5000, 'x'));
  tree.file("t/x\xff/f", "12");
  ScratchTree::removeAll(tree.path("t/removed"));
  tree.directory("t/fresh");
  tree.file("t/fresh/f", "f");
  ASSERT_EQ(std::rename(tree.path("t/oldname").c_str(), tree.path("t/newname").c_str()), 0);
  stamp();

  const std::string compare = "KESTANBASELINE=" + baseline;
  ProgramRun report = runKestan(request({area, "-P"}, {compare}));
  ASSERT_EQ(report.status, 0) << report.errors;
  const std::vector<std::string> lines = linesOf(fromTitleLine(report.output));
  // A directory's line, with the continuation line that holds its figures when its name runs
  // past the name column.
  auto lineOf = [&](const std::string& start) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(start, 0) != 0) continue;
      if (lines[i].size() > 24 || i + 1 == lines.size()) return lines[i];
      return lines[i] + lines[i + 1];
    }
    return std::string("(no line " + start + ")");
  };
  // Each changed directory shows only its signed changes; the unchanged one shows none.
  EXPECT_NE(lineOf("\xc3\xc4GROWS").find("+4,999"), std::string::npos) << report.output;
  EXPECT_EQ(lineOf("\xc3\xc4SAME").find_first_of("+-0123456789", 6), std::string::npos)
      << lineOf("\xc3\xc4SAME");
  EXPECT_NE(lineOf("\xc3\xc4"
                   "FRESH (new)")
                .find("+1"),
            std::string::npos)
      << report.output;
  EXPECT_NE(lineOf("\xc3\xc4NEWNAME (new)").find("+3"), std::string::npos) << report.output;
  EXPECT_NE(lineOf("\xc3\xc4OLDNAME (gone)").find("-3"), std::string::npos) << report.output;
  EXPECT_NE(lineOf("\xc3\xc4REMOVED & subs (gone)").find("-2"), std::string::npos) << report.output;
  EXPECT_NE(lineOf("\xb3 \xc3\xc4INNER (gone)").find("-2"), std::string::npos) << report.output;

  // Records: every directory with what it had then, the gone ones as records of their own.
  ProgramRun records = runKestan(request({area}, {compare, "KESTANFORMAT=jsonl"}));
  ASSERT_EQ(records.status, 0) << records.errors;
  int gone = 0;
  int fresh = 0;
  int grownByBytes = 0;
  int sameByText = 0;
  for (const std::string& line : linesOf(records.output)) {
    const bool changed = line.find("\"bytes\":2,") != std::string::npos;
    if (line.find("78ff\"") != std::string::npos && changed) ++grownByBytes;
    if (line.find("x\\u00a0\",\"host_path_bytes\":null") != std::string::npos &&
        line.find("\"bytes\":1,") != std::string::npos &&
        line.find("\"before\":{\"files\":1") != std::string::npos) {
      ++sameByText;
    }
    if (line.find("\"type\":\"gone\"") != std::string::npos) ++gone;
    if (line.find("\"type\":\"directory\"") != std::string::npos) {
      EXPECT_NE(line.find("\"before\":"), std::string::npos) << line;
      if (line.find("\"before\":null") != std::string::npos) ++fresh;
    }
  }
  EXPECT_EQ(gone, 3);   // REMOVED, its INNER, OLDNAME
  EXPECT_EQ(fresh, 2);  // FRESH, NEWNAME
  EXPECT_EQ(grownByBytes, 1) << records.output;
  EXPECT_EQ(sameByText, 1) << records.output;

  // Command lines only for what grew, shrank or is new: not SAME, nothing gone.
  ProgramRun commands = runKestan(request({area, "-O\"echo %P%\""}, {compare}));
  ASSERT_EQ(commands.status, 0) << commands.errors;
  std::string selected;
  for (const std::string& line : linesOf(commands.output)) {
    const std::size_t cut = line.find_last_of('\\', line.size() - 2);
    selected += line.substr(cut + 1) + " ";
  }
  const std::string changedByBytes =
      records.output.find(
          "X_~1\",\"pattern\":\"*.*\",\"long_name\":\"x\\u00a0\",\"long_name_bytes\":\"78ff\"") !=
              std::string::npos
          ? "X_~1\\ "
          : "X_~2\\ ";
  EXPECT_EQ(selected, "FRESH\\ GROWS\\ NEWNAME\\ " + changedByBytes + "T\\ ") << commands.output;
}

}  // namespace
}  // namespace kestan::testing
