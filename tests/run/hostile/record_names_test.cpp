// Records of a tree whose names hold every kind of byte stay valid JSON and valid UTF-8.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "run/hostile/hostile_support.h"
#include "support/flat_json.h"

namespace kestan::testing {
namespace {

TEST(RecordNames, HostileNamesGiveValidUtf8RecordsAndTheirExactBytes) {
  ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
  ScratchTree tree;
  const std::string names[] = {
      "bad\xff"
      "byte",  // not UTF-8: read as code page 437 (0xFF is a no-break space)
      "bad\xc2\xa0"
      "byte",  // the same text in UTF-8: the exact bytes keep the two apart
      "new\nline",
      "q\"uote",
      "back\\slash",
      "na\xc3\xafve",
      "tab\there",
      "esc\x1b[2J",
      "-rf",
  };
  for (const std::string& name : names) tree.directory(name);
  for (const char* view : {"KESTANVIEW=dos", "KESTANVIEW=native"}) {
    RunRequest request;
    request.arguments = {"D:\\", "-RT"};
    request.environment = {"KESTANDRIVES=D=" + tree.root(), "KESTANFORMAT=jsonl", view};
    const ProgramRun run = runKestan(request);
    ASSERT_TRUE(endedCleanly(run));
    EXPECT_EQ(run.status, 0);
    std::set<std::string> hostPaths;      // as a script reading the records gets them back
    std::set<std::string> readablePaths;  // the readable strings alone
    for (const std::string& line : linesOf(run.output)) {
      EXPECT_TRUE(isValidUtf8(line)) << line;
      auto record = parseFlatJson(line);
      ASSERT_TRUE(record.has_value()) << line;
      if ((*record)["type"].text != "directory") continue;
      auto& r = *record;
      ASSERT_EQ(r["host_path"].kind, JsonValue::Kind::String) << line;
      readablePaths.insert(r["host_path"].text);
      if (r["host_path_bytes"].kind == JsonValue::Kind::Null) {
        hostPaths.insert(r["host_path"].text);
        continue;
      }
      const std::string hex = r["host_path_bytes"].text;
      std::string bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      hostPaths.insert(bytes);
    }
    EXPECT_EQ(linesOf(run.output).size(), std::size(names) + 3) << view;  // header, root, summary
    // In either view a host directory's record names its host path: names that are UTF-8
    // come back as they are, a stray byte as its character, with the exact bytes beside it.
    EXPECT_EQ(hostPaths.count(tree.root() + "/na\xc3\xafve"), 1u) << view;
    EXPECT_EQ(hostPaths.count(tree.root() + "/new\nline"), 1u) << view;
    EXPECT_EQ(readablePaths.count(tree.root() + "/bad\xc2\xa0" + "byte"), 1u) << view;
    EXPECT_EQ(readablePaths.size(), std::size(names)) << view;  // the two bad bytes agree
    for (const std::string& name : names) {
      EXPECT_EQ(hostPaths.count(tree.root() + "/" + name), 1u) << view << " " << name;
    }
  }
}

}  // namespace
}  // namespace kestan::testing
