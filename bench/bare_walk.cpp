// The floor of a host tree walk: per directory one openat and getdents64 until the end, per
// entry one fstatat, and nothing else (no sorting, no names kept past their directory, no
// output but one line of totals at the end). A directory's entries are read whole before any
// subdirectory is entered, so open handles grow with the depth only.
//
//   bare_walk DIRECTORY [THREADS]
//
// prints "files F directories D bytes B" (directories below DIRECTORY, bytes the sum of the
// regular files' sizes). With THREADS (2 or more) it is the floor of a parallel walk instead:
// that many threads take directories from one shared stack (one lock, a condition variable to
// wait on), each reading a directory whole, stat'ing its entries and pushing its
// subdirectories; no order is kept and nothing is merged.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t readSize = 32 * 1024;
constexpr int depthLimit = 256;

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t bytes = 0;
};

// One buffer per level, reused by every directory at that level; sized once, so a deeper call
// never moves the buffers of the levels above it.
std::vector<std::vector<char>> levelBuffers(depthLimit);

void walk(int dirFd, int depth, Totals& totals) {
  if (depth >= depthLimit) return;
  std::vector<char>& records = levelBuffers[depth];
  std::size_t used = 0;
  while (true) {
    if (records.size() < used + readSize) records.resize(used + readSize);
    long count = getdents64(dirFd, records.data() + used, readSize);
    if (count <= 0) break;
    used += static_cast<std::size_t>(count);
  }
  for (std::size_t offset = 0; offset < used;) {
    const auto* record = reinterpret_cast<const dirent64*>(records.data() + offset);
    offset += record->d_reclen;
    const char* name = record->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat status {};
    if (fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      ++totals.directories;
      int child = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      // The child reuses deeper buffers only, so this level's records stay valid.
      walk(child, depth + 1, totals);
      close(child);
    } else {
      ++totals.files;
      if (S_ISREG(status.st_mode)) totals.bytes += static_cast<std::uint64_t>(status.st_size);
    }
  }
}

// The parallel floor: directories by path, on one stack shared by the threads.
struct Shared {
  std::mutex mutex;
  std::condition_variable work;
  std::vector<std::string> pending;  // guarded by mutex
  unsigned busy = 0;                 // threads reading a directory (mutex)
  Totals totals;                     // summed as each thread ends (mutex)
};

void parallelWorker(Shared& shared) {
  Totals own;
  std::vector<char> records;
  std::vector<std::string> found;
  std::unique_lock<std::mutex> lock(shared.mutex);
  while (true) {
    shared.work.wait(lock, [&] { return !shared.pending.empty() || shared.busy == 0; });
    if (shared.pending.empty()) break;  // nothing queued and no one reading: the walk is over
    std::string path = std::move(shared.pending.back());
    shared.pending.pop_back();
    ++shared.busy;
    lock.unlock();
    int dirFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd >= 0) {
      std::size_t used = 0;
      while (true) {
        if (records.size() < used + readSize) records.resize(used + readSize);
        long count = getdents64(dirFd, records.data() + used, readSize);
        if (count <= 0) break;
        used += static_cast<std::size_t>(count);
      }
      for (std::size_t offset = 0; offset < used;) {
        const auto* record = reinterpret_cast<const dirent64*>(records.data() + offset);
        offset += record->d_reclen;
        const char* name = record->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        struct stat status {};
        if (fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
          ++own.directories;
          found.push_back(path + "/" + name);
        } else {
          ++own.files;
          if (S_ISREG(status.st_mode)) own.bytes += static_cast<std::uint64_t>(status.st_size);
        }
      }
      close(dirFd);
    }
    lock.lock();
    --shared.busy;
    const bool more = !found.empty();
    for (std::string& child : found) shared.pending.push_back(std::move(child));
    found.clear();
    if (more || shared.busy == 0) shared.work.notify_all();
  }
  shared.totals.files += own.files;
  shared.totals.directories += own.directories;
  shared.totals.bytes += own.bytes;
  shared.work.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: bare_walk DIRECTORY [THREADS]\n");
    return 2;
  }
  const long threads = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
  if (threads < 1 || threads > 1024) {
    std::fprintf(stderr, "bare_walk: THREADS is a number from 1 to 1024\n");
    return 2;
  }
  if (threads > 1) {
    Shared shared;
    shared.pending.push_back(argv[1]);
    std::vector<std::thread> pool;
    for (long i = 0; i < threads; ++i) pool.emplace_back([&] { parallelWorker(shared); });
    for (std::thread& thread : pool) thread.join();
    std::printf("files %llu directories %llu bytes %llu\n",
                static_cast<unsigned long long>(shared.totals.files),
                static_cast<unsigned long long>(shared.totals.directories),
                static_cast<unsigned long long>(shared.totals.bytes));
    return 0;
  }
  int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    std::perror(argv[1]);
    return 1;
  }
  Totals totals;
  walk(root, 0, totals);
  close(root);
  std::printf("files %llu directories %llu bytes %llu\n",
              static_cast<unsigned long long>(totals.files),
              static_cast<unsigned long long>(totals.directories),
              static_cast<unsigned long long>(totals.bytes));
  return 0;
}
