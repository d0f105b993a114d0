// The real program stopped by a signal at many points of a run whose command lines go to a
// file: what the file holds must end with a whole line, and every line must be one of the full
// run's lines, so that a script cut by a signal never runs a command on another directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts the program on tree with its standard output on outputPath; returns the child.
pid_t startRun(const std::string& binary, const fs::path& tree, const fs::path& outputPath) {
  std::vector<std::string> argv = {binary, tree.string(), "-O\"rm -rf %P%\""};
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "TZ=UTC", "KESTANVIEW=native",
                                          "KESTANPROGRESS=off"};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (std::string& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(in, 0) < 0 || ::dup2(in, 2) < 0) {
      ::_exit(126);
    }
    // The signals a shell's job would get, not the ones this test may be ignoring.
    for (int number : {SIGINT, SIGTERM, SIGHUP}) ::signal(number, SIG_DFL);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  return child;
}

TEST(SignalStop, EveryStoppedScriptEndsWithAWholeLineOfTheFullRun) {
  const char* binary = std::getenv("KESTAN_BINARY");
  if (binary == nullptr) GTEST_SKIP() << "KESTAN_BINARY is not set";
  const fs::path base =
      fs::temp_directory_path() / ("kestan_signal_stop_" + std::to_string(::getpid()));
  fs::remove_all(base);
  // Long directory names, deep, make lines of a few KiB, so that the 64 KiB buffer goes out
  // many times in a run and a signal can meet a write at any point of a line.
  const fs::path tree = base / "tree";
  const std::string longPart(240, 'n');
  for (int i = 0; i < 150; ++i) {
    fs::path chain = tree / ("c" + std::to_string(i) + longPart);
    for (int depth = 0; depth < 12; ++depth) chain /= "d" + std::to_string(depth) + longPart;
    fs::create_directories(chain);
  }

  // The full run, and how long it takes, to spread the signals over it.
  const fs::path fullPath = base / "full.sh";
  const auto started = std::chrono::steady_clock::now();
  const pid_t whole = startRun(binary, tree, fullPath);
  int status = 0;
  ASSERT_EQ(::waitpid(whole, &status, 0), whole);
  const auto fullRun = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string full = readFile(fullPath);
  std::set<std::string> lines;
  std::istringstream split(full);
  for (std::string line; std::getline(split, line);) lines.insert(line);
  ASSERT_GT(lines.size(), 1900u);

  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  const int runs = 90;
  int stoppedBySignal = 0;
  std::vector<std::string> faults;
  for (int run = 0; run < runs; ++run) {
    const int number = signals[run % 3];
    const fs::path outputPath = base / ("stopped" + std::to_string(run) + ".sh");
    std::ofstream(outputPath).close();  // there to be watched from the start
    const pid_t child = startRun(binary, tree, outputPath);
    if (run % 2 == 0) {
      // At a point from the start of the run to a little past its usual end.
      std::this_thread::sleep_for(fullRun * (run % 30) / 27);
    } else {
      // While a write is under way: the file, watched, ends inside a line. (Or once the
      // run is over.)
      const int watched = ::open(outputPath.c_str(), O_RDONLY);
      for (int look = 0; watched >= 0 && look < 5000000; ++look) {
        struct stat status {};
        char last = '\n';
        if (::fstat(watched, &status) == 0 && status.st_size > 0 &&
            ::pread(watched, &last, 1, status.st_size - 1) == 1 && last != '\n') {
          break;
        }
        siginfo_t ended{};
        if (look % 1000 == 999 &&
            (::waitid(P_PID, child, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
             ended.si_pid == child)) {
          break;
        }
      }
      if (watched >= 0) ::close(watched);
    }
    ::kill(child, number);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string text = readFile(outputPath);
    const std::string where = "run " + std::to_string(run) + " signal " + std::to_string(number);
    if (WIFSIGNALED(status)) {
      ++stoppedBySignal;
      if (WTERMSIG(status) != number) faults.push_back(where + ": ended by another signal");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      faults.push_back(where + ": status " + std::to_string(status));
    }
    if (!text.empty() && text.back() != '\n') {
      faults.push_back(where + ": ends in a cut line \"" + text.substr(text.rfind('\n') + 1) +
                       "\"");
      continue;
    }
    std::istringstream stopped(text);
    for (std::string line; std::getline(stopped, line);) {
      if (lines.count(line) == 0) {
        faults.push_back(where + ": a line the full run has not: " + line);
        break;
      }
    }
  }
  fs::remove_all(base);
  std::string report;
  for (const std::string& fault : faults) report += fault + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << runs << " runs:\n" << report;
  // Most signals must have met a running program, or the test shows nothing.
  EXPECT_GT(stoppedBySignal, runs / 2);
}

}  // namespace
