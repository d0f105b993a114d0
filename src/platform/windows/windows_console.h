// The Windows console: the output channel, which shows code page 437 right whatever code page
// the console uses, and one key read without echo.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/common/environment.h"

namespace kestan {

// How the channel hands its bytes on.
enum class OutputForm {
  Console,   // each byte as its code page 437 character, written to the console as UTF-16
  RawBytes,  // the bytes themselves
  Utf8,      // each byte as its code page 437 character in UTF-8
};

// Whether KESTANCHARSET's value is one the output knows: utf8, utf-8 or cp437 in any case, or
// unset or empty.
bool knownCharset(const char* value);

// The form for a channel: KESTANCHARSET=utf8 (or utf-8) and KESTANCHARSET=cp437, in any case,
// force UTF-8 or the raw bytes; otherwise a console gets Console and anything else (a file, a
// pipe) the raw bytes.
OutputForm chooseOutputForm(const EnvironmentLookup& environment, bool outputIsConsole);

// Whether handle (a HANDLE) is a console screen.
bool isConsole(void* handle);

// The UTF-16 character of byte as a code page 437 character; bytes below 0x80 stand for
// themselves, controls included.
char16_t cp437ToUtf16(unsigned char byte);

class WindowsOutput {
 public:
  // handle: where the bytes go (a HANDLE). flushEachLine: write out at every newline.
  WindowsOutput(void* handle, OutputForm form, bool flushEachLine);
  // Writes out what is still buffered.
  ~WindowsOutput();
  WindowsOutput(const WindowsOutput&) = delete;
  WindowsOutput& operator=(const WindowsOutput&) = delete;

  void put(char c);
  // Writes everything buffered. A write that fails drops the buffered bytes: output that
  // cannot be written is not retried.
  void flush();

  OutputForm form() const { return form_; }

 private:
  static constexpr std::size_t capacity = 64 * 1024;
  void writeBytes(const char* bytes, std::size_t count);
  void writeConsole(const char* bytes, std::size_t count);
  void writeUtf8(const char* bytes, std::size_t count);

  void* handle_;
  OutputForm form_;
  bool flushEachLine_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// One key from the console, without echo and without waiting for Enter. A key that comes as
// two codes (an arrow or function key) counts as one: its second code is consumed too.
// Returns the key's first code (0-255), or -1 at once when the process has no console to read
// from. Ctrl-C ends the process, as it does anywhere else in the run.
int readConsoleKey();

}  // namespace kestan
