// The program's entry point: this machine's DOS services, then the run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/host/host_services.h"
#include "platform/host/image_file.h"
#include "run/driver.h"

int main(int argc, char** argv) try {
  // With so little memory left that the C++ runtime could not set aside its reserve for
  // exceptions, the first failed allocation could not even be reported: such a start ends
  // here, the same way a run that runs out does.
  void* room = std::malloc(256 * 1024);
  if (room == nullptr) {
    static const char message[] = "Out of memory\n";
    (void)!::write(1, message, sizeof message - 1);
    return 99;
  }
  std::free(room);
  std::string errorLine;
  // An empty environment lookup makes the services read the process's own environment.
  std::unique_ptr<kestan::HostServices> dos =
      kestan::makeHostServices(argc, argv, {}, kestan::openFatImage, errorLine);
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
