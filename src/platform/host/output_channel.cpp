#include "platform/host/output_channel.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/cp437.h"

namespace kestan {

namespace {

bool equalsIgnoringCase(const char* text, const char* lowerCase) {
  for (; *text != '\0' && *lowerCase != '\0'; ++text, ++lowerCase) {
    char c = (*text >= 'A' && *text <= 'Z') ? static_cast<char>(*text + 32) : *text;
    if (c != *lowerCase) return false;
  }
  return *text == '\0' && *lowerCase == '\0';
}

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

bool chooseUtf8Output(const EnvironmentLookup& environment, bool outputIsTerminal) {
  const char* forced = environment ? environment("KESTANCHARSET") : nullptr;
  if (forced != nullptr) {
    if (equalsIgnoringCase(forced, "utf8") || equalsIgnoringCase(forced, "utf-8")) return true;
    if (equalsIgnoringCase(forced, "cp437")) return false;
  }
  if (!outputIsTerminal || !environment) return false;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = environment(name);
    if (value != nullptr && value[0] != '\0') return namesUtf8(value);
  }
  return false;
}

OutputChannel::OutputChannel(int fd, bool flushEachLine, bool utf8)
    : fd_(fd), flushEachLine_(flushEachLine), utf8_(utf8), buffer_(new char[capacity]) {}

OutputChannel::~OutputChannel() {
  flush();
}

void OutputChannel::put(char c) {
  // A converted byte takes at most three bytes.
  if (used_ + 3 > capacity) flush();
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

void OutputChannel::flush() {
  std::size_t done = 0;
  while (done < used_) {
    ssize_t written = ::write(fd_, buffer_.get() + done, used_ - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  used_ = 0;
}

}  // namespace kestan
