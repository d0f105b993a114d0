// The output channel of the host machine: one buffered stream to a file descriptor, written
// with write(2), optionally showing code page 437 as UTF-8.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/common/environment.h"

namespace kestan {

// Whether the channel shows code page 437 as UTF-8: KESTANCHARSET=utf8 (or utf-8) and
// KESTANCHARSET=cp437 force either, in any case; otherwise the locale decides (LC_ALL, else
// LC_CTYPE, else LANG, the first that is set and not empty): UTF-8 when it names UTF-8, code
// page 437 bytes otherwise, whether the output is a terminal, a pipe or a file. An empty
// KESTANCHARSET counts as unset. Returns false, with one line saying why in errorLine, for any
// other value of KESTANCHARSET.
bool chooseUtf8Output(const EnvironmentLookup& environment, bool& utf8, std::string& errorLine);

class OutputChannel {
 public:
  // Called once when a write fails for good, with its errno; what was buffered is dropped and
  // nothing more is written. A broken pipe never gets here: it ends the process by its signal,
  // as with any filter whose reader has gone.
  using FailureHandler = std::function<void(int error)>;

  // flushEachLine: write out at every newline (for a terminal, so that each line shows as it
  // is finished). utf8: each byte from 0x80 up goes out as its code page 437 character.
  OutputChannel(int fd, bool flushEachLine, bool utf8);
  // Writes out what is still buffered.
  ~OutputChannel();
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  void put(char c);
  // The same as put for each of count bytes, in one copy where nothing needs converting.
  void putBytes(const char* text, std::size_t count);
  // Writes c as it is, converted or not: a byte of a UTF-8 text on a channel that shows UTF-8.
  void putVerbatim(char c);
  // Writes everything buffered. Returns false when the output has failed (now or before).
  bool flush();

  void onFailure(FailureHandler handler) { onFailure_ = std::move(handler); }
  bool failed() const { return failedErrno_ != 0; }
  int failedErrno() const { return failedErrno_; }
  bool utf8() const { return utf8_; }

 private:
  static constexpr std::size_t capacity = 64 * 1024;
  int fd_;
  bool flushEachLine_;
  bool utf8_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int failedErrno_ = 0;
  FailureHandler onFailure_;
  // Writes the first count bytes of the buffer and keeps the rest at its start.
  bool writeOut(std::size_t count);
  void fail(int error, std::size_t partialLine);
};

}  // namespace kestan
