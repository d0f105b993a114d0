#include "platform/host/progress_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kestan {
namespace {

// What the line writes, read back from a pipe.
class Capture {
 public:
  Capture() {
    if (::pipe2(fds_, O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Capture() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  std::string take() {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fds_[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
    return text;
  }

 private:
  int fds_[2];
};

FoundEntry found(const char* name, std::uint8_t attributes) {
  FoundEntry entry;
  entry.attributes = attributes;
  std::strncpy(entry.name, name, nameSlotSize - 1);
  return entry;
}

TEST(ProgressLine, ShowsOnlyAfterItsDelayAndIsErasedAtTheEnd) {
  Capture terminal;
  std::int64_t now = 0;
  ProgressLine line(
      true, terminal.fd(), 1000, false, [&] { return now; }, 60);
  line.directory("C:\\SRC\\*.*");
  for (int i = 0; i < 200; ++i) line.entry(found("F.TXT", attrArchive));
  line.entry(found("UTIL", attrDirectory));
  line.entry(found("..", attrDirectory));
  EXPECT_EQ(terminal.take(), "");  // a short run never shows it

  now = 1000;
  line.directory("C:\\SRC\\UTIL\\*.*");
  EXPECT_EQ(terminal.take(), "\r1 directories, 200 files: C:\\SRC\\UTIL\\\x1b[K");
  // Not more often than a few times a second.
  now = 1100;
  line.directory("C:\\SRC\\OLD\\*.*");
  EXPECT_EQ(terminal.take(), "");
  line.erase();
  EXPECT_EQ(terminal.take(), "\r\x1b[K");
  now = 1400;
  line.finish();  // nothing shown: nothing to erase
  line.directory("C:\\X\\*.*");
  EXPECT_EQ(terminal.take(), "");
}

// A directory summed instead of searched counts as its search would have, "." and ".." aside.
TEST(ProgressLine, ASummedDirectoryCountsAsItsSearch) {
  Capture searched;
  Capture summed;
  ProgressLine bySearch(
      true, searched.fd(), 0, false, [] { return 0; }, 60);
  ProgressLine bySummary(
      true, summed.fd(), 0, false, [] { return 0; }, 60);
  bySearch.directory("C:\\SRC\\");
  bySummary.directory("C:\\SRC\\");
  for (int i = 0; i < 150; ++i) bySearch.entry(found("F.TXT", attrArchive));
  for (const char* name : {".", "..", "UTIL", "OLD"}) bySearch.entry(found(name, attrDirectory));
  bySummary.summed(152, 2);
  EXPECT_EQ(bySummary.text(60), bySearch.text(60));
  EXPECT_EQ(bySummary.text(60), "2 directories, 150 files: C:\\SRC\\");
  searched.take();
  summed.take();
}

TEST(ProgressLine, FitsTheTerminalAndKeepsItSafe) {
  ProgressLine cp437(
      true, -1, 0, false, [] { return 0; }, 40);
  cp437.directory("C:\\A\x81\x1b[2J\\VERYLONGNAME\\ANOTHERONE\\LAST\\*.*");
  const std::string cut = cp437.text(40);
  EXPECT_EQ(cut.size(), 39u);  // one column free, so the terminal does not wrap
  EXPECT_EQ(cut, "0 directories, 0 files: ...HERONE\\LAST\\");
  EXPECT_EQ(cp437.text(60), "0 directories, 0 files: ...2J\\VERYLONGNAME\\ANOTHERONE\\LAST\\");
  // No byte of a name can drive the terminal; code page 437 shows as "?" when it is not UTF-8.
  EXPECT_EQ(cp437.text(100),
            "0 directories, 0 files: C:\\A??[2J\\VERYLONGNAME\\ANOTHERONE\\LAST\\");
  ProgressLine utf8(
      true, -1, 0, true, [] { return 0; }, 80);
  utf8.directory("C:\\A\x81\\*.*");
  EXPECT_EQ(utf8.text(80), "0 directories, 0 files: C:\\A\xC3\xBC\\");
  ProgressLine inactive(
      false, -1, 0, false, [] { return 0; }, 80);
  EXPECT_FALSE(inactive.active());
}

}  // namespace
}  // namespace kestan
