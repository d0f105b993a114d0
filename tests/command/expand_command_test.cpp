#include "command/expand_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestan {
namespace {

std::string expand(const std::string& templateText, const char* path, std::int16_t size = 200) {
  std::vector<char> out(static_cast<std::size_t>(size) + 16, '#');
  expandCommand(size, out.data(), templateText.c_str(), path);
  for (std::size_t k = static_cast<std::size_t>(size); k < out.size(); ++k) {
    EXPECT_EQ(out[k], '#') << "written past the buffer at " << k;
  }
  return std::string(out.data());
}

TEST(ExpandCommand, TemplatesAndTheirExpansions) {
  const char* path = "C:\\UTIL\\OLD\\*.*";
  struct Case {
    const char* templateText;
    const char* expected;
  } cases[] = {
      {"RD %F%\\n", "RD C:\\UTIL\\OLD\\*.*\n"},
      {"", ""},
      {"%F%|%P%|%D%|%N%", "C:\\UTIL\\OLD\\*.*|C:\\UTIL\\OLD\\|\\UTIL\\OLD\\|*.*"},
      {"%f%|%p%|%d%|%n%", "C:\\UTIL\\OLD\\*.*|C:\\UTIL\\OLD\\|\\UTIL\\OLD\\|*.*"},
      {"%G%%L%%B% %g%%l%%b%", "><| ><|"},
      {"%N%%N%", "*.**.*"},
      // Escapes: only n and N; anything else keeps its backslash and loses its own meaning.
      {"A\\nB\\NC", "A\nB\nC"},
      {"\\t\\\\n", "\\t\\\\n"},
      {"\\%F%", "\\%F"},
      // Percents that open no code.
      {"%X%", "%X"},
      {"%X% ", "%X% "},
      {"%%N%", "%*.*"},
      {"%%", "%"},
      {"%%x", "%%x"},
      {"%%%", "%%"},
      {"50%x %1", "50%x %1"},
      {"%\\n", "%\n"},
      // A code needs its closing percent straight after the letter, and keeps its case.
      {"%Fx", "%Fx"},
      {"%fx", "%fx"},
      {"%F\\n", "%F\n"},
      {"%FF%", "%FF"},
      {"%FF%N%", "%FF*.*"},
      // Unfinished endings are dropped.
      {"ABC%", "ABC"},
      {"ABC%F", "ABC"},
      {"ABC\\", "ABC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand(c.templateText, path), c.expected) << c.templateText;
  }
}

TEST(ExpandCommand, PartsOfARootAndOfAPattern) {
  EXPECT_EQ(expand("%P% %D% %N%", "C:\\*.*"), "C:\\ \\ *.*");
  EXPECT_EQ(expand("%P% %D% %N%", "D:\\UTIL\\*.TXT"), "D:\\UTIL\\ \\UTIL\\ *.TXT");
}

TEST(ExpandCommand, KeepsTheFirstSizeMinusOneCharacters) {
  const char* path = "C:\\UTIL\\OLD\\*.*";
  for (int length : {198, 199, 200, 250}) {
    const std::string full(static_cast<std::size_t>(length), 'x');
    EXPECT_EQ(expand(full, path), full.substr(0, 199)) << length;
  }
  // A substitution straddling the bound is cut in the middle.
  EXPECT_EQ(expand("ABCDE%F%", path, 10), "ABCDEC:\\U");
  EXPECT_EQ(expand("ABC", path, 1), "");
  // However much is dropped, nothing more is stored.
  EXPECT_EQ(expand(std::string(40000, 'y') + "%F%", path, 5), "yyyy");
}

TEST(ExpandHostCommand, PathCodesGiveTheHostPathQuotedForAShell) {
  struct Case {
    const char* templateText;
    const char* hostDirectory;
    const char* expected;
  } cases[] = {
      // Only letters, digits and /._-+ go unquoted.
      {"rmdir %P%", "/home/me/src", "rmdir /home/me/src/"},
      {"%D%|%F%|%N%", "/home/me/src", "/home/me/src/|'/home/me/src/*.*'|*.*"},
      {"rmdir %P%", "/", "rmdir /"},
      {"rmdir %P%", "/a/My Documents", "rmdir '/a/My Documents/'"},
      {"rmdir %P%", "/a/it's", "rmdir '/a/it'\\''s/'"},
      {"rmdir %P%", "/a/$(rm -rf ~);`x`|&<>*?", "rmdir '/a/$(rm -rf ~);`x`|&<>*?/'"},
      {"rmdir %P%", "/a/new\nline", "rmdir '/a/new\nline/'"},
      {"rmdir %P%", "/a/na\xC3\xAFve", "rmdir '/a/na\xC3\xAFve/'"},
      {"rmdir %P%", "/a/-rf", "rmdir /a/-rf/"},
      // A name concatenated after %P% stays in the same word.
      {"touch %P%seen", "/a/b c", "touch '/a/b c/'seen"},
      {"%G%%B%\n%%", "/x", ">|\n%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expandHostCommand(c.templateText, "C:\\X\\*.*", c.hostDirectory), c.expected)
        << c.templateText << " for " << c.hostDirectory;
  }
  EXPECT_EQ(shellQuoted(""), "''");
}

TEST(ExpandHostCommand, ALongHostPathIsNeverCut) {
  const std::string directory = "/" + std::string(5000, 'q') + " x";
  const std::string expected = "'" + directory + "/' '" + directory + "/'";
  EXPECT_EQ(expandHostCommand("%P% %D%", "C:\\X\\*.*", directory.c_str()), expected);
}

}  // namespace
}  // namespace kestan
