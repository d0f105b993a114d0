// What the walk leaves out, through the real program: each case's status, its lines on
// standard error, and the commands or records it still writes. A directory the program could
// not read is never named in a command; an area that matched nothing says so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "run/hostile/hostile_support.h"

namespace kestan::testing {
namespace {

TEST(LeftOut, StatusesAndLinesOnStandardError) {
  ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
  ScratchTree tree;
  tree.file("OPEN.TXT", "a");
  tree.directory("LOCKED");
  tree.file("LOCKED/IN.TXT", "bb");
  tree.directory("LOCKED/SUB");
  tree.directory("NOREAD");
  tree.file("NOREAD/IN.TXT", "bb");
  tree.directory("OK");
  tree.file("OK/F.TXT", "ccc");
  tree.directory("OK/SUB");
  tree.directory("EMPTY");
  ::chmod(tree.path("LOCKED").c_str(), 0);     // neither listed nor entered
  ::chmod(tree.path("NOREAD").c_str(), 0311);  // entered, not listed
  const std::string denied =
      "kestan: D:\\LOCKED\\: cannot read directory: Permission denied\n"
      "kestan: D:\\NOREAD\\: cannot read directory: Permission denied\n";
  const std::string root = tree.root();

  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    bool asNobody;
    int status;
    std::string errors;
    std::string output;  // the whole standard output, when not empty
    // When not empty: standard output has a line that holds the first text and the second.
    std::string lineWith;
    std::string lineHolds;
    std::string outputLacks;  // a text standard output never holds, when not empty
  } cases[] = {
      {"commands for empty directories, as an ordinary user",
       {"D:\\", "-RN", "-O\"rm -rf %P%\""},
       {},
       true,
       1,
       denied,
       "rm -rf D:\\EMPTY\\\nrm -rf D:\\OK\\SUB\\\n",
       "",
       "",
       ""},
      {"the same with host paths",
       {"D:\\", "-RN", "-O\"rm -rf '%P%'\""},
       {"KESTANVIEW=native"},
       true,
       1,
       denied,
       "rm -rf '" + root + "/EMPTY/'\nrm -rf '" + root + "/OK/SUB/'\n",
       "",
       "",
       ""},
      {"every directory in mode A",
       {"D:\\", "-O\"%P%\""},
       {},
       true,
       1,
       denied,
       "",
       "D:\\OK\\",
       "D:\\OK\\",
       "LOCK"},
      {"records mark what was not read",
       {"D:\\", "-RT"},
       {"KESTANFORMAT=jsonl"},
       true,
       1,
       denied,
       "",
       "\"dos_path\":\"D:\\\\LOCKED\"",
       "\"mount_point\":false,\"unread\":true,\"files\":0,",
       ""},
      {"a name typed wrong",
       {"D:\\NOSUCHDIR"},
       {},
       false,
       1,
       "kestan: nothing matches D:\\NOSUCHDIR\n",
       "",
       "D:\\NOSUCHDIR",
       "D:\\NOSUCHDIR",
       ""},
      {"a name typed wrong, in command mode",
       {"D:\\NOSUCHDIR", "-O\"echo %P%\""},
       {},
       false,
       1,
       "kestan: nothing matches D:\\NOSUCHDIR\n",
       "",
       "echo D:\\OK\\",
       "echo D:\\OK\\",
       ""},
      {"a pattern that matches nothing",
       {"D:\\*.NONE"},
       {},
       false,
       0,
       "",
       "",
       "D:\\*.NONE",
       "D:\\*.NONE",
       ""},
      {"a file named directly",
       {"D:\\OK\\F.TXT", "-FN20C7"},
       {},
       false,
       0,
       "",
       "",
       "D:\\OK\\F.TXT",
       "      1",
       ""},
      {"a directory's name met deeper down",
       {"D:\\SUB", "-O\"echo %F%\""},
       {},
       false,
       0,
       "",
       "",
       "echo D:\\OK\\SUB\\*.*",
       "echo D:\\OK\\SUB\\*.*",
       ""},
  };
  const bool permissionsApply = canRunAsNobody();
  for (const Case& c : cases) {
    if (c.asNobody && !permissionsApply) continue;
    RunRequest request;
    request.arguments = c.arguments;
    request.environment = c.environment;
    request.environment.push_back("KESTANDRIVES=D=" + root);
    request.asNobody = c.asNobody;
    const ProgramRun run = runKestan(request);
    ASSERT_TRUE(endedOnItsOwn(run)) << c.what;
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_EQ(run.errors, c.errors) << c.what;
    if (!c.output.empty()) {
      EXPECT_EQ(run.output, c.output) << c.what;
    }
    if (!c.lineWith.empty()) {
      bool found = false;
      for (const std::string& line : linesOf(run.output)) {
        if (line.find(c.lineWith) == std::string::npos) continue;
        found = line.find(c.lineHolds) != std::string::npos;
        if (found) break;
      }
      EXPECT_TRUE(found) << c.what << "\n" << run.output;
    }
    if (!c.outputLacks.empty()) {
      EXPECT_EQ(run.output.find(c.outputLacks), std::string::npos) << c.what << "\n" << run.output;
    }
  }
  if (!permissionsApply) GTEST_SKIP() << "permission checks cannot be made to apply here";
}

}  // namespace
}  // namespace kestan::testing
