#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
