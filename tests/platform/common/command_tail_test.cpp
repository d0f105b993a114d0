/*
 * Checks the command tail rebuilt from an argument vector: arguments are joined by single blanks,
 * and text attached to an -O or -SO switch is put back in quotes.
 */
#include "platform/common/command_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestan {
namespace {

std::string tailOf(std::vector<std::string> arguments) {
  // Holds pointers into program and the by-value arguments, so both must outlive the call below.
  std::vector<char*> argv;
  std::string program = "kestan";
  argv.push_back(program.data());
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The count leaves out the closing null: one argument makes three elements and a count of 2.
  return buildCommandTail(static_cast<int>(argv.size() - 1), argv.data());
}

TEST(CommandTailTest, ArgumentsJoinedAndTemplatesQuotedAgain) {
  struct Case {
    std::vector<std::string> arguments;
    std::string tail;
  };
  // Longer than the 127 characters a DOS command tail holds, yet expected back uncut.
  const std::string longArea(200, 'A');
  const Case cases[] = {
      {{}, ""},
      {{"C:\\"}, "C:\\"},
      {{"C:\\", "-RT"}, "C:\\ -RT"},
      {{"-ORD %F%\\n"}, "-O\"RD %F%\\n\""},
      {{"-oecho %F%"}, "-o\"echo %F%\""},
      {{"/ORD"}, "/O\"RD\""},
      {{"-SOx"}, "-SO\"x\""},
      {{"/sso echo"}, "/sso\" echo\""},
      {{"-O"}, "-O"},
      {{"-so"}, "-so"},
      {{"-O\"RD %F%\""}, "-O\"RD %F%\""},
      {{"-Sx"}, "-Sx"},
      {{"-CO3"}, "-CO3"},
      {{"x-Ofoo"}, "x-Ofoo"},
      {{"-RT", "-OCD %F%", "D:\\"}, "-RT -O\"CD %F%\" D:\\"},
      {{"a", "", "b"}, "a  b"},
      {{longArea, "-RA"}, longArea + " -RA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tailOf(c.arguments), c.tail);
  }
}

}  // namespace
}  // namespace kestan
