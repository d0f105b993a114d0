// Host command lines run under a real POSIX shell: wherever a code stands in the template
// (outside quotes, inside single or double quotes, inside a command substitution, joined to
// other text), every hostile directory name arrives as the one word it is, and nothing in it
// runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "command/expand_command.h"

namespace kestan {
namespace {

// Runs script with /bin/sh in directory, and gives what it wrote on standard output.
std::string runUnderShell(const std::string& directory, const std::string& script) {
  const std::string scriptPath = directory + "/../script.sh";
  {
    std::ofstream out(scriptPath, std::ios::binary);
    out << script << '\n';
  }
  const std::string command = "cd '" + directory + "' && /bin/sh ../script.sh 2>/dev/null";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(no shell)";
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

TEST(ShellContexts, EveryCodeInEveryContextGivesOneLiteralWord) {
  if (::access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no /bin/sh";
  char scratch[] = "/tmp/kshellXXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  // The shell runs in an empty directory, so that "touch PWNED" leaves a trace there and a
  // wildcard that the template leaves to the shell matches nothing.
  const std::string cwd = std::string(scratch) + "/cwd";
  ASSERT_EQ(::mkdir(cwd.c_str(), 0700), 0);

  const std::string names[] = {
      "it's",
      "a\"b",
      "$(touch PWNED)",
      "`touch PWNED`",
      "$HOME",
      "${HOME}",
      "back\\slash",
      "a\\$b\\`c\\\"d\\\\",
      "trail\\",
      "x'\"$(touch PWNED)\"'y",
      "'; touch PWNED; '",
      "\"; touch PWNED; \"",
      "sp ace  two",
      "*",
      "-rf",
      "new\nline",
      "tab\there",
      "!bang;&|<>(){}#~",
      "na\xc3\xafve",
  };
  // Each context: the template around the code, and what printf writes around the word.
  struct Context {
    const char* label;
    const char* before;  // template text before the code
    const char* after;   // and after it
    const char* wordBefore;
    const char* wordAfter;
  } contexts[] = {
      {"outside", "printf '<%s>' ", "", "", ""},
      {"joined outside", "printf '<%s>' x", "y", "x", "y"},
      {"single quotes", "printf '<%s>' 'x", "y'", "x", "y"},
      {"double quotes", "printf '<%s>' \"x", "y\"", "x", "y"},
      {"substitution in double quotes", "printf '<%s>' \"$(printf '%s' ", ")\"", "", ""},
      {"single quotes in a substitution", "printf '<%s>' \"$( (printf '%s' 'x", "y') )\"", "x",
       "y"},
      {"backquotes", "v=`printf '%s' ", "`; printf '<%s>' \"$v\"", "", ""},
      {"double quotes in backquotes", "v=`printf '%s' \"x", "y\"`; printf '<%s>' \"$v\"", "x", "y"},
      {"backquotes in double quotes", "printf '<%s>' \"`printf '%s' ", "`\"", "", ""},
      {"after escaped quotes", "printf '<%s>' \\'x", "y\\'", "'x", "y'"},
  };
  for (const std::string& name : names) {
    const std::string host = std::string(scratch) + "/" + name;
    for (const Context& context : contexts) {
      for (const char* code : {"P", "D", "F", "N"}) {
        const std::string templateText =
            std::string(context.before) + "%" + code + "%" + context.after;
        std::string word = code[0] == 'N' ? "*.*" : host + "/";
        if (code[0] == 'F') word += "*.*";
        word = context.wordBefore + word + context.wordAfter;
        const std::string command =
            expandHostCommand(templateText.c_str(), "C:\\X\\*.*", host.c_str());
        EXPECT_EQ(runUnderShell(cwd, command), "<" + word + ">")
            << context.label << " %" << code << "% for [" << name << "]: " << command;
        EXPECT_NE(::access((cwd + "/PWNED").c_str(), F_OK), 0)
            << context.label << " %" << code << "% for [" << name << "] ran: " << command;
        ::unlink((cwd + "/PWNED").c_str());
      }
    }
  }
  std::system(("rm -rf '" + std::string(scratch) + "'").c_str());
}

}  // namespace
}  // namespace kestan
