// exFAT images made with mkfs.exfat and filled through the exfat-fuse driver on a loop device,
// read through the real program: each directory's files and bytes must be those of the tree
// that was copied onto the image and those that The Sleuth Kit lists, the free bytes those the
// driver gives, and the bytes the walk cannot place exactly the directories' own clusters beyond
// what a walk charges them. Needs root and the tools; skipped without.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "run/hostile/hostile_support.h"
#include "support/example_tree.h"
#include "support/flat_json.h"

namespace kestan::testing {
namespace {

namespace fs = std::filesystem;

struct Figures {
  long long files = 0;
  long long bytes = 0;
  bool operator==(const Figures&) const = default;
};
using Tree = std::map<std::string, Figures>;  // by path from the root ("" the root, "a/b")

void PrintTo(const Figures& f, std::ostream* out) {
  *out << f.files << " files, " << f.bytes << " bytes";
}

int shell(const std::string& command, std::string* output = nullptr) {
  const std::string full = "PATH=/usr/sbin:/usr/bin:/sbin:/bin " + command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::string text;
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, got);
  }
  const int status = ::pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveTools() {
  return ::geteuid() == 0 && !programPath().empty() && fs::exists("/dev/fuse") &&
         shell("command -v mkfs.exfat mount.exfat-fuse losetup fls") == 0;
}

// One file of the tree: its path and size. The order is the order of writing, which
// interleaves the directories so that their clusters and those of the files mix on the volume.
struct Planned {
  std::string path;
  std::size_t size;
};

std::vector<Planned> plannedTree() {
  std::vector<Planned> files = {
      {"readme.txt", 100},        {"Long File Name.txt", 6},        {"empty", 0},
      {"UPPER.TXT", 4096},        {"deep/a/b/c/d/leaf.bin", 70000}, {"Ünïcode/naïve.txt", 11},
      {"Ünïcode/日本語.txt", 22}, {"twins/abcdefghij1.txt", 1},     {"twins/abcdefghij2.txt", 2},
      {"twins/a.b.c.txt", 3},     {"twins/name with spaces", 4},    {"twins/.leading dot", 5},
  };
  for (int i = 0; i < 300; ++i) {
    files.push_back(
        {"wide/file number " + std::to_string(i) + ".dat", static_cast<std::size_t>(i) * 13});
    if (i % 25 == 0) {
      files.push_back({"growing/part " + std::to_string(i / 25), 40000});
    }
  }
  return files;
}

void writeFile(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string chunk(size, 'x');
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

Tree treeOf(const fs::path& root) {
  Tree tree;
  tree[""];
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    if (entry.is_directory()) {
      tree[relative];
    } else {
      const std::string parent = fs::path(relative).parent_path().generic_string();
      ++tree[parent].files;
      tree[parent].bytes += static_cast<long long>(entry.file_size());
    }
  }
  return tree;
}

// fls -r -l: "++ r/r 643:\tname\tmtime\tatime\tctime\tcrtime\tsize\tuid\tgid", one plus per
// level below the root. The volume's own files and the tool's virtual entries are left out.
struct FlsTree {
  Tree tree;
  std::map<std::string, long long> directoryBytes;  // a subdirectory's data length
  std::map<std::string, long long> entries;         // entries a directory holds
};

FlsTree flsTree(const std::string& image) {
  FlsTree result;
  result.tree[""];
  std::string output;
  EXPECT_EQ(shell("fls -r -l -f exfat " + shellQuote(image), &output), 0) << output;
  std::vector<std::string> stack;  // the directory path at each depth
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::size_t depth = 0;
    while (depth < line.size() && line[depth] == '+') ++depth;
    std::size_t at = depth;
    while (at < line.size() && line[at] == ' ') ++at;
    const std::string type = line.substr(at, 3);
    std::vector<std::string> fields;
    std::istringstream parts(line.substr(line.find('\t') + 1));
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (fields.size() < 6 || type[0] == 'v' || type[0] == 'V') continue;
    if (line.find(" * ") != std::string::npos) continue;  // deleted
    const std::string& name = fields[0];
    if (depth == 0 && name[0] == '$') continue;
    stack.resize(depth);
    std::string parent;
    for (const std::string& part : stack) parent += (parent.empty() ? "" : "/") + part;
    const std::string path = parent.empty() ? name : parent + "/" + name;
    const long long size = std::stoll(fields[5]);
    ++result.entries[parent];
    if (type == "d/d") {
      result.tree[path];
      result.directoryBytes[path] = size;
      stack.push_back(name);
    } else {
      ++result.tree[parent].files;
      result.tree[parent].bytes += size;
    }
  }
  return result;
}

struct Records {
  Tree tree;
  std::map<std::string, JsonValue> summary;
};

Records recordsOf(const std::string& output) {
  Records records;
  std::vector<std::string> stack;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto record = parseFlatJson(line);
    EXPECT_TRUE(record.has_value()) << line;
    if (!record) continue;
    if ((*record)["type"].text == "summary") {
      records.summary = *record;
      continue;
    }
    if ((*record)["line"].text != "own") continue;
    const auto depth = static_cast<std::size_t>((*record)["depth"].number());
    stack.resize(depth > 0 ? depth - 1 : 0);
    if (depth > 0) stack.push_back((*record)["long_name"].text);
    std::string path;
    for (const std::string& part : stack) path += (path.empty() ? "" : "/") + part;
    records.tree[path] = {(*record)["files"].number(), (*record)["bytes"].number()};
  }
  return records;
}

// The image, made once: the tree written through the driver, and what the driver said of the
// free space before it let go.
struct MadeImage {
  std::string directory;
  std::string image;
  std::string source;
  long long driverFreeBytes = -1;
  std::string failure;
};

const MadeImage& madeImage() {
  static const MadeImage made = [] {
    MadeImage m;
    char pattern[] = "/tmp/kestan-exfat-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      m.failure = "no scratch directory";
      return m;
    }
    m.directory = pattern;
    m.image = m.directory + "/card.img";
    m.source = m.directory + "/source";
    const std::string mount = m.directory + "/mnt";
    fs::create_directories(mount);
    for (const Planned& file : plannedTree()) writeFile(fs::path(m.source) / file.path, file.size);
    fs::create_directories(fs::path(m.source) / "empty dir");
    std::string output;
    if (shell("truncate -s 64M " + shellQuote(m.image) + " && mkfs.exfat -c 4K " +
                  shellQuote(m.image),
              &output) != 0) {
      m.failure = "mkfs.exfat: " + output;
      return m;
    }
    std::string loop;
    if (shell("losetup -f --show " + shellQuote(m.image), &loop) != 0) {
      m.failure = "losetup: " + loop;
      return m;
    }
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    if (shell("mount.exfat-fuse " + shellQuote(loop) + " " + shellQuote(mount), &output) != 0) {
      m.failure = "mount.exfat-fuse: " + output;
    } else {
      for (const Planned& file : plannedTree()) writeFile(fs::path(mount) / file.path, file.size);
      fs::create_directories(fs::path(mount) / "empty dir");
      struct statvfs space {};
      if (::statvfs(mount.c_str(), &space) == 0) {
        m.driverFreeBytes = static_cast<long long>(space.f_bfree) * space.f_frsize;
      }
      if (shell("umount " + shellQuote(mount), &output) != 0) m.failure = "umount: " + output;
    }
    shell("losetup -d " + shellQuote(loop));
    return m;
  }();
  return made;
}

class ExfatTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTools()) GTEST_SKIP() << "needs root, /dev/fuse, exfatprogs, exfat-fuse, sleuthkit";
    ASSERT_EQ(madeImage().failure, "");
  }
  static void TearDownTestSuite() {
    if (!madeImage().directory.empty()) fs::remove_all(madeImage().directory);
  }
};

TEST_F(ExfatTools, DirectoriesAgreeWithTheSourceTreeAndTheSleuthKit) {
  const MadeImage& made = madeImage();
  const ProgramRun run =
      runKestan({"X:\\"}, {"KESTANFORMAT=jsonl", "KESTANDRIVES=X=" + made.image});
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  Records records = recordsOf(run.output);
  const Tree source = treeOf(made.source);
  const FlsTree sleuth = flsTree(made.image);
  EXPECT_EQ(records.tree, source);
  EXPECT_EQ(sleuth.tree, source);
  EXPECT_EQ(source.size(), 11u);

  // Free space is the driver's; nothing is overcommitted; what is unaccounted is what the
  // subdirectories take beyond the walk's charge of 32 bytes an entry (dot entries counted)
  // rounded to clusters.
  const long long cluster = records.summary["cluster_bytes"].number();
  ASSERT_EQ(cluster, 4096);
  EXPECT_EQ(records.summary["free_bytes"].number(), made.driverFreeBytes);
  EXPECT_EQ(records.summary["overcommitted_bytes"].number(), 0);
  long long beyond = 0;
  for (const auto& [path, bytes] : sleuth.directoryBytes) {
    const auto held = sleuth.entries.find(path);
    const long long entries = held == sleuth.entries.end() ? 0 : held->second;
    const long long charged = ((entries + 2) * 32 + cluster - 1) / cluster * cluster;
    beyond += bytes - charged;
  }
  EXPECT_GT(beyond, 0);  // the wide directory's entry sets take several clusters
  EXPECT_EQ(records.summary["unaccounted_bytes"].number(), beyond);
}

TEST_F(ExfatTools, StoredNamesReachDirectoriesInAnyCaseAndShowInTheNativeView) {
  const MadeImage& made = madeImage();
  // Typed in another case than stored, letters beyond ASCII too: the volume's up-case table
  // decides.
  const ProgramRun run =
      runKestan({"X:\\üNÏCODE"}, {"KESTANFORMAT=jsonl", "KESTANDRIVES=X=" + made.image});
  ASSERT_EQ(run.status, 0) << run.errors;
  const Records records = recordsOf(run.output);
  ASSERT_EQ(records.tree.count(""), 1u) << run.output;
  EXPECT_EQ(records.tree.at(""), (Figures{2, 33}));
  // The first directory record (after the header).
  const std::size_t start = run.output.find("{\"type\":\"directory\"");
  ASSERT_NE(start, std::string::npos) << run.output;
  const auto first = parseFlatJson(run.output.substr(start, run.output.find('\n', start) - start));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("long_name").text, "Ünïcode");

  // The DOS view shows the aliases, made as a host directory's are: every byte a short name
  // cannot hold is "_".
  const ProgramRun dos = runKestan({"X:\\"}, {"KESTANDRIVES=X=" + made.image});
  ASSERT_EQ(dos.status, 0) << dos.errors;
  EXPECT_NE(dos.output.find("__N__C~1"), std::string::npos) << dos.output;
  EXPECT_NE(dos.output.find("EMPTYD~1"), std::string::npos) << dos.output;
}

TEST_F(ExfatTools, ADamagedEntrySetIsReportedAndTheRestIsRead) {
  const MadeImage& made = madeImage();
  // The first entry set of the twins directory gets a wrong checksum.
  const std::string copy = made.directory + "/damaged.img";
  fs::copy_file(made.image, copy, fs::copy_options::overwrite_existing);
  std::vector<std::uint8_t> bytes(fs::file_size(copy));
  {
    std::ifstream in(copy, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const auto u32 = [&](std::uint64_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes[at + i];
    return v;
  };
  const std::uint64_t sector = std::uint64_t{1} << bytes[108];
  const std::uint64_t clusterBytes = sector << bytes[109];
  const auto clusterAt = [&](std::uint32_t cluster) {
    return u32(88) * sector + (cluster - 2) * clusterBytes;
  };
  const auto firstSet = [&](std::uint64_t directory, const std::u16string& name) -> std::uint64_t {
    for (std::uint64_t at = directory; at + 96 <= directory + clusterBytes; at += 32) {
      if (bytes[at] != 0x85) continue;
      if (name.empty()) return at;
      std::u16string stored;
      for (std::size_t k = 0; k < name.size() && k < 15; ++k) {
        stored += static_cast<char16_t>(bytes[at + 66 + 2 * k] | bytes[at + 67 + 2 * k] << 8);
      }
      if (stored == name && bytes[at + 32 + 3] == name.size()) return at;
    }
    return 0;
  };
  const std::uint64_t twins = firstSet(clusterAt(u32(96)), u"twins");
  ASSERT_NE(twins, 0u);
  const std::uint64_t inside = firstSet(clusterAt(u32(twins + 32 + 20)), u"");
  ASSERT_NE(inside, 0u);
  bytes[inside + 2] ^= 0x5A;
  {
    std::ofstream out(copy, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const ProgramRun run = runKestan({"X:\\"}, {"KESTANFORMAT=jsonl", "KESTANDRIVES=X=" + copy});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_FALSE(run.timedOut);
  EXPECT_NE(run.errors.find("TWINS\\: cannot read directory: damaged entry set at entry 0 "
                            "(checksum does not match)"),
            std::string::npos)
      << run.errors;
  // Every other directory is read as before.
  Records records = recordsOf(run.output);
  Tree expected = treeOf(made.source);
  expected["twins"] = Figures{};
  EXPECT_EQ(records.tree, expected);
}

}  // namespace
}  // namespace kestan::testing
