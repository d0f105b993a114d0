// Records of a tree whose names hold every kind of byte stay valid JSON and valid UTF-8.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "run/hostile/hostile_support.h"
#include "support/flat_json.h"

namespace kestan::testing {
namespace {

TEST(RecordNames, HostileNamesGiveValidUtf8Records) {
  ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
  ScratchTree tree;
  const std::string names[] = {
      "bad\xff"
      "byte",  // not UTF-8: read as code page 437 (0xFF is a no-break space)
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
    std::set<std::string> hostPaths;
    for (const std::string& line : linesOf(run.output)) {
      EXPECT_TRUE(isValidUtf8(line)) << line;
      auto record = parseFlatJson(line);
      ASSERT_TRUE(record.has_value()) << line;
      if (record->count("host_path") != 0) hostPaths.insert((*record)["host_path"].text);
    }
    EXPECT_EQ(linesOf(run.output).size(), std::size(names) + 2) << view;  // root and summary
    // In either view a host directory's record names its host path: names that are UTF-8
    // come back as they are, a stray byte as its character.
    EXPECT_EQ(hostPaths.count(tree.root() + "/na\xc3\xafve"), 1u) << view;
    EXPECT_EQ(hostPaths.count(tree.root() + "/new\nline"), 1u) << view;
    EXPECT_EQ(hostPaths.count(tree.root() + "/bad\xc2\xa0" + "byte"), 1u) << view;
  }
}

}  // namespace
}  // namespace kestan::testing
