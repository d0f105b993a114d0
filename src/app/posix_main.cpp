// The program's entry point: this machine's DOS services, then the run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "platform/host/host_services.h"
#include "platform/host/image_file.h"
#include "run/driver.h"

namespace {

// With memory nearly gone the C++ runtime may fail to allocate even the exception that says so,
// and then ends the program without one: that too is memory exhausted, said as such.
[[noreturn]] void terminateForLackOfMemory() {
  if (std::current_exception() == nullptr) {
    static const char line[] = "Out of memory\n";
    if (::write(1, line, sizeof line - 1) < 0) {
      // Nowhere to say it.
    }
    ::_exit(99);
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) try {
  std::set_terminate(terminateForLackOfMemory);
  std::string errorLine;
  // An empty environment lookup makes the services read the process's own environment.
  std::unique_ptr<kestan::HostServices> dos =
      kestan::makeHostServices(argc, argv, {}, kestan::openImageFile, errorLine);
  if (dos == nullptr) {
    // A setting that makes the run impossible is refused with one line saying why.
    std::fputs(errorLine.c_str(), stderr);
    std::fputc('\n', stderr);
    return 99;
  }
  kestan::runToEnd(*dos);
} catch (const std::bad_alloc&) {
  // Before the services exist there is nothing buffered to write out.
  std::fputs("Out of memory\n", stdout);
  std::fflush(stdout);
  return 99;
}
