#include "platform/host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace kestan {

namespace {

// The terminal's mode before the key wait. Process-wide because the signal handlers, which
// must put the terminal back, can reach nothing else.
struct SavedMode {
  int fd = -1;
  termios mode{};
  volatile std::sig_atomic_t active = 0;
};
SavedMode savedMode;

constexpr int caughtSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int caughtCount = sizeof caughtSignals / sizeof caughtSignals[0];
struct sigaction previousActions[caughtCount];
bool installed[caughtCount] = {};

void putModeBack() {
  if (savedMode.active) {
    tcsetattr(savedMode.fd, TCSANOW, &savedMode.mode);
    savedMode.active = 0;
  }
}

// Puts the terminal back, then lets the signal do what it would have done: with the default
// action restored, the signal raised again is delivered when the handler returns.
extern "C" void restoreAndResignal(int signalNumber) {
  putModeBack();
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(signalNumber, &defaultAction, nullptr);
  raise(signalNumber);
}

// Ctrl-Z during the key wait: the terminal gets its own mode back before the process stops,
// and the wait's mode again once the shell continues it (fg), so neither the shell nor the
// wait is left in the other's mode.
extern "C" void suspendDuringWait(int signalNumber) {
  const int savedErrno = errno;
  termios waitMode{};
  const bool waiting = savedMode.active != 0 && tcgetattr(savedMode.fd, &waitMode) == 0;
  if (waiting) tcsetattr(savedMode.fd, TCSANOW, &savedMode.mode);

  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction self {};
  sigaction(signalNumber, &stop, &self);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signalNumber);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signalNumber);  // the process stops here until it is continued
  sigaction(signalNumber, &self, nullptr);

  if (waiting) tcsetattr(savedMode.fd, TCSANOW, &waitMode);
  errno = savedErrno;
}

// Set when the process is continued during the wait; the wait then sets its mode again and
// draws the prompt again.
volatile std::sig_atomic_t continuedDuringWait = 0;

extern "C" void noteContinued(int) {
  continuedDuringWait = 1;
}

struct sigaction previousSuspend;
bool suspendInstalled = false;
struct sigaction previousContinue;
bool continueInstalled = false;

void installHandlers() {
  continuedDuringWait = 0;
  {
    struct sigaction action {};
    action.sa_handler = noteContinued;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the read gives way, so that the prompt is drawn again at once.
    continueInstalled = sigaction(SIGCONT, &action, &previousContinue) == 0;
  }
  suspendInstalled = false;
  struct sigaction currentSuspend {};
  if (sigaction(SIGTSTP, nullptr, &currentSuspend) == 0 && currentSuspend.sa_handler != SIG_IGN) {
    struct sigaction action {};
    action.sa_handler = suspendDuringWait;
    sigemptyset(&action.sa_mask);
    suspendInstalled = sigaction(SIGTSTP, &action, &previousSuspend) == 0;
  }
  for (int i = 0; i < caughtCount; ++i) {
    installed[i] = false;
    struct sigaction current {};
    if (sigaction(caughtSignals[i], nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = restoreAndResignal;
    sigemptyset(&action.sa_mask);
    if (sigaction(caughtSignals[i], &action, &previousActions[i]) == 0) installed[i] = true;
  }
}

void removeHandlers() {
  if (continueInstalled) sigaction(SIGCONT, &previousContinue, nullptr);
  continueInstalled = false;
  if (suspendInstalled) sigaction(SIGTSTP, &previousSuspend, nullptr);
  suspendInstalled = false;
  for (int i = 0; i < caughtCount; ++i) {
    if (installed[i]) sigaction(caughtSignals[i], &previousActions[i], nullptr);
    installed[i] = false;
  }
}

}  // namespace

int readTerminalKey(const char* terminalPath, const std::function<void()>& redraw) {
  int fd = ::open(terminalPath, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios mode{};
  if (tcgetattr(fd, &mode) != 0) {
    ::close(fd);
    return -1;
  }
  savedMode.fd = fd;
  savedMode.mode = mode;
  installHandlers();
  savedMode.active = 1;

  termios raw = mode;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  int key = -1;
  if (tcsetattr(fd, TCSANOW, &raw) == 0) {
    // One read takes the key and whatever bytes arrived with it.
    // A continuation is seen with the signal held back except inside ppoll, so that one
    // that comes just before the wait begins is not missed.
    sigset_t holdContinue;
    sigset_t waitMask;
    sigemptyset(&holdContinue);
    sigaddset(&holdContinue, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &holdContinue, &waitMask);
    sigdelset(&waitMask, SIGCONT);
    unsigned char bytes[32];
    ssize_t count = -1;
    for (;;) {
      if (continuedDuringWait) {
        // Whatever the shell left the terminal in, the wait takes its own mode again.
        continuedDuringWait = 0;
        tcsetattr(fd, TCSANOW, &raw);
        if (redraw) redraw();
      }
      pollfd ready{fd, POLLIN, 0};
      const int answer = ::ppoll(&ready, 1, nullptr, &waitMask);
      if (answer < 0 && errno == EINTR) continue;
      if (answer < 0) break;
      count = ::read(fd, bytes, sizeof bytes);
      if (count >= 0 || errno != EINTR) break;
    }
    pthread_sigmask(SIG_UNBLOCK, &holdContinue, nullptr);
    if (count > 0) key = bytes[0];
  }

  putModeBack();
  removeHandlers();
  savedMode.fd = -1;
  ::close(fd);
  return key;
}

void restoreTerminal() {
  putModeBack();
}

}  // namespace kestan
