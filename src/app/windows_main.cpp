// The program's entry point on Windows: the machine's DOS services, then the run.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <new>
#include <string>

#include "platform/windows/windows_services.h"
#include "run/driver.h"

int main(int argc, char** argv) try {
  // The one line written before the services exist goes out as the rest does: bytes as they
  // are, a newline without a carriage return.
  _setmode(_fileno(stdout), _O_BINARY);
  std::string errorLine;
  std::unique_ptr<kestan::WindowsServices> dos = kestan::makeWindowsServices(argc, argv, errorLine);
  if (dos == nullptr) {
    // A setting that makes the run impossible is refused with one line saying why.
    std::fputs(errorLine.c_str(), stderr);
    std::fputc('\n', stderr);
    return 99;
  }
  kestan::runToEnd(*dos);
} catch (const std::bad_alloc&) {
  // Before the services exist there is nothing buffered to write out, and the switches are
  // not read yet: the settings still say report mode.
  std::fputs("Out of memory\n", stdout);
  std::fflush(stdout);
  std::fputs("kestan: out of memory\n", stderr);
  return 99;
}
