#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>

#include "host_test_support.h"
#include "platform/cp437.h"
#include "platform/host/host_services.h"
#include "platform/host/output_channel.h"

namespace kestan {
namespace {

using testing::environmentOf;

TEST(CharsetTest, ChoiceByVariableTerminalAndLocale) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool terminal;
    bool utf8;
  };
  // The locale decides whether or not the output is a terminal; KESTANCHARSET forces either,
  // and any other value of it is refused.
  const Case cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, true, true},
      {{{"LANG", "en_US.UTF-8"}}, false, true},
      {{{"LANG", "C.utf8"}}, true, true},
      {{{"LANG", "de_DE.UTF-8@euro"}}, true, true},
      {{{"LANG", "en_US.ISO-8859-1"}}, true, false},
      {{}, true, false},
      {{{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, true, false},
      {{{"LC_ALL", ""}, {"LC_CTYPE", "C.UTF-8"}, {"LANG", "C"}}, true, true},
      {{{"KESTANCHARSET", "utf8"}}, false, true},
      {{{"KESTANCHARSET", "UTF-8"}}, false, true},
      {{{"KESTANCHARSET", "cp437"}, {"LANG", "en_US.UTF-8"}}, true, false},
      {{{"KESTANCHARSET", ""}, {"LANG", "en_US.UTF-8"}}, false, true},
  };
  for (const Case& c : cases) {
    bool utf8 = !c.utf8;
    std::string error;
    EXPECT_TRUE(chooseUtf8Output(environmentOf(c.environment), utf8, error));
    EXPECT_EQ(utf8, c.utf8);
  }
  bool utf8 = false;
  std::string error;
  EXPECT_FALSE(chooseUtf8Output(environmentOf({{"KESTANCHARSET", "latin1"}}), utf8, error));
  EXPECT_EQ(error, "KESTANCHARSET=latin1: unknown character set (use utf8 or cp437)");
}

// A file that captures what a channel writes.
class CaptureFile {
 public:
  CaptureFile() {
    char pattern[] = "/tmp/kestan-outXXXXXX";
    fd_ = ::mkstemp(pattern);
    ::unlink(pattern);
  }
  ~CaptureFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    ssize_t count;
    while ((count = ::pread(fd_, buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
      offset += count;
    }
    return text;
  }

 private:
  int fd_;
};

TEST(OutputChannelTest, BufferedUntilFlushedUnlessLinesAreFlushed) {
  CaptureFile file;
  OutputChannel buffered(file.fd(), false, false);
  for (char c : std::string("one\ntwo\n")) buffered.put(c);
  EXPECT_EQ(file.contents(), "");
  buffered.flush();
  EXPECT_EQ(file.contents(), "one\ntwo\n");

  CaptureFile lines;
  OutputChannel perLine(lines.fd(), true, false);
  for (char c : std::string("one\ntw")) perLine.put(c);
  EXPECT_EQ(lines.contents(), "one\n");
  perLine.flush();
  EXPECT_EQ(lines.contents(), "one\ntw");
}

TEST(OutputChannelTest, ConvertsHighBytesOnlyInUtf8Mode) {
  const std::string tree =
      "\xC3\xC4"
      "DOS\r\f\n";
  CaptureFile raw;
  {
    OutputChannel channel(raw.fd(), false, false);
    for (char c : tree) channel.put(c);
  }
  EXPECT_EQ(raw.contents(), tree);
  CaptureFile converted;
  {
    OutputChannel channel(converted.fd(), false, true);
    for (char c : tree) channel.put(c);
  }
  EXPECT_EQ(converted.contents(), "\u251C\u2500DOS\r\f\n");
}

TEST(OutputChannelTest, OutputLargerThanTheBufferArrivesWholeAndInOrder) {
  CaptureFile file;
  std::string expected;
  {
    OutputChannel channel(file.fd(), false, true);
    for (int i = 0; i < 200000; ++i) {
      char c = (i % 7 == 0) ? '\xB3' : static_cast<char>('a' + i % 26);
      channel.put(c);
      expected += std::string(cp437ToUtf8(static_cast<unsigned char>(c)));
    }
  }
  EXPECT_EQ(file.contents(), expected);
}

// A file that stops growing at limit bytes, as a full disk does: a line that does not fit is
// taken back whole, whatever its length, and the failure is told once.
TEST(OutputChannelTest, AFullFileEndsWithAWholeLineEvenAfterALineLongerThanTheBuffer) {
  struct Case {
    std::size_t limit;     // where the file stops growing
    std::size_t longLine;  // the length of the line after the short ones
    std::string expected;  // what the file holds before the lines that come after
  };
  const std::string shortLines = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "rm -rf /a/b" + std::to_string(i % 10) + "\n";
    return text;
  }();
  const Case cases[] = {
      {100 * 1024, 200 * 1024, shortLines},                                        // cut inside it
      {300 * 1024, 200 * 1024, shortLines + std::string(200 * 1024, 'x') + "\n"},  // it fits
      {shortLines.size() + 10, 70 * 1024, shortLines},                             // barely begun
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    CaptureFile file;
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{c.limit, c.limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      OutputChannel channel(file.fd(), false, false);
      int failures = 0;
      channel.onFailure([&](int error) { failures += error == EFBIG ? 1 : 100; });
      channel.putBytes(shortLines.data(), shortLines.size());
      for (std::size_t i = 0; i < c.longLine; ++i) channel.put('x');
      channel.put('\n');
      for (int i = 0; i < 200000; ++i) channel.putBytes("after\n", 6);
      channel.flush();
      ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);  // told once
    // The file holds the lines that fitted, whole, and then only whole lines of those after.
    const std::string written = file.contents();
    ASSERT_GE(written.size(), c.expected.size());
    EXPECT_TRUE(written.compare(0, c.expected.size(), c.expected) == 0);
    std::string after;
    for (std::size_t i = c.expected.size(); i < written.size(); i += 6) after += "after\n";
    EXPECT_TRUE(written.compare(c.expected.size(), std::string::npos, after) == 0);
    if (c.expected.size() == shortLines.size()) {
      EXPECT_EQ(written.size(), shortLines.size());
    }
  }
}

TEST(HostOutputTest, TerminalOutputIsLineFlushedAndShownAsUtf8) {
  testing::PseudoTerminal terminal;
  HostOptions options;
  options.environment = environmentOf({{"LANG", "C.UTF-8"}});
  options.outputFd = terminal.slave();
  std::string error;
  auto dos = HostServices::create(std::move(options), error);
  ASSERT_NE(dos, nullptr) << error;
  EXPECT_TRUE(dos->outputIsTerminal());
  EXPECT_TRUE(dos->showsUtf8());
  dos->writeChar('\xC0');
  dos->writeLine("\xC4X");
  char buffer[64];
  ssize_t count = ::read(terminal.master(), buffer, sizeof buffer);
  ASSERT_GT(count, 0);
  // The terminal turns the newline into a carriage return and a newline.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(count)), "\u2514\u2500X\r\n");
}

// A command line keeps the machine's bytes in a file or a pipe, and a terminal gets it shown as
// the names of a report are: nothing in a name may set a window title, move the cursor or turn
// the text around. A stored name loses its invisible formatting characters everywhere.
TEST(HostOutputTest, CommandLinesAndStoredNamesCannotDriveATerminal) {
  const std::string command = "rm -rf '/t/\x1B]0;x\x07\xC2\x9B\xE2\x80\xAE\xFF'";
  const char* name = "a\u202Eb\u200Bc\u2066d\uFEFF\u061Ce\u00E9";
  struct Case {
    bool terminal;
    const char* locale;
    std::string commandShown;
    std::string nameShown;
  };
  const Case cases[] = {
      {true, "C.UTF-8", "rm -rf '/t/?]0;x" + std::string(4, '?') + "'", "a?b?c?d??e\u00E9"},
      {true, "C", "rm -rf '/t/?]0;x?\xC2?\xE2?\xAE\xFF'", "a?b?c?d??e\x82"},
      {false, "C.UTF-8", command, "a?b?c?d??e\u00E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal " : "file ") + c.locale);
    testing::PseudoTerminal terminal;
    CaptureFile file;
    HostOptions options;
    options.environment = environmentOf({{"LANG", c.locale}});
    options.outputFd = c.terminal ? terminal.slave() : file.fd();
    std::string error;
    auto dos = HostServices::create(std::move(options), error);
    ASSERT_NE(dos, nullptr) << error;
    dos->writeMachineLine(command.c_str());
    EXPECT_EQ(dos->writeUnicode(name), 11);
    dos->writeLine("");
    dos->flushOutput();
    std::string shown;
    if (c.terminal) {
      while (std::count(shown.begin(), shown.end(), '\n') < 2) {
        char buffer[256];
        const ssize_t count = ::read(terminal.master(), buffer, sizeof buffer);
        ASSERT_GT(count, 0);
        shown.append(buffer, static_cast<std::size_t>(count));
      }
    } else {
      shown = file.contents();
    }
    const std::string end = c.terminal ? "\r\n" : "\n";
    EXPECT_EQ(shown, c.commandShown + end + c.nameShown + end);
  }
}

TEST(HostOutputTest, FileOutputKeepsBytesAndIsWrittenAtTheEnd) {
  CaptureFile file;
  HostOptions options;
  options.environment = environmentOf({{"LANG", "C"}});
  options.outputFd = file.fd();
  std::string error;
  auto dos = HostServices::create(std::move(options), error);
  ASSERT_NE(dos, nullptr) << error;
  EXPECT_FALSE(dos->outputIsTerminal());
  EXPECT_FALSE(dos->showsUtf8());
  dos->writeLine("\xB3 line");
  dos->writeChar('x');
  EXPECT_EQ(file.contents(), "");
  dos->flushOutput();
  EXPECT_EQ(file.contents(), "\xB3 line\nx");
  dos->writeChar('y');
  dos.reset();
  EXPECT_EQ(file.contents(), "\xB3 line\nxy");
}

// Text already in the output's character set goes out as it is, in order with the bytes that
// the channel converts itself, to a file as to a terminal.
TEST(HostOutputTest, ConvertedTextGoesOutAsItIs) {
  struct Case {
    const char* locale;
    bool terminal;
    DosServices::Charset shown;
    std::string converted;  // "\xB3 " in that character set
    std::string contents;
  };
  const Case cases[] = {
      {"C", false, DosServices::Charset::Cp437, "\xB3 ", "\xB3 A\xC4\n"},
      {"C.UTF-8", false, DosServices::Charset::Utf8, "\u2502 ", "\u2502 A\u2500\n"},
      {"C.UTF-8", true, DosServices::Charset::Utf8, "\u2502 ", "\u2502 A\u2500\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + (c.terminal ? " terminal" : " file"));
    testing::PseudoTerminal terminal;
    CaptureFile file;
    HostOptions options;
    options.environment = environmentOf({{"LANG", c.locale}});
    options.outputFd = c.terminal ? terminal.slave() : file.fd();
    std::string error;
    auto dos = HostServices::create(std::move(options), error);
    ASSERT_NE(dos, nullptr) << error;
    EXPECT_EQ(dos->outputCharset(), c.shown);
    dos->writeConverted(c.converted.data(), c.converted.size());
    dos->writeBytes("A\xC4", 2);
    dos->writeConverted("\n", 1);
    dos->flushOutput();
    std::string shown;
    if (c.terminal) {
      while (shown.find('\n') == std::string::npos) {
        char buffer[256];
        const ssize_t count = ::read(terminal.master(), buffer, sizeof buffer);
        ASSERT_GT(count, 0);
        shown.append(buffer, static_cast<std::size_t>(count));
      }
    } else {
      shown = file.contents();
    }
    EXPECT_EQ(shown, c.contents);
  }
}

TEST(HostOutputDeathTest, ExitProgramWritesEverythingAndEndsWithTheStatus) {
  CaptureFile file;
  auto run = [&] {
    HostOptions options;
    options.environment = environmentOf({});
    options.outputFd = file.fd();
    std::string error;
    auto dos = HostServices::create(std::move(options), error);
    dos->writeLine("Out of memory");
    dos->writeChar('!');
    dos->exitProgram(99);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(99), "");
  EXPECT_EQ(file.contents(), "Out of memory\n!");
}

}  // namespace
}  // namespace kestan
