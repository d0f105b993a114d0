// The program's entry point: this machine's DOS services, then the run.
#include <cstdio>
#include <string>

#include "platform/host/host_services.h"
#include "platform/host/image_file.h"
#include "run/driver.h"

int main(int argc, char** argv) {
  std::string errorLine;
  // An empty environment lookup makes the services read the process's own environment.
  std::unique_ptr<kestan::HostServices> dos =
      kestan::makeHostServices(argc, argv, {}, kestan::openFatImage, errorLine);
  if (dos == nullptr) {
    std::fputs(errorLine.c_str(), stdout);
    std::fputc('\n', stdout);
    return 99;
  }
  kestan::runProgram(*dos);
  dos->exitProgram(0);
}
