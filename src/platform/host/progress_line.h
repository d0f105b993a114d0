// The progress line: while the output goes to a file or a pipe and standard error is a
// terminal, a long run shows on the terminal what it has seen so far, on one line rewritten in
// place a few times a second: the directories and files seen and the directory being read,
// cut to the terminal's width. It appears only once the run has lasted a while, and is erased
// before anything else is written to the terminal and when the run ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/dos_services.h"

namespace kestan {

class ProgressLine {
 public:
  // Milliseconds of a steady clock.
  using Clock = std::function<std::int64_t()>;

  // A line on terminalFd once delayMs have passed since now; inactive lines do nothing at all.
  // utf8: the terminal shows UTF-8 (code page 437 bytes of a name are converted), else bytes
  // outside ASCII show as "?". columns: the terminal's width, 0 to ask the terminal each time.
  ProgressLine(bool active, int terminalFd, std::int64_t delayMs, bool utf8, Clock clock,
               int columns = 0);

  bool active() const { return active_; }
  // A search of the directory of fileSpec begins.
  void directory(const char* fileSpec) {
    if (!active_) return;
    noteDirectory(fileSpec);
  }
  // A search returned entry.
  void entry(const FoundEntry& entry) {
    if (!active_) return;
    if ((entry.attributes & attrDirectory) == 0) {
      ++files_;
    } else if (entry.name[0] != '.') {
      ++directories_;
    }
    if ((++sinceCheck_ & 0x3F) == 0) tick();
  }
  // A directory was summed instead of searched: what its search would have returned, counted
  // at once (every entry but "." and "..", of which these were subdirectories).
  void summed(std::int64_t entries, std::size_t subdirectories) {
    if (!active_ || entries <= 0) return;
    const auto count = static_cast<std::uint64_t>(entries);
    directories_ += subdirectories;
    files_ += count - subdirectories;
    const std::uint32_t before = sinceCheck_;
    sinceCheck_ += static_cast<std::uint32_t>(count);
    if ((before >> 6) != (sinceCheck_ >> 6)) tick();
  }
  // Takes the line off the terminal (it comes back at the next tick).
  void erase();
  // Stops the line for good, erased.
  void finish();

  // The text of the line for a width (for tests).
  std::string text(int width) const;

 private:
  void noteDirectory(const char* fileSpec);
  void tick();
  int width() const;

  bool active_;
  int fd_;
  std::int64_t showAt_;
  bool utf8_;
  Clock clock_;
  int columns_;
  std::int64_t nextDraw_ = 0;
  bool shown_ = false;
  std::uint64_t directories_ = 0;
  std::uint64_t files_ = 0;
  std::uint32_t sinceCheck_ = 0;
  std::string current_;  // the directory being read, DOS path
};

}  // namespace kestan
