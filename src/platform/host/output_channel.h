// The output channel of the host machine: one buffered stream to a file descriptor, written
// with write(2), optionally showing code page 437 as UTF-8.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/common/environment.h"

namespace kestan {

// Whether the channel shows code page 437 as UTF-8: KESTANCHARSET=utf8 (or utf-8) and
// KESTANCHARSET=cp437 force either, in any case; otherwise only a terminal whose locale
// (LC_ALL, else LC_CTYPE, else LANG, the first that is set and not empty) names UTF-8 gets it.
bool chooseUtf8Output(const EnvironmentLookup& environment, bool outputIsTerminal);

class OutputChannel {
 public:
  // flushEachLine: write out at every newline (for a terminal, so that each line shows as it
  // is finished). utf8: each byte from 0x80 up goes out as its code page 437 character.
  OutputChannel(int fd, bool flushEachLine, bool utf8);
  // Writes out what is still buffered.
  ~OutputChannel();
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  void put(char c);
  // Writes everything buffered. Write errors end the attempt and drop the buffered bytes:
  // output that cannot be written is not retried.
  void flush();

  bool utf8() const { return utf8_; }

 private:
  static constexpr std::size_t capacity = 64 * 1024;
  int fd_;
  bool flushEachLine_;
  bool utf8_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace kestan
