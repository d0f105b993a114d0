#include "platform/windows/windows_console.h"

#include <conio.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/cp437.h"
#include "platform/dos_path.h"

namespace kestan {

namespace {

// What the console's default handler ends a process with on Ctrl-C.
constexpr UINT controlCExitStatus = 0xC000013A;

// The channel the console's events stop. Process-wide because the console's handler is given
// no context; read by that handler, on a thread the system starts for it.
std::atomic<OutputCore*> stoppingCore{nullptr};

void endForStop(int /*event*/) {
  endForConsoleBreak();
}

BOOL WINAPI stopForConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  OutputCore* core = stoppingCore.load();
  if (core == nullptr) return FALSE;  // the system's own handler ends the process
  // The stop needs a number other than 0; CTRL_C_EVENT is 0.
  core->requestStop(static_cast<int>(event) + 1);
  // Still here: the walk's thread holds the channel and stops as it leaves it. A write that
  // waits on a reader that never comes does not keep the process alive for long.
  Sleep(2000);
  endForConsoleBreak();
}

}  // namespace

void endForConsoleBreak() {
  TerminateProcess(GetCurrentProcess(), controlCExitStatus);
  ExitProcess(controlCExitStatus);  // not reached: TerminateProcess of itself does not return
}

OutputForm chooseOutputForm(const EnvironmentLookup& environment, bool outputIsConsole) {
  CharsetSetting setting = CharsetSetting::Default;
  std::string refused;
  if (readCharsetSetting(environment, setting, refused)) {
    if (setting == CharsetSetting::Utf8) return OutputForm::Utf8;
    if (setting == CharsetSetting::Cp437) return OutputForm::RawBytes;
  }
  return outputIsConsole ? OutputForm::Console : OutputForm::RawBytes;
}

bool isConsole(void* handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

char16_t cp437ToUtf16(unsigned char byte) {
  std::string_view form = cp437ToUtf8(byte);
  auto unit = [&](std::size_t i) { return static_cast<char16_t>(form[i] & 0xFF); };
  switch (form.size()) {
    case 1:
      return unit(0);
    case 2:
      return static_cast<char16_t>(((unit(0) & 0x1F) << 6) | (unit(1) & 0x3F));
    default:
      return static_cast<char16_t>(((unit(0) & 0x0F) << 12) | ((unit(1) & 0x3F) << 6) |
                                   (unit(2) & 0x3F));
  }
}

std::size_t HandleTarget::write(const char* bytes, std::size_t count, int& error) {
  if (!console_) {
    DWORD written = 0;
    const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    if (!WriteFile(handle_, bytes, chunk, &written, nullptr) || written == 0) {
      error = static_cast<int>(GetLastError());
      if (error == 0) error = ERROR_WRITE_FAULT;
      return 0;
    }
    return written;
  }
  // The console takes UTF-16 whatever its code page, so the tree characters show right.
  wchar_t wide[4096];
  const std::size_t chunk = count < 4096 ? count : 4096;
  for (std::size_t i = 0; i < chunk; ++i) {
    wide[i] = static_cast<wchar_t>(cp437ToUtf16(static_cast<unsigned char>(bytes[i])));
  }
  DWORD written = 0;
  if (!WriteConsoleW(handle_, wide, static_cast<DWORD>(chunk), &written, nullptr) || written == 0) {
    error = static_cast<int>(GetLastError());
    if (error == 0) error = ERROR_WRITE_FAULT;
    return 0;
  }
  return written;  // one character for each byte
}

void HandleTarget::takeBack(std::size_t count) {
  if (console_ || GetFileType(handle_) != FILE_TYPE_DISK) return;
  LARGE_INTEGER back;
  back.QuadPart = -static_cast<LONGLONG>(count);
  LARGE_INTEGER at;
  if (SetFilePointerEx(handle_, back, &at, FILE_CURRENT)) SetEndOfFile(handle_);
}

WindowsOutput::WindowsOutput(void* handle, OutputForm form, bool flushEachLine)
    : form_(form),
      target_(handle, form == OutputForm::Console),
      core_(target_, flushEachLine, form == OutputForm::Utf8) {
  core_.onStop(endForStop);
}

WindowsOutput::~WindowsOutput() {
  core_.flush();
  if (!stopsOnBreak_) return;
  SetConsoleCtrlHandler(stopForConsoleEvent, FALSE);
  OutputCore* mine = &core_;
  stoppingCore.compare_exchange_strong(mine, nullptr);  // unless a later channel took over
}

void WindowsOutput::stopOnConsoleBreak() {
  if (stopsOnBreak_) return;
  stopsOnBreak_ = true;
  stoppingCore.store(&core_);
  SetConsoleCtrlHandler(stopForConsoleEvent, TRUE);
}

int readConsoleKey() {
  // _getch reads the console whatever standard input is; without a console it would wait on
  // nothing, so check that there is one first.
  HANDLE input =
      CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return -1;
  DWORD mode = 0;
  bool console = GetConsoleMode(input, &mode);
  CloseHandle(input);
  if (!console) return -1;
  int key = _getch();
  if (key == 0 || key == 0xE0) {
    _getch();  // the second code of an arrow or function key
  } else if (key == 3) {
    endForConsoleBreak();
  }
  return key & 0xFF;
}

}  // namespace kestan
