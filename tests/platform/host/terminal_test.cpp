#include "platform/host/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "host_test_support.h"

namespace kestan {
namespace {

using testing::PseudoTerminal;

// Waits until the terminal's mode has echo and line editing off (the key wait has begun).
bool waitForKeyMode(int master) {
  for (int i = 0; i < 500; ++i) {
    termios mode{};
    if (tcgetattr(master, &mode) == 0 && (mode.c_lflag & (ICANON | ECHO)) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs readTerminalKey in a child whose controlling terminal is the pseudo-terminal, feeds it
// input once the key wait has begun, and returns the child's wait status.
int readKeyInChild(PseudoTerminal& terminal, const char* input, std::size_t length,
                   bool& waitBegan) {
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    // A test run in the background may inherit an ignored SIGINT; a user's Ctrl-C would not.
    ::signal(SIGINT, SIG_DFL);
    int controlling = ::open(terminal.slaveName().c_str(), O_RDWR);
    if (controlling < 0) ::_exit(200);
    int key = readTerminalKey(terminal.slaveName().c_str());
    ::_exit(key < 0 ? 201 : key);
  }
  waitBegan = waitForKeyMode(terminal.master());
  if (::write(terminal.master(), input, length) != static_cast<ssize_t>(length)) waitBegan = false;
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  waitBegan = false;
  return status;
}

TEST(TerminalTest, ReadsOneKeyAndPutsTheModeBack) {
  PseudoTerminal terminal;
  termios before{};
  ASSERT_EQ(tcgetattr(terminal.slave(), &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  bool waitBegan = false;
  // An arrow key sends three bytes at once; it counts as one key.
  int status = readKeyInChild(terminal, "\x1b[A", 3, waitBegan);
  ASSERT_TRUE(waitBegan);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0x1b);
  termios after{};
  ASSERT_EQ(tcgetattr(terminal.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  // Nothing of the key is left for the next read.
  int flags = ::fcntl(terminal.slave(), F_GETFL);
  ::fcntl(terminal.slave(), F_SETFL, flags | O_NONBLOCK);
  char rest;
  EXPECT_LT(::read(terminal.slave(), &rest, 1), 0);
}

TEST(TerminalTest, CtrlCPutsTheModeBackAndEndsTheProcess) {
  PseudoTerminal terminal;
  termios before{};
  ASSERT_EQ(tcgetattr(terminal.slave(), &before), 0);
  bool waitBegan = false;
  int status = readKeyInChild(terminal, "\x03", 1, waitBegan);
  ASSERT_TRUE(waitBegan);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  termios after{};
  ASSERT_EQ(tcgetattr(terminal.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// Ctrl-Z during the wait, as a shell's job sees it: the waiting process is a job of its own
// (a process group in the foreground of the terminal, whose parent is in the same session, so
// the terminal's stop signal reaches it). The parent plays the shell: it sees the job stop,
// checks the terminal is back in its own mode, continues the job as fg does, and checks the
// wait's mode is back before it sends the key. Exit codes of the parent say where it failed.
int suspendAndContinueInChild(PseudoTerminal& terminal) {
  pid_t shell = ::fork();
  if (shell != 0) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(shell, &status, WNOHANG) == shell) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(shell, SIGKILL);
    ::waitpid(shell, &status, 0);
    return status;
  }
  ::setsid();
  int controlling = ::open(terminal.slaveName().c_str(), O_RDWR);
  if (controlling < 0) ::_exit(200);
  ::signal(SIGTTOU, SIG_IGN);
  termios cooked{};
  tcgetattr(controlling, &cooked);
  pid_t job = ::fork();
  if (job == 0) {
    ::setpgid(0, 0);
    ::signal(SIGTSTP, SIG_DFL);
    ::signal(SIGTTOU, SIG_DFL);
    int key = readTerminalKey(terminal.slaveName().c_str());
    ::_exit(key < 0 ? 201 : key);
  }
  ::setpgid(job, job);
  ::tcsetpgrp(controlling, job);
  if (!waitForKeyMode(terminal.master())) ::_exit(202);
  if (::write(terminal.master(), "\x1a", 1) != 1) ::_exit(203);
  int status = 0;
  if (::waitpid(job, &status, WUNTRACED) != job || !WIFSTOPPED(status)) ::_exit(204);
  termios stopped{};
  tcgetattr(controlling, &stopped);
  if ((stopped.c_lflag & (ICANON | ECHO)) != (cooked.c_lflag & (ICANON | ECHO))) ::_exit(205);
  ::tcsetpgrp(controlling, job);
  ::kill(job, SIGCONT);
  if (!waitForKeyMode(terminal.master())) ::_exit(206);
  if (::write(terminal.master(), "k", 1) != 1) ::_exit(207);
  if (::waitpid(job, &status, 0) != job || !WIFEXITED(status)) ::_exit(208);
  ::_exit(WEXITSTATUS(status));
}

TEST(TerminalTest, CtrlZGivesTheShellItsModeAndFgResumesTheWait) {
  PseudoTerminal terminal;
  termios before{};
  ASSERT_EQ(tcgetattr(terminal.slave(), &before), 0);
  int status = suspendAndContinueInChild(terminal);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 'k');  // 204-208: where the job did not behave
  termios after{};
  ASSERT_EQ(tcgetattr(terminal.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(TerminalTest, NoTerminalReturnsAtOnce) {
  EXPECT_EQ(readTerminalKey("/nonexistent/tty"), -1);
  EXPECT_EQ(readTerminalKey("/dev/null"), -1);
}

}  // namespace
}  // namespace kestan
