// The Windows console: the output channel, which shows code page 437 right whatever code page
// the console uses, and one key read without echo.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/common/environment.h"
#include "platform/common/output_core.h"

namespace kestan {

// How the channel hands its bytes on.
enum class OutputForm {
  Console,   // each byte as its code page 437 character, written to the console as UTF-16
  RawBytes,  // the bytes themselves
  Utf8,      // each byte as its code page 437 character in UTF-8
};

// The form for a channel: KESTANCHARSET=utf8 (or utf-8) and KESTANCHARSET=cp437, in any case,
// force UTF-8 or the raw bytes; otherwise (unset, empty, or a value the services refuse
// before any output) a console gets Console and anything else (a file, a pipe) the raw bytes.
OutputForm chooseOutputForm(const EnvironmentLookup& environment, bool outputIsConsole);

// Whether handle (a HANDLE) is a console screen.
bool isConsole(void* handle);

// The UTF-16 character of byte as a code page 437 character; bytes below 0x80 stand for
// themselves, controls included.
char16_t cp437ToUtf16(unsigned char byte);

// The write call of a Windows handle: WriteConsoleW of each code page 437 byte's character on
// a console, WriteFile of the bytes elsewhere; what is taken back is cut off the end of a disk
// file.
class HandleTarget final : public OutputTarget {
 public:
  HandleTarget(void* handle, bool console) : handle_(handle), console_(console) {}
  std::size_t write(const char* bytes, std::size_t count, int& error) override;
  void takeBack(std::size_t count) override;

 private:
  void* handle_;
  bool console_;
};

// The output channel of a Windows process: the shared channel over a handle.
class WindowsOutput {
 public:
  using FailureHandler = OutputCore::FailureHandler;

  // handle: where the bytes go (a HANDLE). flushEachLine: write out at every newline.
  WindowsOutput(void* handle, OutputForm form, bool flushEachLine);
  // Writes out what is still buffered.
  ~WindowsOutput();
  WindowsOutput(const WindowsOutput&) = delete;
  WindowsOutput& operator=(const WindowsOutput&) = delete;

  void put(char c) { core_.put(c); }
  void putBytes(const char* text, std::size_t count) { core_.putBytes(text, count); }
  // Writes the bytes as they are: text already in the form the channel hands on.
  void putVerbatim(const char* text, std::size_t count) { core_.putVerbatim(text, count); }
  // Writes everything buffered. Returns false when the output has failed (now or before): a
  // failed write is not retried, and the failure handler has been told.
  bool flush() { return core_.flush(); }

  // Called once when a write fails for good, with the Windows error code.
  void onFailure(FailureHandler handler) { core_.onFailure(std::move(handler)); }
  bool failed() const { return core_.failed(); }
  OutputForm form() const { return form_; }

  // From now on Ctrl-C, Ctrl-Break and the closing of the console stop the channel: the whole
  // lines buffered go out, what a file holds of an unfinished line is taken back, and the
  // process ends at once as endForConsoleBreak ends it. When the channel is in use at that
  // moment the stop comes as soon as it is left, or after two seconds at most (a write that
  // waits on a pipe nobody reads). One channel of the process at a time.
  void stopOnConsoleBreak();

 private:
  OutputForm form_;
  HandleTarget target_;
  OutputCore core_;
  bool stopsOnBreak_ = false;
};

// Ends the process at once, as Ctrl-C ends it, with every thread in it: no code of the
// process's end runs (static destructors, the runtime's clean-up) while threads reading ahead
// may still use what it would free.
[[noreturn]] void endForConsoleBreak();

// One key from the console, without echo and without waiting for Enter. A key that comes as
// two codes (an arrow or function key) counts as one: its second code is consumed too.
// Returns the key's first code (0-255), or -1 at once when the process has no console to read
// from. Ctrl-C ends the process (endForConsoleBreak), as it does anywhere else in the run.
int readConsoleKey();

}  // namespace kestan
