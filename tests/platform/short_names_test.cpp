/*
 * Holds the making of 8.3 names to its rules, from the test of a single name to the aliases of a
 * whole directory. assignShortNames takes all host names of one directory at once, because the
 * number in an alias depends on the other names there, and returns the DOS names in the order of
 * its input. isShortName says which names can keep their own form. extensionShapeOf sees one name
 * alone, so it is compared with what assignShortNames gives for the same name among others.
 */
#include "platform/short_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/dos_services.h"

namespace kestan {
namespace {

// Lower case is accepted because the name is judged as if upper-cased. The limits are met exactly
// by "ABCDEFGH.ABC" (8 and 3); one more character on either side fails, as do a second dot, a dot
// at either end and an empty name.
TEST(ShortNameTest, ValidNamesOnceUpperCased) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"README.TXT", true},   {"readme.txt", true}, {"A", true},
      {"ABCDEFGH.ABC", true}, {"~$X.DOC", true},    {"A-B_C{1}.(2)", true},
      {"ABCDEFGHI", false},   {"A.ABCD", false},    {".bashrc", false},
      {"a.b.c", false},       {"a b", false},       {"a+b", false},
      {"abc.", false},        {"", false},          {"A[1]", false},
      {"caf\xc3\xa9", false}, {"what?", false},     {"x*y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isShortName(c.name), c.valid) << c.name;
}

// The base loses its spaces and dots and is cut to make room for "~1"; the extension is what
// follows the last dot, cut to three. In "x[1];y,z+w=v.t x t" the base becomes "X_1__Y" after six
// characters and the extension "TXT" once its spaces go. Each byte above ASCII gives its own "_",
// so the two bytes of an accented letter give two. A base with nothing left becomes "_".
TEST(ShortNameTest, AliasesForNamesThatDoNotFit) {
  struct Case {
    const char* host;
    const char* dos;
  };
  const Case cases[] = {
      {"readme.txt", "README.TXT"},
      {"Makefile", "MAKEFILE"},
      {"My Documents", "MYDOCU~1"},
      {".bashrc", "BASHRC~1"},
      {".config.old", "CONFIG~1.OLD"},
      {"a.b.c.txt", "ABC~1.TXT"},
      {"report.markdown", "REPORT~1.MAR"},
      {"x[1];y,z+w=v.t x t", "X_1__Y~1.TXT"},
      {"caf\xc3\xa9.txt", "CAF__~1.TXT"},
      // Printable characters a short name cannot hold become "_" as well, so that an alias
      // never holds a wildcard or a path separator.
      {"what?.txt", "WHAT_~1.TXT"},
      {"a\\b*c", "A_B_C~1"},
      {"...", "_~1"},
      {" .txt", "_~1.TXT"},
      {"archive.tar.gz", "ARCHIV~1.GZ"},
  };
  for (const Case& c : cases) {
    // Each name is assigned alone, so no neighbour can hold the number 1.
    std::vector<std::string> names = assignShortNames({c.host});
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], c.dos) << c.host;
  }
}

TEST(ShortNameTest, NamesDifferingOnlyInCaseBothGetAliases) {
  std::vector<std::string> names = assignShortNames({"Readme.txt", "README.TXT", "other.txt"});
  // Handed out in byte order of the host names: "README.TXT" sorts before "Readme.txt".
  EXPECT_EQ(names, (std::vector<std::string>{"README~2.TXT", "README~1.TXT", "OTHER.TXT"}));
}

// "LONGFI~1.TXT" is a valid short name on the host and keeps its form even though it comes second
// in the list. The two long names must step over it and take 2 and 3.
TEST(ShortNameTest, AliasesAvoidNamesThatKeepTheirOwnForm) {
  std::vector<std::string> names =
      assignShortNames({"longfilename.txt", "LONGFI~1.TXT", "longfiles.txt"});
  EXPECT_EQ(names, (std::vector<std::string>{"LONGFI~2.TXT", "LONGFI~1.TXT", "LONGFI~3.TXT"}));
}

TEST(ShortNameTest, LongerNumbersShortenTheBase) {
  std::vector<std::string> hosts;
  // The zero keeps byte order equal to counting order; without it "longname10.data" would sort
  // before "longname2.data" and take an earlier number.
  for (int i = 1; i <= 12; ++i)
    hosts.push_back("longname" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".data");
  std::vector<std::string> names = assignShortNames(hosts);
  EXPECT_EQ(names[0], "LONGNA~1.DAT");
  EXPECT_EQ(names[8], "LONGNA~9.DAT");
  // Base and number share eight characters: six letters with "~9", five with "~10".
  EXPECT_EQ(names[9], "LONGN~10.DAT");
  EXPECT_EQ(names[11], "LONGN~12.DAT");
}

// The list mixes names that differ only in case, long names with a common start and a host name
// that looks like an alias, the cases where order could change a number.
TEST(ShortNameTest, SameNamesGiveSameAliasesInAnyOrder) {
  std::vector<std::string> hosts = {
      "Data.csv",   "data.CSV",          "My Documents",      "my documents", ".profile",
      "readme.txt", "Long name one.txt", "Long name two.txt", "LONGNA~1.TXT", "x"};
  std::vector<std::string> expected = assignShortNames(hosts);
  std::mt19937 random(42);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> order(hosts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::vector<std::string> shuffled;
    for (std::size_t i : order) shuffled.push_back(hosts[i]);
    std::vector<std::string> names = assignShortNames(shuffled);
    // Place i of the shuffled list holds hosts[order[i]], so its alias is compared with the one at
    // order[i].
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(names[i], expected[order[i]]);
  }
}

TEST(ShortNameTest, EveryNameOfALargeDirectoryIsUniqueAndFits) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 3000; ++i)
    hosts.push_back("Photo from holiday " + std::to_string(i) + ".jpeg");
  std::vector<std::string> names = assignShortNames(hosts);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // Sorting brings equal names together, so one pass over neighbours finds a duplicate.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  for (const std::string& name : names) {
    EXPECT_TRUE(isShortName(name)) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".JPE");
  }
}

// What a summed file is judged by: everything from the first dot of its DOS name on, told
// without the other names (a kept form, an alias, or a twin's alias).
TEST(ShortNameTest, TheExtensionShapeIsThatOfTheDosName) {
  const std::vector<std::string> names = {
      "readme.txt", "README.TXT", "Long Name.Text", ".profile",  "..two dots",     "a.b.c.d",
      "x. y z",     "abc.",       "ABC.DEF",        "...",       "archive.tar.gz", " .x",
      "a..b",       "ok",         "name.e x e",     "tilde~1.~x"};
  const std::vector<std::string> dos = assignShortNames(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t dot = dos[i].find('.');
    // The expected shape puts "~" in place of the base: "ABC~1.D" gives "~.D", and a name without
    // a dot gives "~" alone.
    const std::string expected = "~" + (dot == std::string::npos ? "" : dos[i].substr(dot));
    char shape[nameSlotSize];
    const std::size_t length = extensionShapeOf(names[i], shape);
    EXPECT_EQ(std::string(shape, length), expected) << names[i] << " as " << dos[i];
    // The returned length must also be where the terminating zero stands.
    EXPECT_EQ(std::strlen(shape), length) << names[i];
  }
}

}  // namespace
}  // namespace kestan
