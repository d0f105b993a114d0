// The output channel of the host machine: the shared output channel over a file descriptor,
// written with write(2), optionally showing code page 437 as UTF-8, and stopped at a whole line
// by an interrupt, termination or hang-up signal.
#pragma once

#include <cstddef>
#include <string>

#include "platform/common/environment.h"
#include "platform/common/output_core.h"

namespace kestan {

// Whether the channel shows code page 437 as UTF-8: KESTANCHARSET=utf8 (or utf-8) and
// KESTANCHARSET=cp437 force either, in any case; otherwise the locale decides (LC_ALL, else
// LC_CTYPE, else LANG, the first that is set and not empty): UTF-8 when it names UTF-8, code
// page 437 bytes otherwise, whether the output is a terminal, a pipe or a file. An empty
// KESTANCHARSET counts as unset. Returns false, with one line saying why in errorLine, for any
// other value of KESTANCHARSET.
bool chooseUtf8Output(const EnvironmentLookup& environment, bool& utf8, std::string& errorLine);

// write(2) on a descriptor; what is taken back is cut off the end of a regular file.
class DescriptorTarget final : public OutputTarget {
 public:
  explicit DescriptorTarget(int fd) : fd_(fd) {}
  std::size_t write(const char* bytes, std::size_t count, int& error) override;
  void takeBack(std::size_t count) override;

 private:
  int fd_;
};

class OutputChannel {
 public:
  // Called once when a write fails for good, with its errno; what was buffered is dropped and
  // nothing more is written. A broken pipe never gets here: it ends the process by its signal,
  // as with any filter whose reader has gone.
  using FailureHandler = OutputCore::FailureHandler;

  // flushEachLine: write out at every newline (for a terminal, so that each line shows as it
  // is finished). utf8: each byte from 0x80 up goes out as its code page 437 character.
  OutputChannel(int fd, bool flushEachLine, bool utf8);
  // Writes out what is still buffered, and gives the signals back if it had them.
  ~OutputChannel();
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  void put(char c) { core_.put(c); }
  // The same as put for each of count bytes.
  void putBytes(const char* text, std::size_t count) { core_.putBytes(text, count); }
  // Writes the bytes as they are, converted or not: a UTF-8 text on a channel that shows
  // UTF-8, or a command line of the machine's own bytes.
  void putVerbatim(const char* text, std::size_t count) { core_.putVerbatim(text, count); }
  void putVerbatim(char c) { core_.putVerbatim(&c, 1); }
  // Writes everything buffered. Returns false when the output has failed (now or before).
  bool flush() { return core_.flush(); }
  // Writes the whole lines buffered; an unfinished line waits.
  bool flushWholeLines() { return core_.flushWholeLines(); }
  // The unfinished line buffered (a prompt waiting for a key).
  std::string unfinishedLine() const { return core_.unfinishedLine(); }

  void onFailure(FailureHandler handler) { core_.onFailure(std::move(handler)); }
  bool failed() const { return core_.failed(); }
  int failedErrno() const { return core_.failedError(); }
  bool utf8() const { return core_.utf8(); }

  // From now on SIGINT, SIGTERM and SIGHUP (those not being ignored) stop the run at a whole
  // line: the whole lines buffered go out, what a file holds of an unfinished line is taken
  // back, the terminal gets its mode back, and the process ends by the signal as it would
  // have. One channel of the process at a time.
  void stopOnSignals();

 private:
  DescriptorTarget target_;
  OutputCore core_;
  bool stopsOnSignals_ = false;
};

}  // namespace kestan
