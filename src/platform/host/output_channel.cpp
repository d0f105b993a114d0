#include "platform/host/output_channel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/cp437.h"
#include "platform/dos_path.h"
#include "platform/printable.h"

namespace kestan {

namespace {

bool namesUtf8(const char* locale) {
  std::string_view text(locale);
  // The codeset follows the dot: "en_US.UTF-8", "C.utf8", "de_DE.UTF-8@euro"; a value may also
  // be the codeset alone ("UTF-8").
  std::size_t dot = text.find('.');
  std::string_view codeset = dot == std::string_view::npos ? text : text.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  std::string lower;
  for (char c : codeset) {
    if (c != '-') lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return lower == "utf8";
}

}  // namespace

bool chooseUtf8Output(const EnvironmentLookup& environment, bool& utf8, std::string& errorLine) {
  const char* forced = environment ? environment("KESTANCHARSET") : nullptr;
  if (forced != nullptr && forced[0] != '\0') {
    if (equalsIgnoringCase(forced, "utf8") || equalsIgnoringCase(forced, "utf-8")) {
      utf8 = true;
      return true;
    }
    if (equalsIgnoringCase(forced, "cp437")) {
      utf8 = false;
      return true;
    }
    errorLine = std::string("KESTANCHARSET=") + printable(forced) +
                ": unknown character set (use utf8 or cp437)";
    return false;
  }
  utf8 = false;
  if (!environment) return true;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = environment(name);
    if (value != nullptr && value[0] != '\0') {
      utf8 = namesUtf8(value);
      break;
    }
  }
  return true;
}

OutputChannel::OutputChannel(int fd, bool flushEachLine, bool utf8)
    : fd_(fd), flushEachLine_(flushEachLine), utf8_(utf8), buffer_(new char[capacity]) {}

OutputChannel::~OutputChannel() {
  flush();
}

void OutputChannel::put(char c) {
  if (failedErrno_ != 0) return;
  // A converted byte takes at most three bytes. A full buffer goes out up to its last whole
  // line, so that a write that fails part-way leaves no line of a script cut short.
  if (used_ + 3 > capacity) {
    const char* end = static_cast<const char*>(memrchr(buffer_.get(), '\n', used_));
    if (!writeOut(end != nullptr ? static_cast<std::size_t>(end - buffer_.get()) + 1 : used_)) {
      return;
    }
  }
  unsigned char byte = static_cast<unsigned char>(c);
  if (utf8_ && byte >= 0x80) {
    std::string_view form = cp437ToUtf8(byte);
    std::memcpy(buffer_.get() + used_, form.data(), form.size());
    used_ += form.size();
  } else {
    buffer_[used_++] = c;
  }
  if (flushEachLine_ && c == '\n') flush();
}

void OutputChannel::putBytes(const char* text, std::size_t count) {
  if (failedErrno_ != 0) return;
  // Each converted byte takes at most three bytes (and the conversion may write one more).
  const std::size_t needed = utf8_ ? 3 * count + 1 : count;
  if (used_ + needed > capacity && needed <= capacity) {
    // As put does: a full buffer goes out up to its last whole line.
    const char* end = static_cast<const char*>(memrchr(buffer_.get(), '\n', used_));
    if (!writeOut(end != nullptr ? static_cast<std::size_t>(end - buffer_.get()) + 1 : used_)) {
      return;
    }
  }
  if (used_ + needed > capacity) {
    for (std::size_t i = 0; i < count; ++i) put(text[i]);
    return;
  }
  if (!utf8_) {
    std::memcpy(buffer_.get() + used_, text, count);
    used_ += count;
  } else {
    used_ += cp437ToUtf8(text, count, buffer_.get() + used_);
  }
  if (flushEachLine_ && std::memchr(text, '\n', count) != nullptr) flush();
}

void OutputChannel::putVerbatim(char c) {
  if (failedErrno_ != 0) return;
  // A full buffer goes out up to its last whole line, as in put.
  if (used_ + 1 > capacity) {
    const char* end = static_cast<const char*>(memrchr(buffer_.get(), '\n', used_));
    if (!writeOut(end != nullptr ? static_cast<std::size_t>(end - buffer_.get()) + 1 : used_)) {
      return;
    }
  }
  buffer_[used_++] = c;
  if (flushEachLine_ && c == '\n') flush();
}

bool OutputChannel::flush() {
  if (failedErrno_ != 0) return false;
  return writeOut(used_);
}

bool OutputChannel::writeOut(std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t written = ::write(fd_, buffer_.get() + done, count - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : ENOSPC;
      // The bytes of a line begun but not finished by this write.
      const char* lastEnd = static_cast<const char*>(memrchr(buffer_.get(), '\n', done));
      const std::size_t partial =
          lastEnd == nullptr ? done : done - static_cast<std::size_t>(lastEnd - buffer_.get()) - 1;
      fail(error, partial);
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  std::memmove(buffer_.get(), buffer_.get() + count, used_ - count);
  used_ -= count;
  return true;
}

void OutputChannel::fail(int error, std::size_t partialLine) {
  failedErrno_ = error;
  used_ = 0;
  // In a file, a line the write cut short is taken back, so that what was written ends with a
  // whole line: a cut command line could name another directory than the one meant.
  struct stat status {};
  if (partialLine > 0 && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(partialLine)) {
      if (::ftruncate(fd_, end - static_cast<off_t>(partialLine)) == 0) {
        ::lseek(fd_, end - static_cast<off_t>(partialLine), SEEK_SET);
      }
    }
  }
  if (onFailure_) onFailure_(error);
}

}  // namespace kestan
