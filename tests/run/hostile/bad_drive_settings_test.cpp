// Bad drive settings: KESTANDRIVES with entries that name no letter, paths that do not exist or
// are neither a directory nor a FAT image, and letters given twice. Each gives one clear line
// and status 99, or an invalid drive, or the drive the last entry for its letter names; never
// a crash or a hang.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "run/hostile/hostile_support.h"

namespace kestan::testing {
namespace {

enum class Outcome {
  Refused,       // one line saying what is wrong, status 99, nothing else
  InvalidDrive,  // the run goes on; D:\ cannot be resolved
  OneFile,       // D: is the tree holding one file
  TwoFiles,      // D: is the tree holding two files
};

struct SettingCase {
  const char* what;
  std::string drives;  // with {ONE}, {TWO}, {FIFO}, {SOCKET}, {TEXT}, {EMPTY}, {CUT}, {IMAGE},
                       // {LOOP}, {DANGLING} and {LINK} standing for the paths the fixture makes
  Outcome outcome;
  std::string directory = "/";  // the working directory
};

void PrintTo(const SettingCase& c, std::ostream* out) {
  *out << c.what;
}

class BadDriveSettings : public ::testing::TestWithParam<SettingCase> {
 protected:
  static void SetUpTestSuite() {
    tree = new ScratchTree();
    tree->directory("one");
    tree->file("one/ONE.TXT", "1");
    tree->directory("two");
    tree->file("two/A.TXT", "1");
    tree->file("two/B.TXT", "2");
    ::mkfifo(tree->path("fifo").c_str(), 0644);
    socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", tree->path("socket").c_str());
    ::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    tree->file("text", "this is not a file system\n");
    tree->file("empty");
    // A first sector that ends in the boot signature and holds nothing else.
    std::string sector(512, '\0');
    sector[510] = '\x55';
    sector[511] = '\xAA';
    tree->file("cut.img", sector);
    tree->link("loop", "loop");
    tree->link("dangling", "nowhere");
    tree->link("link", "one");
    imageMade =
        haveTool("mkfs.fat") &&
        std::system(
            ("mkfs.fat -C '" + tree->path("floppy.img") + "' 1440 >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    ::close(socketFd);
    delete tree;
    tree = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
  }

  // The setting with the fixture's paths put in.
  static std::string expand(std::string text) {
    static const std::vector<std::pair<std::string, std::string>> names = {
        {"{DANGLING}", "dangling"}, {"{SOCKET}", "socket"}, {"{IMAGE}", "floppy.img"},
        {"{EMPTY}", "empty"},       {"{FIFO}", "fifo"},     {"{TEXT}", "text"},
        {"{LOOP}", "loop"},         {"{LINK}", "link"},     {"{ONE}", "one"},
        {"{TWO}", "two"},           {"{CUT}", "cut.img"}};
    for (const auto& [name, relative] : names) {
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        const std::string path = tree->path(relative);
        text.replace(at, name.size(), path);
        at += path.size();
      }
    }
    return text;
  }

  static ScratchTree* tree;
  static int socketFd;
  static bool imageMade;
};

ScratchTree* BadDriveSettings::tree = nullptr;
int BadDriveSettings::socketFd = -1;
bool BadDriveSettings::imageMade = false;

const std::string title = std::string(20, ' ') + "        nmbr\n";

TEST_P(BadDriveSettings, OneClearOutcome) {
  const SettingCase& c = GetParam();
  if (c.drives.find("{IMAGE}") != std::string::npos && !imageMade) {
    GTEST_SKIP() << "mkfs.fat is needed";
  }
  RunRequest request;
  request.environment = {"KESTANDRIVES=" + expand(c.drives)};
  request.arguments = {"D:\\", "-S", "-FN20C12"};
  request.directory = expand(c.directory);
  request.timeoutSeconds = 20;
  ProgramRun run = runKestan(request);
  const bool fileOutcome = c.outcome == Outcome::OneFile || c.outcome == Outcome::TwoFiles;
  ASSERT_TRUE(fileOutcome ? endedCleanly(run) : endedOnItsOwn(run));
  switch (c.outcome) {
    case Outcome::Refused: {
      EXPECT_EQ(run.status, 99);
      // One line on standard error, nothing on standard output.
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(run.errors.rfind("KESTANDRIVES", 0), 0u) << run.errors;
      ASSERT_FALSE(run.errors.empty());
      EXPECT_EQ(run.errors.back(), '\n');
      // One line, with no control byte that would break it or reach the terminal.
      const std::string line = run.errors.substr(0, run.errors.size() - 1);
      for (char ch : line) {
        unsigned char byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
          ADD_FAILURE() << "control byte 0x" << std::hex << int{byte} << " in: " << run.errors;
          break;
        }
      }
      break;
    }
    case Outcome::InvalidDrive:
      // The area is left out: its two lines in the report, a reason on standard error.
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(report(run), "D:\\\nInvalid file specification\n");
      EXPECT_EQ(linesOf(run.errors).size(), 1u) << run.errors;
      EXPECT_EQ(run.errors.rfind("kestan: D:\\: ", 0), 0u) << run.errors;
      break;
    case Outcome::OneFile:
    case Outcome::TwoFiles:
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(withoutFreeSpace(report(run)), title + "D:\\*.*" + std::string(14 + 11, ' ') +
                                                   (c.outcome == Outcome::OneFile ? "1" : "2") +
                                                   "\n");
      break;
  }
}

std::string manyTimes(const std::string& entry, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += entry + ";";
  return text;
}

// Every letter from A to Z mapped, D to the tree of two files.
std::string everyLetter() {
  std::string text;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    text += std::string(1, letter) + (letter == 'D' ? "={TWO};" : "={ONE};");
  }
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDriveSettings,
    ::testing::Values(
        SettingCase{"an entry without an equals sign", "D{ONE}", Outcome::Refused},
        SettingCase{"an entry without a letter", "={ONE}", Outcome::Refused},
        SettingCase{"two letters", "DD={ONE}", Outcome::Refused},
        SettingCase{"a digit", "1={ONE}", Outcome::Refused},
        SettingCase{"the character before A", "@={ONE}", Outcome::Refused},
        SettingCase{"the character after Z", "[={ONE}", Outcome::Refused},
        SettingCase{"a letter outside ASCII", "\xc3\xa4={ONE}", Outcome::Refused},
        SettingCase{"no path", "D=", Outcome::Refused},
        SettingCase{"a missing path", "D={ONE}/missing", Outcome::Refused},
        SettingCase{"a missing path after a good entry", "D={ONE};E={ONE}/missing",
                    Outcome::Refused},
        SettingCase{"a link to itself", "D={LOOP}", Outcome::Refused},
        SettingCase{"a dangling link", "D={DANGLING}", Outcome::Refused},
        SettingCase{"a partition number out of range", "D={IMAGE}@257", Outcome::Refused},
        SettingCase{"a very long missing path", "D=/" + std::string(5000, 'x'), Outcome::Refused},
        SettingCase{"a missing path with a newline", "D={ONE}/no\nsuch", Outcome::Refused},
        SettingCase{"a missing path with a terminal escape", "D={ONE}/\x1b[2Jgone",
                    Outcome::Refused},
        SettingCase{"a character device", "D=/dev/null", Outcome::InvalidDrive},
        SettingCase{"a named pipe", "D={FIFO}", Outcome::InvalidDrive},
        SettingCase{"a socket", "D={SOCKET}", Outcome::InvalidDrive},
        SettingCase{"a text file", "D={TEXT}", Outcome::InvalidDrive},
        SettingCase{"an empty file", "D={EMPTY}", Outcome::InvalidDrive},
        SettingCase{"a boot signature and nothing else", "D={CUT}", Outcome::InvalidDrive},
        SettingCase{"a partition a bare image does not have", "D={IMAGE}@2", Outcome::InvalidDrive},
        SettingCase{"a good entry, then an unusable one for the same letter", "D={ONE};D=/dev/null",
                    Outcome::InvalidDrive},
        SettingCase{"an unusable entry, then a good one for the same letter", "D=/dev/null;D={ONE}",
                    Outcome::OneFile},
        SettingCase{"the same letter twice", "D={ONE};D={TWO}", Outcome::TwoFiles},
        SettingCase{"the same letter in both cases", "D={TWO};d={ONE}", Outcome::OneFile},
        SettingCase{"empty entries", ";;D={ONE};;", Outcome::OneFile},
        SettingCase{"the same entry five thousand times", manyTimes("D={TWO}", 5000),
                    Outcome::TwoFiles},
        SettingCase{"every letter", everyLetter(), Outcome::TwoFiles},
        SettingCase{"a relative path", "D=.", Outcome::OneFile, "{ONE}"},
        SettingCase{"a trailing slash", "D={TWO}/", Outcome::TwoFiles},
        SettingCase{"a link to a directory", "D={LINK}", Outcome::OneFile}),
    [](const ::testing::TestParamInfo<SettingCase>& info) {
      std::string name;
      bool upper = true;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        if (*p == ' ' || *p == ',') {
          upper = true;
        } else {
          name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
          upper = false;
        }
      }
      return name;
    });

TEST(BadAreaLetters, AreasOnLettersNoDriveHasAreInvalidAndTheRunGoesOn) {
  ASSERT_FALSE(programPath().empty()) << "KESTAN_BINARY must name the built program";
  ScratchTree tree;
  tree.file("ONE.TXT", "1");
  ProgramRun run = runKestan({"Q:\\", "[:\\", "1:\\", "QD:\\", "d:\\", "-S", "-FN20C12"},
                             {"KESTANDRIVES=D=" + tree.root()});
  ASSERT_TRUE(endedOnItsOwn(run));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(linesOf(run.errors).size(), 4u) << run.errors;
  const std::string one = "D:\\*.*" + std::string(25, ' ') + "1\n";
  EXPECT_EQ(withoutFreeSpace(report(run)),
            "Q:\\\nInvalid file specification\n[:\\\nInvalid file specification\n"
            "1:\\\nInvalid file specification\nQ:\\\nInvalid file specification\n" +
                title + one + one);
}

}  // namespace
}  // namespace kestan::testing
