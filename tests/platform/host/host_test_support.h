// Helpers for the host backend tests: a temporary directory tree removed after the test, the
// host services over it, and a way to make permission checks apply to root too.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/host/host_services.h"

namespace kestan::testing {

class TempTree {
 public:
  TempTree() {
    char pattern[] = "/tmp/khXXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempTree() {
    for (const std::string& locked : locked_) ::chmod(locked.c_str(), 0755);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  void directory(const std::string& relative, mode_t mode = 0755) {
    if (::mkdir(path(relative).c_str(), 0755) != 0) throw std::runtime_error("mkdir " + relative);
    setMode(relative, mode);
  }
  void file(const std::string& relative, std::int64_t size, mode_t mode = 0644) {
    int fd = ::open(path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("file " + relative);
    ::close(fd);
    setMode(relative, mode);
  }
  void link(const std::string& relative, const std::string& target) {
    if (::symlink(target.c_str(), path(relative).c_str()) != 0) {
      throw std::runtime_error("symlink " + relative);
    }
  }
  void fifo(const std::string& relative) {
    if (::mkfifo(path(relative).c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  }
  void modified(const std::string& relative, std::int64_t seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (::utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      throw std::runtime_error("utimensat " + relative);
    }
  }
  void setMode(const std::string& relative, mode_t mode) {
    ::chmod(path(relative).c_str(), mode);
    if ((mode & 0700) != 0700) locked_.push_back(path(relative));
  }

 private:
  std::string root_;
  std::vector<std::string> locked_;
};

// A pseudo-terminal: the master side plays the user, the slave side is the program's terminal.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slaveName_ = ::ptsname(master_);
    slave_ = ::open(slaveName_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) throw std::runtime_error("cannot open " + slaveName_);
  }
  ~PseudoTerminal() {
    ::close(slave_);
    ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slaveName() const { return slaveName_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slaveName_;
};

// An environment made of a map, for HostOptions::environment.
inline EnvironmentLookup environmentOf(std::map<std::string, std::string> variables) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(variables));
  return [shared](const char* name) -> const char* {
    auto found = shared->find(name);
    return found == shared->end() ? nullptr : found->second.c_str();
  };
}

// Services with the given environment and working directory, or a failed test.
inline std::unique_ptr<HostServices> hostServices(std::map<std::string, std::string> variables,
                                                  const std::string& workingDirectory,
                                                  ImageOpener openImage = nullptr) {
  HostOptions options;
  options.environment = environmentOf(std::move(variables));
  options.workingDirectory = workingDirectory;
  options.openImage = std::move(openImage);
  options.terminalPath = "/nonexistent/tty";
  std::string error;
  std::unique_ptr<HostServices> services = HostServices::create(std::move(options), error);
  if (services == nullptr) throw std::runtime_error("create failed: " + error);
  return services;
}

// While alive, the process's permission checks apply to root as to anyone: the effective
// capabilities that override file permissions are dropped, and put back at the end.
class PermissionChecksApply {
 public:
  PermissionChecksApply() {
    if (::geteuid() != 0) {
      active_ = true;
      return;
    }
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    active_ = dropped_;
  }
  ~PermissionChecksApply() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  PermissionChecksApply(const PermissionChecksApply&) = delete;
  PermissionChecksApply& operator=(const PermissionChecksApply&) = delete;
  // Whether permission checks now apply (false: running as root and the capabilities could
  // not be dropped).
  bool active() const { return active_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
  bool active_ = false;
};

}  // namespace kestan::testing
