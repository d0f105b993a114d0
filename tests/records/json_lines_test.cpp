#include "records/json_lines.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "model/settings.h"
#include "records/json_text.h"
#include "report/pager.h"
#include "run/driver.h"
#include "scan/name_pool.h"
#include "support/example_tree.h"
#include "support/flat_json.h"
#include "support/memory_volume.h"

namespace kestan {
namespace {

using testing::JsonValue;
using testing::MemoryVolume;
using testing::parseFlatJson;
using testing::ProgramExit;

std::string dosString(const std::string& bytes) {
  std::string out;
  appendDosString(out, bytes);
  return out;
}

std::string hostString(const std::string& bytes) {
  std::string out;
  appendHostString(out, bytes);
  return out;
}

TEST(JsonText, EveryByteBecomesValidAsciiJson) {
  struct Case {
    std::string bytes;
    std::string dos;
    std::string host;
  } cases[] = {
      {"C:\\UTIL", "\"C:\\\\UTIL\"", "\"C:\\\\UTIL\""},
      {"a\"b", "\"a\\\"b\"", "\"a\\\"b\""},
      {"X\n\x1b[2J\x7f", "\"X\\n\\u001b[2J\\u007f\"", "\"X\\n\\u001b[2J\\u007f\""},
      // Code page 437 in the DOS view: 0x81 is u with diaeresis, 0xC4 a horizontal line.
      {"\x81\xc4", "\"\\u00fc\\u2500\"", "\"\\u00fc\\u2500\""},
      // A host name in UTF-8 keeps its characters, a stray byte its code page 437 reading.
      {"na\xc3\xafve", "\"na\\u251c\\u00bbve\"", "\"na\\u00efve\""},
      {"\xf0\x9f\x93\x81", "\"\\u2261\\u0192\\u00f4\\u00fc\"", "\"\\ud83d\\udcc1\""},
      {"\xff\xc3", "\"\\u00a0\\u251c\"", "\"\\u00a0\\u251c\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dosString(c.bytes), c.dos);
    EXPECT_EQ(hostString(c.bytes), c.host);
    EXPECT_TRUE(parseFlatJson("{\"a\":" + dosString(c.bytes) + "}").has_value());
    EXPECT_TRUE(parseFlatJson("{\"a\":" + hostString(c.bytes) + "}").has_value());
  }
}

// The example tree's report and records, each through the whole program.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetColumnTable();
    testing::addExampleTree(dos, testing::dosDate(1992, 3, 5)).totalClusters = 1031;
  }
  void TearDown() override { namePool = DirNamePool{}; }

  std::string run(const std::string& tail, bool records) {
    dos.tail = tail;
    dos.output.clear();
    dos.diagnostics.clear();
    if (records) {
      dos.environment["KESTANFORMAT"] = "jsonl";
    } else {
      dos.environment.erase("KESTANFORMAT");
    }
    resetPager();
    status = 0;
    try {
      status = runProgram(dos);
    } catch (const ProgramExit& exit) {
      status = exit.status;
    }
    return dos.output;
  }

  MemoryVolume dos;
  int status = 0;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(RecordsTest, RecordsCarryTheFiguresOfTheReportLinesInEveryMode) {
  for (const char* mode : {"A", "S", "N", "T", "1", "2"}) {
    // One column per figure, wide enough that no number is cut or moved.
    const std::string switches = std::string("C:\\ -P -FN30C5E5B5A5H5Y5R5S9O9 -R") + mode;
    std::vector<std::string> report = linesOf(run(switches, false));
    ASSERT_EQ(status, 0);
    // Everything up to the title line (the banner and the title itself).
    while (!report.empty() && report.front().find("nmbr") == std::string::npos) {
      report.erase(report.begin());
    }
    ASSERT_FALSE(report.empty());
    report.erase(report.begin());
    const std::vector<std::string> records = linesOf(run(switches, true));
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(records.empty());
    ASSERT_LE(records.size() - 1, report.size()) << mode;

    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      auto record = parseFlatJson(records[i]);
      ASSERT_TRUE(record.has_value()) << records[i];
      auto& r = *record;
      EXPECT_EQ(r["type"].text, "directory");
      const std::string& line = report[i];
      // The name column ends with the directory's name and " & subs" for a closing line
      // with its subdirectories' totals.
      const std::string name = line.substr(0, 30);
      EXPECT_EQ(name.find(" & subs") != std::string::npos, r["line"].text == "subs") << line;
      const std::string path = r["dos_path"].text;
      const std::string last = path.substr(path.find_last_of('\\') + 1);
      EXPECT_NE(name.find(last.empty() ? "C:\\" : last), std::string::npos) << line;
      const std::string columns = line.substr(30);
      const int widths[] = {5, 5, 5, 5, 5, 5, 5, 9, 9};
      const char* keys[] = {"files",  "executable", "big",   "archive",        "hidden",
                            "system", "read_only",  "bytes", "allocated_bytes"};
      std::size_t start = 0;
      for (int k = 0; k < 9; ++k) {
        std::string field = columns.substr(start, static_cast<std::size_t>(widths[k]));
        start += static_cast<std::size_t>(widths[k]);
        std::string digits;
        for (char c : field) {
          if (c >= '0' && c <= '9') digits += c;
        }
        EXPECT_EQ(digits.empty() ? 0 : std::stoll(digits), r[keys[k]].number())
            << mode << " " << keys[k] << ": " << line;
      }
      EXPECT_EQ(r["latest"].kind == JsonValue::Kind::Null, r["files"].number() == 0);
      if (r["files"].number() != 0) {
        EXPECT_EQ(r["latest"].text, "1992-03-05");
      }
    }
    auto summary = parseFlatJson(records.back());
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ((*summary)["type"].text, "summary");
    EXPECT_EQ((*summary)["free_bytes"].number(), 2048000);
    EXPECT_EQ((*summary)["cluster_bytes"].number(), 2048);
    const bool whole = std::string("A12T").find(mode) != std::string::npos;
    EXPECT_EQ((*summary)["unaccounted_bytes"].kind == JsonValue::Kind::Null, !whole) << mode;
    if (whole) {
      EXPECT_EQ((*summary)["unaccounted_bytes"].number(), 20480);
    }
  }
}

TEST_F(RecordsTest, NoBannerNoPagerAndRefusalsOnStandardError) {
  const std::string records = run("C:\\ -RT", true);
  EXPECT_EQ(records.rfind("{\"type\":\"directory\"", 0), 0u);  // the first byte is a record
  EXPECT_EQ(linesOf(records).size(), 8u);                      // seven directories, one summary

  run("Q:\\ C:\\DOS", true);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(dos.diagnostics,
            "kestan: Q:\\: invalid file specification (no such drive, a path above its root, or "
            "one longer than a DOS path)\n");
  EXPECT_EQ(dos.output.find("Invalid"), std::string::npos);

  for (const char* format : {"xml", "jsonl "}) {
    dos.environment["KESTANFORMAT"] = format;
    dos.tail = "C:\\";
    dos.output.clear();
    dos.diagnostics.clear();
    status = 0;
    try {
      runProgram(dos);
    } catch (const ProgramExit& exit) {
      status = exit.status;
    }
    EXPECT_EQ(status, 99) << format;
    EXPECT_EQ(dos.output, "");
    EXPECT_NE(dos.diagnostics.find("unknown output format"), std::string::npos);
  }
  run("C:\\ -O\"RD %F%\"", true);
  EXPECT_EQ(status, 99);
  EXPECT_NE(dos.diagnostics.find("contradict"), std::string::npos);
}

}  // namespace
}  // namespace kestan
