// The output channel every machine shares: one buffered stream of the program's output, with
// the code page 437 to UTF-8 conversion, whole lines kept whole when a write fails or a signal
// stops the run, and one report of a failure. A machine supplies only the call that writes.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/common/environment.h"

namespace kestan {

// KESTANCHARSET, the one place it is read: Default when unset or empty, Utf8 for utf8 or
// utf-8, Cp437 for cp437, in any case. Returns false, with one line saying why in errorLine,
// for any other value.
enum class CharsetSetting { Default, Utf8, Cp437 };
bool readCharsetSetting(const EnvironmentLookup& environment, CharsetSetting& setting,
                        std::string& errorLine);

// Where a channel's bytes go: the machine's write call.
class OutputTarget {
 public:
  virtual ~OutputTarget() = default;
  // The error of a write that a signal cut before anything was written, and of a channel
  // stopped for a signal: no machine's error code.
  static constexpr int interrupted = -1;
  // Writes up to count bytes (count > 0) and returns how many went out, at least one; or 0
  // with the machine's error code, not 0, in error (interrupted when a signal came first). On
  // a machine that stops at a signal, this must be safe to call from a signal handler.
  virtual std::size_t write(const char* bytes, std::size_t count, int& error) = 0;
  // Takes the last count bytes written back out of the output, where it is a file that can
  // be shortened; elsewhere nothing. Same safety as write.
  virtual void takeBack(std::size_t count) = 0;
};

class OutputCore {
 public:
  // Called once when a write fails for good, with its error; what was buffered is dropped and
  // nothing more is written.
  using FailureHandler = std::function<void(int error)>;
  // Called once the channel has stopped for a signal (see requestStop), with its number.
  using StopAction = void (*)(int signalNumber);

  // flushEachLine: write out at every newline (a terminal shows each line as it is finished).
  // utf8: each byte from 0x80 up that put or putBytes gets goes out as its code page 437
  // character.
  OutputCore(OutputTarget& target, bool flushEachLine, bool utf8);
  ~OutputCore();
  OutputCore(const OutputCore&) = delete;
  OutputCore& operator=(const OutputCore&) = delete;

  void put(char c);
  // The same as put for each of count bytes.
  void putBytes(const char* text, std::size_t count);
  // Writes the bytes as they are, converted or not: a UTF-8 text, or a machine's own bytes.
  void putVerbatim(const char* text, std::size_t count);
  // Writes everything buffered. Returns false when the output has failed (now or before).
  bool flush();
  // Writes the whole lines buffered and keeps an unfinished one for later.
  bool flushWholeLines();
  // The bytes after the last newline, written or buffered: a line still being written (a
  // prompt). Empty when that line is longer than a prompt could be.
  std::string unfinishedLine() const;

  void onFailure(FailureHandler handler) { onFailure_ = std::move(handler); }
  void onStop(StopAction action) { stopAction_ = action; }
  bool failed() const { return failedError_ != 0; }
  int failedError() const { return failedError_; }
  bool utf8() const { return utf8_; }

  // Stops the channel for a signal: the whole lines buffered go out, what was written of an
  // unfinished line is taken back, nothing more is written, and the stop action runs. When
  // the channel is busy (the call comes from a signal handler that interrupted it) the stop
  // happens as soon as the channel is left. Safe to call from a signal handler.
  void requestStop(int signalNumber);

 private:
  class Entry;
  // Makes room for count more bytes: whole lines go out, and a line longer than the buffer
  // makes it grow rather than be written in part.
  bool makeRoom(std::size_t count);
  void append(const char* bytes, std::size_t count, bool convert);
  // Writes the first count bytes of the buffer and keeps the rest at its start.
  bool writeOut(std::size_t count);
  std::size_t wholeLinesLength() const;
  void fail(int error, std::size_t unfinished);
  void stopNow(int signalNumber);
  void leave();

  static constexpr std::size_t initialCapacity = 64 * 1024;
  OutputTarget& target_;
  bool flushEachLine_;
  bool utf8_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = initialCapacity;
  std::size_t used_ = 0;
  // Bytes written of the line that the last write left unfinished: what a failure or a stop
  // takes back.
  std::size_t unfinishedWritten_ = 0;
  // Those bytes, while they are few.
  static constexpr std::size_t keptUnfinished = 512;
  std::string writtenUnfinished_;
  int failedError_ = 0;
  FailureHandler onFailure_;
  StopAction stopAction_ = nullptr;
  // Who holds the buffer, shared with signal handlers (on any thread): 0 nobody, 1 the
  // channel's own call, 2 a stop for a signal, for good.
  std::atomic<int> holder_{0};
  // A signal that came while the channel was held, 0 for none; set by handlers, read on
  // leaving the channel.
  std::atomic<int> pendingSignal_{0};
  // A write was cut by a signal: the stop writes nothing more.
  bool interrupted_ = false;
  static_assert(std::atomic<int>::is_always_lock_free, "the stop must be signal-safe");
};

}  // namespace kestan
