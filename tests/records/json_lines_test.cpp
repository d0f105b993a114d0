#include "records/json_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "model/settings.h"
#include "platform/dos_errors.h"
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
      // Several bytes to escape within eight: each run ends at its own first one.
      {"AB\x01\x1f\\\"\x7f\x80"
       "CD",
       "\"AB\\u0001\\u001f\\\\\\\"\\u007f\\u00c7CD\"",
       "\"AB\\u0001\\u001f\\\\\\\"\\u007f\\u00c7CD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dosString(c.bytes), c.dos);
    EXPECT_EQ(hostString(c.bytes), c.host);
    EXPECT_TRUE(parseFlatJson("{\"a\":" + dosString(c.bytes) + "}").has_value());
    EXPECT_TRUE(parseFlatJson("{\"a\":" + hostString(c.bytes) + "}").has_value());
  }
}

// Plain text is taken in runs, several bytes at a time: every byte, at every place within a
// long run, reads as it reads alone.
TEST(JsonText, EveryByteInALongRunReadsAsItReadsAlone) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string alone(1, static_cast<char>(byte));
    const std::string dosAlone = dosString(alone).substr(1, dosString(alone).size() - 2);
    const std::string hostAlone = hostString(alone).substr(1, hostString(alone).size() - 2);
    for (std::size_t at = 0; at < 17; ++at) {
      std::string bytes(24, 'a');
      bytes[at] = static_cast<char>(byte);
      const std::string before(at, 'a');
      const std::string after(23 - at, 'a');
      EXPECT_EQ(dosString(bytes), "\"" + before + dosAlone + after + "\"") << byte << " " << at;
      EXPECT_EQ(hostString(bytes), "\"" + before + hostAlone + after + "\"") << byte << " " << at;
    }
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
    std::vector<std::string> records = linesOf(run(switches, true));
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(records.empty());
    // The header first, then the records of the report's lines.
    auto header = parseFlatJson(records.front());
    ASSERT_TRUE(header.has_value()) << records.front();
    EXPECT_EQ((*header)["type"].text, "header");
    EXPECT_EQ((*header)["mode"].text, mode);
    records.erase(records.begin());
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
  EXPECT_EQ(records.rfind("{\"type\":\"header\"", 0), 0u);  // the first byte is a record
  EXPECT_EQ(linesOf(records).size(), 9u);  // the header, seven directories, one summary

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

// The header says what made the stream; every directory record has the same keys, whatever
// became of the directory, and marks a mount point and a directory it could not read.
TEST_F(RecordsTest, AHeaderAndTheSameKeysForEveryDirectory) {
  dos.addDirectory("C:\\MNT");
  dos.addFile("C:\\MNT\\ELSE.TXT", 100);
  dos.find("C:\\MNT")->searchFailure = dosOtherVolume;
  dos.addFile("C:\\UTIL\\A\\NOREAD.TXT", 100);
  dos.find("C:\\UTIL\\A")->searchFailure = dosAccessDenied;
  const std::vector<std::string> records = linesOf(run("C:\\ C:\\DOS\\*.TXT -RA", true));
  EXPECT_EQ(status, 1);  // the directory that could not be read; the mount point is no fault
  EXPECT_EQ(dos.diagnostics, "kestan: C:\\UTIL\\A\\: cannot read directory\n");
  ASSERT_GE(records.size(), 3u);
  auto header = parseFlatJson(records.front());
  ASSERT_TRUE(header.has_value()) << records.front();
  const std::string version = (*header)["version"].text;
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(records.front(),
            "{\"type\":\"header\",\"format\":1,\"program\":\"kestan\",\"version\":\"" + version +
                "\",\"areas\":[\"C:\\\\\",\"C:\\\\DOS\\\\*.TXT\"],\"mode\":\"A\","
                "\"view\":\"dos\"}");
  EXPECT_EQ((*header)["areas"].items, (std::vector<std::string>{"C:\\", "C:\\DOS\\*.TXT"}));
  std::vector<std::string> firstKeys;
  int directories = 0;
  for (const std::string& line : records) {
    auto record = parseFlatJson(line);
    ASSERT_TRUE(record.has_value()) << line;
    auto& r = *record;
    if (r["type"].text != "directory") continue;
    ++directories;
    std::vector<std::string> keys;
    for (const auto& [key, value] : r) keys.push_back(key);
    if (firstKeys.empty()) firstKeys = keys;
    EXPECT_EQ(keys, firstKeys) << line;
    const std::string path = r["dos_path"].text;
    EXPECT_EQ(r["mount_point"].boolean, path == "C:\\MNT") << line;
    EXPECT_EQ(r["unread"].boolean, path == "C:\\UTIL\\A") << line;
    if (path == "C:\\MNT" || path == "C:\\UTIL\\A") {
      EXPECT_EQ(r["files"].number(), 0) << line;
      EXPECT_EQ(r["allocated_bytes"].number(), 0) << line;
    }
    // The UTIL subtree adds nothing of A: B1's one file.
    if (path == "C:\\UTIL" && r["line"].text == "subs") {
      EXPECT_EQ(r["files"].number(), 1) << line;
    }
    // The memory volume keeps no stored names.
    EXPECT_EQ(r["long_name"].kind, JsonValue::Kind::Null);
    EXPECT_EQ(r["host_path_bytes"].kind, JsonValue::Kind::Null);
  }
  EXPECT_EQ(directories, 12);  // eleven lines of the first area (A has no early line), one
  for (const char* key : {"long_name", "long_name_bytes", "host_path", "host_path_bytes",
                          "mount_point", "unread", "latest"}) {
    EXPECT_NE(std::find(firstKeys.begin(), firstKeys.end(), key), firstKeys.end()) << key;
  }
}

// A stored name that is not UTF-8 keeps its exact bytes in hexadecimal beside its readable
// form, so that two names whose readable forms agree stay apart.
TEST(DirectoryRecord, NamesThatAreNotUtf8KeepTheirBytes) {
  DirTotals totals;
  struct Case {
    const char* name;
    const char* hostPath;
    const char* expected;
  } cases[] = {
      {"x\xff", "/t/x\xff",
       "\"long_name\":\"x\\u00a0\",\"long_name_bytes\":\"78ff\",\"host_path\":\"/t/x\\u00a0\","
       "\"host_path_bytes\":\"2f742f78ff\""},
      {"x\xc2\xa0", "/t/x\xc2\xa0",
       "\"long_name\":\"x\\u00a0\",\"long_name_bytes\":null,\"host_path\":\"/t/x\\u00a0\","
       "\"host_path_bytes\":null"},
      {"", "",
       "\"long_name\":\"\",\"long_name_bytes\":null,\"host_path\":null,"
       "\"host_path_bytes\":null"},
      {nullptr, nullptr,
       "\"long_name\":null,\"long_name_bytes\":null,\"host_path\":null,"
       "\"host_path_bytes\":null"},
  };
  for (const Case& c : cases) {
    DirectoryLine line{"X", "C:\\X\\*.*", totals, 1, false};
    line.nativeName = c.name;
    line.hostPath = c.hostPath;
    std::string record;
    formatDirectoryRecord(record, line);
    EXPECT_NE(record.find(c.expected), std::string::npos) << record;
    EXPECT_TRUE(parseFlatJson(record).has_value()) << record;
  }
}

}  // namespace
}  // namespace kestan
