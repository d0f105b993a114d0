// The real program on a pseudo-terminal: the screen pause takes its keys raw, draws its prompt
// again when the run is continued after a stop, and q ends the report with status 0 and the
// terminal as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string prompt = "Hit any key for more ...";

// Reads the terminal's output until it holds text count times, or nothing comes for a while.
bool readUntil(int master, std::string& output, const std::string& text, int count) {
  auto occurrences = [&] {
    int found = 0;
    for (std::size_t at = output.find(text); at != std::string::npos;
         at = output.find(text, at + 1)) {
      ++found;
    }
    return found;
  };
  while (occurrences() < count) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 20000) <= 0) return false;
    char bytes[4096];
    const ssize_t got = ::read(master, bytes, sizeof bytes);
    if (got <= 0) return false;
    output.append(bytes, static_cast<std::size_t>(got));
  }
  return true;
}

// Everything the terminal shows until nothing more comes for a moment.
void drain(int master, std::string& output) {
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 300) <= 0) return;
    char bytes[4096];
    const ssize_t got = ::read(master, bytes, sizeof bytes);
    if (got <= 0) return;
    output.append(bytes, static_cast<std::size_t>(got));
  }
}

// Whether the terminal is in the key wait's mode, given a moment to get there.
bool rawMode(int terminal) {
  for (int tries = 0; tries < 1000; ++tries) {
    termios mode{};
    ::tcgetattr(terminal, &mode);
    if ((mode.c_lflag & (ICANON | ECHO)) == 0) return true;
    ::usleep(10000);
  }
  return false;
}

bool cookedMode(int terminal) {
  termios mode{};
  ::tcgetattr(terminal, &mode);
  return (mode.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
}

TEST(TerminalPause, ContinuedRunRedrawsThePromptAndQEndsTheReport) {
  const char* binary = std::getenv("KESTAN_BINARY");
  if (binary == nullptr) GTEST_SKIP() << "KESTAN_BINARY is not set";
  const fs::path tree =
      fs::temp_directory_path() / ("kestan_terminal_pause_" + std::to_string(::getpid()));
  fs::remove_all(tree);
  for (int i = 0; i < 40; ++i) fs::create_directories(tree / ("dir" + std::to_string(i)));

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slaveName = ::ptsname(master);
  winsize size{};
  size.ws_row = 10;
  size.ws_col = 80;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);

  std::vector<std::string> argv = {binary, tree.string()};
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "TZ=UTC", "KESTANTHREADS=1",
                                          "LANG=C.UTF-8"};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (std::string& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const int terminal = ::open(slaveName.c_str(), O_RDWR);  // the controlling terminal
    if (terminal < 0 || ::dup2(terminal, 0) < 0 || ::dup2(terminal, 1) < 0 ||
        ::dup2(terminal, 2) < 0) {
      ::_exit(126);
    }
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  const int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  std::string output;
  ASSERT_TRUE(readUntil(master, output, prompt, 1)) << output;
  EXPECT_TRUE(rawMode(slave));

  // Stopped and continued as Ctrl-Z and fg do; meanwhile the shell has the terminal in its
  // own mode and writes over the prompt.
  ::kill(child, SIGSTOP);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  termios cooked{};
  ::tcgetattr(slave, &cooked);
  cooked.c_lflag |= ICANON | ECHO;
  ::tcsetattr(slave, TCSANOW, &cooked);
  ::kill(child, SIGCONT);
  EXPECT_TRUE(readUntil(master, output, "\r" + prompt, 1)) << output;
  EXPECT_TRUE(rawMode(slave));

  ::write(master, "q", 1);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  drain(master, output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(cookedMode(slave));
  // After the last prompt the screen only blanks it: no report line, no second screen.
  const std::string after = output.substr(output.rfind(prompt) + prompt.size());
  EXPECT_EQ(after.find_first_not_of("\r "), std::string::npos) << after;
  EXPECT_EQ(output.find("dir39"), std::string::npos);

  ::close(slave);
  ::close(master);
  fs::remove_all(tree);
}

}  // namespace
