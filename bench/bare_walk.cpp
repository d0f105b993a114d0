// The floor of a host tree walk: per directory one openat and getdents64 until the end, per
// entry one fstatat, and nothing else (no sorting, no names kept past their directory, no
// output but one line of totals at the end). A directory's entries are read whole before any
// subdirectory is entered, so open handles grow with the depth only.
//
//   bare_walk DIRECTORY
//
// prints "files F directories D bytes B" (directories below DIRECTORY, bytes the sum of the
// regular files' sizes).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_walk DIRECTORY\n");
    return 2;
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
