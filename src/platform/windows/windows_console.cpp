#include "platform/windows/windows_console.h"

#include <conio.h>
#include <windows.h>

#include <cstring>
#include <string_view>

#include "platform/cp437.h"
#include "platform/dos_path.h"

namespace kestan {

namespace {

// What the console's default handler ends a process with on Ctrl-C.
constexpr UINT controlCExitStatus = 0xC000013A;

}  // namespace

bool knownCharset(const char* value) {
  return value == nullptr || value[0] == '\0' || equalsIgnoringCase(value, "utf8") ||
         equalsIgnoringCase(value, "utf-8") || equalsIgnoringCase(value, "cp437");
}

OutputForm chooseOutputForm(const EnvironmentLookup& environment, bool outputIsConsole) {
  const char* forced = environment ? environment("KESTANCHARSET") : nullptr;
  if (forced != nullptr) {
    if (equalsIgnoringCase(forced, "utf8") || equalsIgnoringCase(forced, "utf-8")) {
      return OutputForm::Utf8;
    }
    if (equalsIgnoringCase(forced, "cp437")) return OutputForm::RawBytes;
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

WindowsOutput::WindowsOutput(void* handle, OutputForm form, bool flushEachLine)
    : handle_(handle), form_(form), flushEachLine_(flushEachLine), buffer_(new char[capacity]) {}

WindowsOutput::~WindowsOutput() {
  flush();
}

void WindowsOutput::put(char c) {
  if (used_ == capacity) flush();
  buffer_[used_++] = c;
  if (flushEachLine_ && c == '\n') flush();
}

void WindowsOutput::flush() {
  if (used_ == 0) return;
  switch (form_) {
    case OutputForm::Console:
      writeConsole(buffer_.get(), used_);
      break;
    case OutputForm::RawBytes:
      writeBytes(buffer_.get(), used_);
      break;
    case OutputForm::Utf8:
      writeUtf8(buffer_.get(), used_);
      break;
  }
  used_ = 0;
}

void WindowsOutput::writeBytes(const char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(count - done);
    if (!WriteFile(handle_, bytes + done, chunk, &written, nullptr) || written == 0) return;
    done += written;
  }
}

void WindowsOutput::writeConsole(const char* bytes, std::size_t count) {
  // The console takes UTF-16 whatever its code page, so the tree characters show right.
  wchar_t wide[4096];
  std::size_t done = 0;
  while (done < count) {
    std::size_t chunk = count - done < 4096 ? count - done : 4096;
    for (std::size_t i = 0; i < chunk; ++i) {
      wide[i] = static_cast<wchar_t>(cp437ToUtf16(static_cast<unsigned char>(bytes[done + i])));
    }
    std::size_t shown = 0;
    while (shown < chunk) {
      DWORD written = 0;
      if (!WriteConsoleW(handle_, wide + shown, static_cast<DWORD>(chunk - shown), &written,
                         nullptr) ||
          written == 0) {
        return;
      }
      shown += written;
    }
    done += chunk;
  }
}

void WindowsOutput::writeUtf8(const char* bytes, std::size_t count) {
  char converted[3 * 4096];
  std::size_t done = 0;
  while (done < count) {
    std::size_t length = 0;
    for (; done < count && length + 3 <= sizeof converted; ++done) {
      std::string_view form = cp437ToUtf8(static_cast<unsigned char>(bytes[done]));
      std::memcpy(converted + length, form.data(), form.size());
      length += form.size();
    }
    writeBytes(converted, length);
  }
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
    ExitProcess(controlCExitStatus);
  }
  return key & 0xFF;
}

}  // namespace kestan
