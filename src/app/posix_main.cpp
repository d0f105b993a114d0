// The program's entry point: this machine's DOS services, then the run.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "model/refusal.h"
#include "model/settings.h"
#include "platform/host/host_services.h"
#include "platform/host/image_file.h"
#include "run/driver.h"
#include "run/option_parser.h"

namespace {

// What this machine adds to the usage text under --help.
constexpr const char machineHelp[] =
    "\n"
    "On this machine:\n"
    " An argument may be a host path: a directory, a file, or a directory and a DOS\n"
    " pattern (src/*.c); it is read as the DOS area of the drive that holds it.\n"
    " An argument with a \"/\" after its first character is a host path; one that\n"
    " names nothing is named on standard error and the other areas are walked.\n"
    " An argument that begins with \"/\" and holds no other \"/\" is a host path only\n"
    " when it names something that exists: else it is a switch (/S, /X*.BAK, /?).\n"
    "\n"
    "Environment:\n"
    " KESTANCMD       standing switches, read before the command line\n"
    " KESTANDRIVES    LETTER=PATH;... host directories and FAT images as drives\n"
    " KESTANFORMAT    report (the default) or jsonl, one JSON record per line\n"
    " KESTANVIEW      dos (the default) or native, the names as stored\n"
    " KESTANCHARSET   cp437 or utf8, how the tree is drawn (else the locale's)\n"
    " KESTANTHREADS   threads that read host directories, 1 to 64\n"
    " KESTANPROGRESS  off, or the seconds before a progress line on standard error\n"
    "\n"
    "Exit status:\n"
    " 0   everything was read\n"
    " 1   something was left out; standard error names each\n"
    " 99  invalid switches, too many areas or exclusions, a malformed setting,\n"
    "     memory exhausted, or output that could not be written\n"
    "\n"
    "--help shows this text, --version the version; the manual: man kestan\n";

// Writes text whole to a descriptor; false when it cannot.
bool writeAll(int descriptor, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(descriptor, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// --help or --version anywhere among the arguments answers as every program of this machine
// does, and nothing else runs: status 0, or 1 when the answer cannot be written.
int answerConventionalQuery(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      return writeAll(1, kestan::usageText() + machineHelp) ? 0 : 1;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      return writeAll(1, std::string("kestan ") + kestan::programVersion + "\n") ? 0 : 1;
    }
  }
  return -1;
}

// "Out of memory" where the mode puts it, and the line on standard error, without allocating.
void sayOutOfMemory() {
  static const char message[] = "Out of memory\n";
  static const char reason[] = "kestan: out of memory\n";
  if (::write(kestan::outputIsForPrograms() ? 2 : 1, message, sizeof message - 1) < 0 ||
      ::write(2, reason, sizeof reason - 1) < 0) {
    // Nowhere to say it.
  }
}

// With memory nearly gone the C++ runtime may fail to allocate even the exception that says so,
// and then ends the program without one: that too is memory exhausted, said as such.
[[noreturn]] void terminateForLackOfMemory() {
  if (std::current_exception() == nullptr) {
    sayOutOfMemory();
    ::_exit(99);
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) try {
  std::set_terminate(terminateForLackOfMemory);
  if (const int status = answerConventionalQuery(argc, argv); status >= 0) return status;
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
  // Before the services exist there is nothing buffered to write out, and the switches are
  // not read yet: the settings still say report mode.
  sayOutOfMemory();
  return 99;
}
