#include "platform/common/output_core.h"

#include <cstring>
#include <new>

#include "platform/cp437.h"
#include "platform/dos_path.h"
#include "platform/printable.h"

namespace kestan {

namespace {

// The error of a target that broke its word and gave none.
constexpr int unknownFailure = -2;

// The end of the last newline in the first count bytes of text, or 0 when there is none.
std::size_t wholeLength(const char* text, std::size_t count) {
  for (std::size_t i = count; i > 0; --i) {
    if (text[i - 1] == '\n') return i;
  }
  return 0;
}

}  // namespace

bool readCharsetSetting(const EnvironmentLookup& environment, CharsetSetting& setting,
                        std::string& errorLine) {
  setting = CharsetSetting::Default;
  const char* value = environment ? environment("KESTANCHARSET") : nullptr;
  if (value == nullptr || value[0] == '\0') return true;
  if (equalsIgnoringCase(value, "utf8") || equalsIgnoringCase(value, "utf-8")) {
    setting = CharsetSetting::Utf8;
    return true;
  }
  if (equalsIgnoringCase(value, "cp437")) {
    setting = CharsetSetting::Cp437;
    return true;
  }
  errorLine = std::string("KESTANCHARSET=") + printable(value) +
              ": unknown character set (use utf8 or cp437)";
  return false;
}

// Holds the channel for one call: nothing else (a stop for a signal) touches the buffer
// meanwhile. A call that finds the channel stopped, or already held by the call it came from
// (a failure handler writing again), does nothing.
class OutputCore::Entry {
 public:
  explicit Entry(OutputCore& core) : core_(core) {
    int expected = 0;
    held_ = core_.holder_.compare_exchange_strong(expected, 1);
  }
  ~Entry() {
    if (held_) core_.leave();
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  explicit operator bool() const { return held_ && core_.failedError_ == 0; }

 private:
  OutputCore& core_;
  bool held_;
};

OutputCore::OutputCore(OutputTarget& target, bool flushEachLine, bool utf8)
    : target_(target),
      flushEachLine_(flushEachLine),
      utf8_(utf8),
      buffer_(new char[initialCapacity]) {}

OutputCore::~OutputCore() {
  flush();
}

void OutputCore::put(char c) {
  Entry entry(*this);
  if (!entry) return;
  append(&c, 1, utf8_);
  if (flushEachLine_ && c == '\n') writeOut(used_);
}

void OutputCore::putBytes(const char* text, std::size_t count) {
  Entry entry(*this);
  if (!entry || count == 0) return;
  append(text, count, utf8_);
  if (flushEachLine_ && std::memchr(text, '\n', count) != nullptr) writeOut(used_);
}

void OutputCore::putVerbatim(const char* text, std::size_t count) {
  Entry entry(*this);
  if (!entry || count == 0) return;
  append(text, count, false);
  if (flushEachLine_ && std::memchr(text, '\n', count) != nullptr) writeOut(used_);
}

bool OutputCore::flush() {
  Entry entry(*this);
  if (!entry) return false;
  return writeOut(used_);
}

bool OutputCore::flushWholeLines() {
  Entry entry(*this);
  if (!entry) return false;
  return writeOut(wholeLinesLength());
}

std::string OutputCore::unfinishedLine() const {
  const std::size_t whole = wholeLinesLength();
  std::string line = whole > 0 ? std::string() : writtenUnfinished_;
  line.append(buffer_.get() + whole, used_ - whole);
  return line;
}

std::size_t OutputCore::wholeLinesLength() const {
  return wholeLength(buffer_.get(), used_);
}

void OutputCore::append(const char* bytes, std::size_t count, bool convert) {
  // A converted byte takes at most three bytes, and the conversion may write one more.
  constexpr std::size_t piece = 4096;
  while (count > 0) {
    const std::size_t step = count < piece ? count : piece;
    const std::size_t needed = convert ? 3 * step + 1 : step;
    if (!makeRoom(needed)) return;
    if (convert) {
      used_ += cp437ToUtf8(bytes, step, buffer_.get() + used_);
    } else {
      std::memcpy(buffer_.get() + used_, bytes, step);
      used_ += step;
    }
    bytes += step;
    count -= step;
  }
}

bool OutputCore::makeRoom(std::size_t count) {
  if (used_ + count <= capacity_) return true;
  // A full buffer goes out up to its last whole line, so that a write that fails part-way, or
  // a signal, leaves no line of a script cut short.
  const std::size_t whole = wholeLinesLength();
  if (whole > 0) {
    if (!writeOut(whole)) return false;
    if (used_ + count <= capacity_) return true;
  }
  // One line fills the buffer: the buffer grows to hold it whole.
  std::size_t grown = capacity_;
  while (grown < used_ + count) grown *= 2;
  char* larger = new (std::nothrow) char[grown];
  if (larger != nullptr) {
    std::memcpy(larger, buffer_.get(), used_);
    buffer_.reset(larger);
    capacity_ = grown;
    return true;
  }
  // No memory for it: the line goes out in part after all (a failure later still takes back
  // what was written of it from a file).
  return writeOut(used_) && used_ + count <= capacity_;
}

bool OutputCore::writeOut(std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    int error = 0;
    const std::size_t written = target_.write(buffer_.get() + done, count - done, error);
    if (written == 0) {
      if (error == OutputTarget::interrupted) {
        if (pendingSignal_.load() == 0) continue;
        // A signal came while a write was waiting (a pipe nobody reads): the stop, when the
        // channel is left, writes nothing more.
        interrupted_ = true;
        count = done;
        break;
      }
      fail(error != 0 ? error : unknownFailure, wholeLength(buffer_.get(), done) > 0
                                                    ? done - wholeLength(buffer_.get(), done)
                                                    : unfinishedWritten_ + done);
      return false;
    }
    done += written;
  }
  const std::size_t whole = wholeLength(buffer_.get(), count);
  unfinishedWritten_ = whole > 0 ? count - whole : unfinishedWritten_ + count;
  // A short unfinished line is kept, to be drawn again (a prompt).
  if (whole > 0) writtenUnfinished_.clear();
  if (unfinishedWritten_ <= keptUnfinished) {
    writtenUnfinished_.append(buffer_.get() + whole, count - whole);
  } else {
    writtenUnfinished_.clear();
  }
  std::memmove(buffer_.get(), buffer_.get() + count, used_ - count);
  used_ -= count;
  return !interrupted_;
}

void OutputCore::fail(int error, std::size_t unfinished) {
  failedError_ = error;
  used_ = 0;
  // A line the failure cut short is taken back (from a file), so that what was written ends
  // with a whole line: a cut command line could name another directory than the one meant.
  if (unfinished > 0) target_.takeBack(unfinished);
  unfinishedWritten_ = 0;
  if (onFailure_) onFailure_(error);
}

void OutputCore::requestStop(int signalNumber) {
  int expected = 0;
  if (holder_.compare_exchange_strong(expected, 2)) {
    stopNow(signalNumber);
    return;
  }
  if (expected == 2) return;  // already stopping
  pendingSignal_.store(signalNumber);
  // The call that held the channel may have left it meanwhile, before it could see the signal.
  expected = 0;
  if (holder_.compare_exchange_strong(expected, 2)) stopNow(signalNumber);
}

void OutputCore::leave() {
  holder_.store(0);
  const int signalNumber = pendingSignal_.load();
  if (signalNumber == 0) return;
  int expected = 0;
  if (holder_.compare_exchange_strong(expected, 2)) stopNow(signalNumber);
}

void OutputCore::stopNow(int signalNumber) {
  // Only calls that a signal handler may make: the target's write and take-back.
  if (failedError_ == 0) {
    std::size_t whole = interrupted_ ? 0 : wholeLinesLength();
    std::size_t done = 0;
    while (done < whole) {
      int error = 0;
      const std::size_t written = target_.write(buffer_.get() + done, whole - done, error);
      if (written == 0) {
        if (error == OutputTarget::interrupted) break;
        whole = done;
        break;
      }
      done += written;
    }
    const std::size_t ended = wholeLength(buffer_.get(), done);
    const std::size_t unfinished = ended > 0 ? done - ended : unfinishedWritten_ + done;
    if (unfinished > 0) target_.takeBack(unfinished);
    failedError_ = OutputTarget::interrupted;  // nothing more is written
  }
  used_ = 0;
  if (stopAction_ != nullptr) stopAction_(signalNumber);
}

}  // namespace kestan
