// Helpers for the tests that run the program on hostile host trees: starting the built program
// with a clean environment and a deadline, optionally as an unprivileged user, and looking at
// what it wrote; making and snapshotting trees.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/memory_volume.h"

namespace kestan::testing {

// Whether the program under test is built with the address sanitizer, which reserves far more
// address space than any memory limit of the tests allows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

// The user the unprivileged runs take, when the tests run as root.
inline constexpr int nobodyId = 65534;

// What one run of the program did.
struct ProgramRun {
  int status = -1;        // the exit status, or -1 when the program did not exit by itself
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool timedOut = false;  // killed at the deadline: a hang
  double seconds = 0;
  std::string output;  // standard output
  std::string errors;  // standard error
};

struct RunRequest {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // NAME=VALUE, on top of PATH and TZ=UTC (or its own TZ)
  std::string directory = "/tmp";        // the working directory
  bool asNobody = false;                 // as an ordinary user (see canRunAsNobody)
  int timeoutSeconds = 30;
  // Where standard output goes instead of being captured: a file opened for writing (made or
  // cut to nothing), or, with closedPipe, a pipe whose reader has already gone.
  std::string outputFile;
  bool closedPipe = false;
  // The program is run with its address space limited to this many KiB (0: no limit).
  long memoryLimitKiB = 0;
};

// The built program, from KESTAN_BINARY; empty when the variable is not set.
inline std::string programPath() {
  const char* binary = std::getenv("KESTAN_BINARY");
  return binary == nullptr ? std::string() : std::string(binary);
}

inline std::string setprivPath() {
  for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv", "/usr/sbin/setpriv"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return std::string();
}

// Runs the program as the request says: standard input from /dev/null, standard output and
// standard error captured apart, killed (with everything it started) at the deadline.
inline ProgramRun runKestan(const RunRequest& request) {
  ProgramRun run;
  std::vector<std::string> argv;
  const bool dropPrivileges = request.asNobody && ::geteuid() == 0;
  if (dropPrivileges) {
    argv = {setprivPath(), "--reuid=" + std::to_string(nobodyId),
            "--regid=" + std::to_string(nobodyId), "--clear-groups", "--inh-caps=-all"};
  }
  argv.push_back(programPath());
  argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
  // TZ=UTC unless the request names a zone of its own.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
  bool zoneGiven = false;
  for (const std::string& variable : request.environment) {
    zoneGiven |= variable.rfind("TZ=", 0) == 0;
  }
  if (!zoneGiven) environment.push_back("TZ=UTC");
  environment.insert(environment.end(), request.environment.begin(), request.environment.end());

  // Everything the child needs is built before the fork.
  std::vector<char*> argPointers;
  for (std::string& argument : argv) argPointers.push_back(argument.data());
  argPointers.push_back(nullptr);
  std::vector<char*> environmentPointers;
  for (std::string& variable : environment) environmentPointers.push_back(variable.data());
  environmentPointers.push_back(nullptr);

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    int input = ::open("/dev/null", O_RDONLY);
    int output = out[1];
    if (!request.outputFile.empty()) {
      output = ::open(request.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else if (request.closedPipe) {
      int gone[2];
      if (::pipe(gone) == 0) {
        ::close(gone[0]);
        output = gone[1];
      }
      ::signal(SIGPIPE, SIG_DFL);
    }
    if (request.memoryLimitKiB > 0) {
      rlimit limit{static_cast<rlim_t>(request.memoryLimitKiB) * 1024,
                   static_cast<rlim_t>(request.memoryLimitKiB) * 1024};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (input < 0 || output < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 ||
        ::dup2(err[1], 2) < 0 || ::chdir(request.directory.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argPointers[0], argPointers.data(), environmentPointers.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (child < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  ::setpgid(child, child);

  const auto deadline = start + std::chrono::seconds(request.timeoutSeconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.output, &run.errors};
  int openPipes = 2;
  char buffer[65536];
  while (openPipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      ::kill(-child, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --openPipes;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

inline ProgramRun runKestan(std::vector<std::string> arguments,
                            std::vector<std::string> environment = {}) {
  RunRequest request;
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  return runKestan(request);
}

// Whether the program can be run with file permissions applying to it: as an ordinary user
// already, or as root through setpriv. Checked once by running the program's usage text.
inline bool canRunAsNobody() {
  static const bool possible = [] {
    if (::geteuid() != 0) return true;
    if (setprivPath().empty()) return false;
    RunRequest request;
    request.arguments = {"-h"};
    request.asNobody = true;
    ProgramRun run = runKestan(request);
    return run.status == 99 && run.output.find("Usage:") != std::string::npos;
  }();
  return possible;
}

// Whether the program ran to an end of its own: no hang, no signal. What it wrote to standard
// error is for the caller to check.
inline ::testing::AssertionResult endedOnItsOwn(const ProgramRun& run) {
  if (run.timedOut) return ::testing::AssertionFailure() << "the program hung (killed at deadline)";
  if (run.signal != 0) {
    return ::testing::AssertionFailure()
           << "the program died of signal " << run.signal << " (" << strsignal(run.signal) << ")";
  }
  if (run.status < 0) return ::testing::AssertionFailure() << "the program could not be run";
  return ::testing::AssertionSuccess();
}

// The run ended by itself, in time, with nothing on the error stream.
inline ::testing::AssertionResult endedCleanly(const ProgramRun& run) {
  ::testing::AssertionResult ended = endedOnItsOwn(run);
  if (!ended) return ended;
  if (!run.errors.empty()) {
    return ::testing::AssertionFailure() << "the program wrote to standard error: " << run.errors;
  }
  return ::testing::AssertionSuccess();
}

// The output without the two banner lines, tree characters made readable.
inline std::string reportOf(std::string output) {
  for (int i = 0; i < 2; ++i) {
    std::size_t end = output.find('\n');
    output.erase(0, end == std::string::npos ? output.size() : end + 1);
  }
  return readable(output);
}

inline std::string report(const ProgramRun& run) {
  return reportOf(run.output);
}

// Everything but the free-space line, which depends on the machine.
inline std::string withoutFreeSpace(const std::string& output) {
  return std::regex_replace(output, std::regex(" *[0-9,]+ bytes available on [A-Z]\n"), "");
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A temporary directory, readable by everyone, removed (whatever its modes) at the end.
class ScratchTree {
 public:
  ScratchTree() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/khostileXXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
  }
  ~ScratchTree() { removeAll(root_); }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  void directory(const std::string& relative, mode_t mode = 0755) {
    if (::mkdir(path(relative).c_str(), 0755) != 0) throw std::runtime_error("mkdir " + relative);
    ::chmod(path(relative).c_str(), mode);  // whatever the umask
  }
  void file(const std::string& relative, const std::string& content = "", mode_t mode = 0644) {
    int fd = ::open(path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + relative);
    bool written = content.empty() || ::write(fd, content.data(), content.size()) ==
                                          static_cast<ssize_t>(content.size());
    ::fchmod(fd, mode);  // whatever the umask
    ::close(fd);
    if (!written) throw std::runtime_error("write " + relative);
  }
  void link(const std::string& relative, const std::string& target) {
    if (::symlink(target.c_str(), path(relative).c_str()) != 0) {
      throw std::runtime_error("symlink " + relative);
    }
  }
  void modified(const std::string& relative, std::int64_t seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  // Removes a tree whatever the modes inside it, without following links: each directory is
  // removed at once when it is empty, and emptied first otherwise.
  static void removeAll(const std::string& top) {
    int parent = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return;
    removeInside(parent);
    ::rmdir(top.c_str());
  }

 private:
  // Removes everything in the directory fd, and closes fd.
  static void removeInside(int fd) {
    ::fchmod(fd, 0700);
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* entry = ::readdir(directory)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      entries.emplace_back(entry->d_name, entry->d_type == DT_DIR);
    }
    const int self = ::dirfd(directory);
    for (const auto& [name, isDirectory] : entries) {
      if (!isDirectory) {
        ::unlinkat(self, name.c_str(), 0);
      } else if (::unlinkat(self, name.c_str(), AT_REMOVEDIR) != 0) {
        ::fchmodat(self, name.c_str(), 0700, 0);
        int child = ::openat(self, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) removeInside(child);
        ::unlinkat(self, name.c_str(), AT_REMOVEDIR);
      }
    }
    ::closedir(directory);
  }

  std::string root_;
};

// What a tree holds, entry by entry: type and mode, size, modification and change times, and
// the bytes of each regular file; enough to see that nothing in it was written.
inline std::map<std::string, std::string> snapshotTree(const std::string& top) {
  std::map<std::string, std::string> snapshot;
  std::error_code ignored;
  auto describe = [&](const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return;
    std::ostringstream text;
    text << std::oct << status.st_mode << std::dec << " " << status.st_size << " "
         << status.st_mtim.tv_sec << "." << status.st_mtim.tv_nsec << " " << status.st_ctim.tv_sec
         << "." << status.st_ctim.tv_nsec << " " << status.st_ino;
    if (S_ISREG(status.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      text << " " << std::hash<std::string>{}(bytes.str());
    }
    snapshot[path.string()] = text.str();
  };
  describe(top);
  for (auto it = std::filesystem::recursive_directory_iterator(top, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    describe(it->path());
  }
  return snapshot;
}

inline bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace kestan::testing
