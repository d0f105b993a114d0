#include "platform/host/output_channel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include "platform/host/terminal.h"

namespace kestan {

namespace {

bool namesUtf8(const char* locale) {
  std::string_view text(locale);
  // The codeset follows the dot: "en_US.UTF-8", "C.utf8", "de_DE.UTF-8@euro"; a value may also
  // be the codeset alone ("UTF-8").
  std::size_t dot = text.find('.');
  std::string_view codeset = dot == std::string_view::npos ? text : text.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  std::string lower;
  for (char c : codeset) {
    if (c != '-') lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return lower == "utf8";
}

constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int stopSignalCount = sizeof stopSignals / sizeof stopSignals[0];

// The channel the stop signals stop, and the actions they had before. Process-wide because a
// signal handler can reach nothing else.
std::atomic<OutputCore*> stoppingCore{nullptr};
struct sigaction actionsBefore[stopSignalCount];
bool replaced[stopSignalCount] = {};
static_assert(std::atomic<OutputCore*>::is_always_lock_free, "read in a signal handler");

// Ends the process by the signal as it would have ended without the channel: the terminal
// gets its mode back first. Only calls a signal handler may make.
void endBySignal(int signalNumber) {
  restoreTerminal();
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(signalNumber, &defaultAction, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signalNumber);
  _exit(128 + signalNumber);
}

extern "C" void stopForSignal(int signalNumber) {
  const int savedErrno = errno;
  if (OutputCore* core = stoppingCore.load()) {
    // Ends the process now, or, when the signal interrupted the channel itself, as soon as
    // the channel is left.
    core->requestStop(signalNumber);
  } else {
    endBySignal(signalNumber);
  }
  errno = savedErrno;
}

}  // namespace

bool chooseUtf8Output(const EnvironmentLookup& environment, bool& utf8, std::string& errorLine) {
  CharsetSetting setting = CharsetSetting::Default;
  if (!readCharsetSetting(environment, setting, errorLine)) return false;
  if (setting != CharsetSetting::Default) {
    utf8 = setting == CharsetSetting::Utf8;
    return true;
  }
  utf8 = false;
  if (!environment) return true;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = environment(name);
    if (value != nullptr && value[0] != '\0') {
      utf8 = namesUtf8(value);
      break;
    }
  }
  return true;
}

std::size_t DescriptorTarget::write(const char* bytes, std::size_t count, int& error) {
  const ssize_t written = ::write(fd_, bytes, count);
  if (written > 0) return static_cast<std::size_t>(written);
  if (written < 0 && errno == EINTR) {
    error = OutputTarget::interrupted;
  } else {
    error = written < 0 ? errno : ENOSPC;
  }
  return 0;
}

void DescriptorTarget::takeBack(std::size_t count) {
  // Only a file can be shortened; what went into a pipe or to a terminal stays.
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return;
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < static_cast<off_t>(count)) return;
  if (::ftruncate(fd_, end - static_cast<off_t>(count)) == 0) {
    ::lseek(fd_, end - static_cast<off_t>(count), SEEK_SET);
  }
}

OutputChannel::OutputChannel(int fd, bool flushEachLine, bool utf8)
    : target_(fd), core_(target_, flushEachLine, utf8) {
  core_.onStop(endBySignal);
}

OutputChannel::~OutputChannel() {
  core_.flush();
  if (!stopsOnSignals_) return;
  for (int i = 0; i < stopSignalCount; ++i) {
    if (replaced[i]) sigaction(stopSignals[i], &actionsBefore[i], nullptr);
    replaced[i] = false;
  }
  stoppingCore.store(nullptr);
}

void OutputChannel::stopOnSignals() {
  if (stopsOnSignals_) return;
  stopsOnSignals_ = true;
  stoppingCore.store(&core_);
  for (int i = 0; i < stopSignalCount; ++i) {
    replaced[i] = false;
    struct sigaction current {};
    if (sigaction(stopSignals[i], nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) continue;  // nohup's hang-up stays ignored
    struct sigaction action {};
    action.sa_handler = stopForSignal;
    sigemptyset(&action.sa_mask);
    for (int other : stopSignals) sigaddset(&action.sa_mask, other);
    // No SA_RESTART: a write that waits on a pipe nobody reads gives way to the signal.
    action.sa_flags = 0;
    if (sigaction(stopSignals[i], &action, &actionsBefore[i]) == 0) replaced[i] = true;
  }
}

}  // namespace kestan
