// Virtual-machine disk images: a FAT image converted by qemu-img into every format must read
// through the program exactly as the raw image does, byte for byte in its records and in the
// disk's bytes; chains (qcow2 backing files, VHD differencing images) must read as the disk
// their top holds; and damaged or unsupported headers are refused with one line each.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fat/fat_test_images.h"
#include "platform/image/container.h"
#include "platform/image/image_source.h"
#include "support/vhd_writer.h"

namespace kestan::testing {
namespace {

using image::FileOpener;
using image::ImageSource;
using image::MemoryImage;
using image::openContainer;

// The shell is asked once per process: the static keeps the answer, so later tests reuse it
// without starting another command.
bool haveQemuImg() {
  static const bool present = runShell("command -v qemu-img >/dev/null") == 0;
  return present;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the helper and the test would run on.
#define SKIP_WITHOUT_QEMU_IMG() \
  if (!haveQemuImg()) GTEST_SKIP() << "qemu-img not installed"

std::shared_ptr<const ImageSource> memorySource(std::vector<std::uint8_t> bytes) {
  // The bytes move into their shared home before the span over them is made, so the span points at
  // where they stay. The same shared pointer goes along with the span, tying the bytes' lifetime
  // to the image.
  auto storage = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  return std::make_shared<MemoryImage>(std::span<const std::uint8_t>(*storage), storage);
}

// Opens files from the disk, as the machine's opener does, into memory.
std::shared_ptr<const ImageSource> openFromDisk(const std::string& path, std::string& error) {
  std::error_code failure;
  // The overload with an error code does not throw: a missing path, a directory or a path that
  // cannot be examined all come out as false and end in the same "cannot open" line. The chain
  // tests expect that line inside a refusal's parentheses.
  if (!std::filesystem::is_regular_file(path, failure)) {
    error = "cannot open " + path;
    return nullptr;
  }
  return memorySource(readFileBytes(path));
}

// Opens files from a table in memory.
FileOpener memoryOpener(const std::map<std::string, std::vector<std::uint8_t>>& files) {
  // The opener holds a reference to the table, so the table must outlive the opener and whatever
  // still calls it. Names are looked up exactly as asked for, with no directory added or taken
  // away.
  return
      [&files](const std::string& path, std::string& error) -> std::shared_ptr<const ImageSource> {
        auto found = files.find(path);
        if (found == files.end()) {
          error = "cannot open " + path;
          return nullptr;
        }
        // The table's bytes are copied into the new source, so opening the same name twice gives
        // two independent images and leaves the table unchanged.
        return memorySource(found->second);
      };
}

std::shared_ptr<const ImageSource> openImage(const std::filesystem::path& path,
                                             std::string& refusal) {
  // Either step can fail, and both leave their reason in refusal: the opener's own line when the
  // file itself is missing, the container's when its contents are refused. The path is handed on
  // together with openFromDisk, so that files named inside the image can be opened too.
  std::string error;
  auto file = openFromDisk(path.string(), error);
  if (!file) {
    refusal = error;
    return nullptr;
  }
  return openContainer(file, path.string(), openFromDisk, refusal);
}

// Every byte of the disk, read in 64 KiB pieces as far as they can be read.
std::vector<std::uint8_t> readDisk(const ImageSource& disk) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> piece(64 * 1024);
  while (bytes.size() < disk.size()) {
    // A full piece is asked for even at the disk's end, so a short answer is normal there: a disk
    // of 100,000 bytes gives 65,536, then 34,464, and stops. A short read in the middle stops the
    // loop as well, so the result is an unbroken start of the disk, and callers see the loss as a
    // smaller size.
    const std::size_t got = disk.readInto(bytes.size(), piece.size(), piece.data());
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
    if (got < piece.size()) break;
  }
  return bytes;
}

// The disk holds raw and then, where it is larger (a VHD rounds up to its geometry), zeros.
void expectDiskHolds(const std::vector<std::uint8_t>& disk, const std::vector<std::uint8_t>& raw,
                     const std::string& what) {
  // The size comes first because std::equal walks raw's length over disk and would run off a
  // shorter one. The assertion leaves this helper, not the test that called it.
  ASSERT_GE(disk.size(), raw.size()) << what;
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), disk.begin())) << what;
  EXPECT_TRUE(std::all_of(disk.begin() + raw.size(), disk.end(), [](std::uint8_t b) {
    return b == 0;
  })) << what;
}

// The program's records of drive A: mapped on image, with its status; threads, when given, is
// KESTANTHREADS.
std::string records(const std::filesystem::path& image, int threads = 0) {
  // The program under test comes from the environment; without the variable the shell looks for
  // kestan on its search path.
  const char* program = std::getenv("KESTAN_BINARY");
  std::string output;
  // With threads at 0 the variable is left out of the command altogether, which leaves the choice
  // to the program or to a value already in the environment.
  const std::string threadCount =
      threads > 0 ? "KESTANTHREADS=" + std::to_string(threads) + " " : std::string();
  const int status =
      runShell(threadCount + "KESTANFORMAT=jsonl KESTANDRIVES=A=" + quoted(image.string()) + " " +
                   quoted(program ? program : "kestan") + " 'A:\\' -P",
               &output);
  // The exit status becomes the last line of the text, so comparing two results compares output
  // and status at once, and a test can look for "status 1" in the same string.
  return output + "status " + std::to_string(status) + "\n";
}

// Directories stand before what lies in them. The sizes add up to about 3.5 MB, well inside the 16
// MiB volume: the 40 root files grow from 1,000 to 118,039 bytes, and the 12 deep ones take 90,000
// each.
std::vector<ImageItem> firstItems() {
  std::vector<ImageItem> items = {directoryItem("SUB"), directoryItem("SUB/DEEP"),
                                  directoryItem("Long directory name"),
                                  fileItem("Long directory name/a file with a long name.txt", 777)};
  for (int i = 0; i < 40; ++i)
    items.push_back(fileItem("F" + std::to_string(i) + ".BIN", 1000 + i * 3001));
  for (int i = 0; i < 70; ++i)
    items.push_back(fileItem("SUB/X" + std::to_string(i) + ".TXT", 10 + i));
  for (int i = 0; i < 12; ++i)
    items.push_back(
        fileItem("SUB/DEEP/Y" + std::to_string(i) + ".DAT", 90000, "2001-02-03 04:05", "+h"));
  return items;
}

// A 16 MiB FAT16 image with the items on it.
void makeFatImage(const ScratchDirectory& scratch, const std::filesystem::path& image,
                  const std::vector<ImageItem>& items) {
  // The size is given in blocks of 1 KiB, so 16384 of them make 16 MiB. A failed assertion returns
  // from this helper before anything is put on the image, but the calling test goes on.
  std::string output;
  ASSERT_EQ(runShell("mkfs.fat -C -n VDISK " + quoted(image.string()) + " 16384", &output), 0)
      << output;
  populateImage(scratch, image, items);
}

// The volume as partition 1 of an MBR disk, from 1 MiB.
std::vector<std::uint8_t> mbrDisk(const std::vector<std::uint8_t>& volume) {
  // The first MiB is left zero apart from the partition entry and the signature, and the volume is
  // copied in behind it unchanged.
  std::vector<std::uint8_t> disk((1 << 20) + volume.size(), 0);
  std::copy(volume.begin(), volume.end(), disk.begin() + (1 << 20));
  // The first partition entry starts at byte 446. Its type byte says FAT16, and its start and
  // length are little-endian sector numbers: 2048 sectors of 512 bytes are the 1 MiB gap, and a 16
  // MiB volume counts 32,768 sectors. The cylinder, head and sector fields stay zero, so a reader
  // has to go by the sector numbers.
  std::uint8_t* entry = &disk[446];
  entry[4] = 0x06;
  const std::uint32_t start = 2048;
  const auto sectors = static_cast<std::uint32_t>(volume.size() / 512);
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    entry[12 + i] = static_cast<std::uint8_t>(sectors >> (8 * i));
  }
  // Without these two closing bytes the sector does not count as a partition table.
  disk[510] = 0x55;
  disk[511] = 0xAA;
  return disk;
}

std::string fls(const std::filesystem::path& image, const std::string& type) {
  // The exit status is dropped: a run that fails shows as text that differs from the raw image's
  // listing.
  std::string output;
  runShell("fls -r -p -i " + type + " " + quoted(image.string()), &output);
  return output;
}

// Each case converts the raw volume or the partitioned disk, then compares the records, the disk's
// bytes, two shortened copies and, where fls knows the format, its listing.
TEST(VirtualDiskFormats, EveryConversionReadsAsTheRawImage) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  SKIP_WITHOUT_QEMU_IMG();
  ScratchDirectory scratch;
  const auto raw = scratch.path("raw.img");
  makeFatImage(scratch, raw, firstItems());
  const std::vector<std::uint8_t> rawBytes = readFileBytes(raw);
  const std::string rawRecords = records(raw);
  // The reference itself is checked first. If the raw image gave no useful records, every
  // conversion could fail in the same way and still compare equal. The 40 are the F files in the
  // root.
  ASSERT_NE(rawRecords.find("\"files\":40"), std::string::npos) << rawRecords;
  const auto disk = scratch.path("disk.img");
  writeFileBytes(disk, mbrDisk(rawBytes));
  const std::vector<std::uint8_t> diskBytes = readFileBytes(disk);
  const bool haveFls = runShell("command -v fls >/dev/null") == 0;

  struct Case {
    const char* name;
    const char* options;
    // Chooses which source is converted and which bytes the opened disk is held against; the
    // expected records are the same either way.
    bool partitioned;
    const char* flsType;  // The Sleuth Kit's name for the format, where it reads it
  };
  const Case cases[] = {
      {"dynamic.vhd", "-O vpc", false, "vhd"},
      {"fixed.vhd", "-O vpc -o subformat=fixed", false, "vhd"},
      {"dynamic.vdi", "-O vdi", false, nullptr},
      {"static.vdi", "-O vdi -o static=on", false, nullptr},
      {"sparse.vmdk", "-O vmdk -o subformat=monolithicSparse", false, "vmdk"},
      {"stream.vmdk", "-O vmdk -o subformat=streamOptimized", false, "vmdk"},
      {"flat.vmdk", "-O vmdk -o subformat=monolithicFlat", false, nullptr},
      {"split.vmdk", "-O vmdk -o subformat=twoGbMaxExtentSparse", false, nullptr},
      {"split-flat.vmdk", "-O vmdk -o subformat=twoGbMaxExtentFlat", false, nullptr},
      {"v2.qcow2", "-O qcow2 -o compat=0.10", false, nullptr},
      {"v3.qcow2", "-O qcow2 -o compat=1.1", false, nullptr},
      {"compressed.qcow2", "-O qcow2 -c", false, nullptr},
      {"compressed-v2.qcow2", "-O qcow2 -c -o compat=0.10", false, nullptr},
      {"small-clusters.qcow2", "-O qcow2 -o cluster_size=4096", false, nullptr},
      {"disk.vhd", "-O vpc", true, "vhd"},
      {"disk.vdi", "-O vdi", true, nullptr},
      {"disk.vmdk", "-O vmdk -o subformat=streamOptimized", true, "vmdk"},
      {"disk.qcow2", "-O qcow2 -c", true, nullptr},
  };
  // Taken once from the raw volume, as the listing that the formats with a flsType must reproduce.
  const std::string rawFls = haveFls ? fls(raw, "raw") : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = scratch.path(c.name);
    const auto source = c.partitioned ? disk : raw;
    std::string output;
    ASSERT_EQ(runShell("qemu-img convert -f raw " + std::string(c.options) + " " +
                           quoted(source.string()) + " " + quoted(image.string()),
                       &output),
              0)
        << output;
    // A partitioned disk is compared with the plain volume's records too, so the program has to
    // find the partition and show the volume exactly as if it stood alone.
    EXPECT_EQ(records(image), rawRecords);

    std::string refusal;
    auto opened = openImage(image, refusal);
    ASSERT_NE(opened, nullptr) << refusal;
    // Below the program the container shows the whole disk, partition table included, so a
    // partitioned case is held against diskBytes and not against the volume.
    expectDiskHolds(readDisk(*opened), c.partitioned ? diskBytes : rawBytes, c.name);

    // Cut short, an image either is refused or reads as far as it holds the disk, no further.
    const std::vector<std::uint8_t> whole = readFileBytes(image);
    // Half the file usually loses data or tables, while one byte less touches just what lies at
    // the very end, such as a footer.
    for (std::size_t keep : {whole.size() / 2, whole.size() - 1}) {
      std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + keep);
      std::string why;
      std::map<std::string, std::vector<std::uint8_t>> none;
      // The shortened bytes are opened under the image's real path, so a descriptor that names
      // extent files still finds those on disk, whole.
      auto truncated = openContainer(memorySource(cut), image.string(), openFromDisk, why);
      if (!truncated) continue;
      const std::vector<std::uint8_t> read = readDisk(*truncated);
      const std::vector<std::uint8_t>& expected = c.partitioned ? diskBytes : rawBytes;
      // The disk read may be shorter than the original, because of the cut, or longer, because of
      // geometry rounding. The part both have is compared.
      const std::size_t compared = std::min(read.size(), expected.size());
      EXPECT_TRUE(std::equal(read.begin(), read.begin() + compared, expected.begin()))
          << "cut to " << keep;
    }

    // Partitioned images are left out because fls is given no partition offset here.
    if (haveFls && c.flsType != nullptr && !c.partitioned) {
      EXPECT_EQ(fls(image, c.flsType), rawFls);
    }
  }
}

TEST(VirtualDiskFormats, CompressedDisksReadAheadAtAnyThreadCountAsTheRawImage) {
  // Compressed disks are read ahead by several helpers side by side: at every thread count
  // the records are the raw image's, and a disk cut short (grains lost) or with damaged grains
  // reports the same damage at every thread count.
  SKIP_WITHOUT_IMAGE_TOOLS();
  SKIP_WITHOUT_QEMU_IMG();
  ScratchDirectory scratch;
  std::vector<ImageItem> items;
  // Six directories with seven below each make 48 directories and 42 small files of 100 to 156
  // bytes, so that listing the tree takes many separate directory reads for the helpers to share.
  for (int a = 0; a < 6; ++a) {
    const std::string top = "T" + std::to_string(a);
    items.push_back(directoryItem(top));
    for (int b = 0; b < 7; ++b) {
      const std::string sub = top + "/S" + std::to_string(b);
      items.push_back(directoryItem(sub));
      items.push_back(fileItem(sub + "/F" + std::to_string(b) + ".TXT", 100 + a * 10 + b));
    }
  }
  const auto raw = scratch.path("raw.img");
  makeFatImage(scratch, raw, items);
  // One thread gives the reference order and contents; the status check makes sure the reference
  // is a run without damage.
  const std::string rawRecords = records(raw, 1);
  ASSERT_NE(rawRecords.find("status 0"), std::string::npos) << rawRecords;
  // The order matters: both conversions write the same file name, and the damage cases below take
  // what the last one leaves there, which has to be the stream-optimized VMDK.
  for (const char* options : {"-O qcow2 -c", "-O vmdk -o subformat=streamOptimized"}) {
    SCOPED_TRACE(options);
    const auto image = scratch.path("tree.disk");
    std::filesystem::remove(image);
    ASSERT_EQ(runShell("qemu-img convert -q -f raw " + std::string(options) + " " +
                       quoted(raw.string()) + " " + quoted(image.string())),
              0);
    for (int threads : {1, 2, 8, 64}) EXPECT_EQ(records(image, threads), rawRecords) << threads;
  }
  // The stream-optimized disk without the second half of its grains.
  const std::vector<std::uint8_t> whole = readFileBytes(scratch.path("tree.disk"));
  const auto cut = scratch.path("cut.vmdk");
  writeFileBytes(cut, std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));
  const std::string damaged = records(cut, 1);
  // Status 1 together with at least one directory record shows that the program got into the disk
  // and met the damage there, instead of refusing the image at the start.
  EXPECT_NE(damaged.find("status 1"), std::string::npos) << damaged;
  EXPECT_NE(damaged.find("\"type\":\"directory\""), std::string::npos) << damaged;
  for (int threads : {2, 8, 64}) EXPECT_EQ(records(cut, threads), damaged) << threads;

  // The same disk whole, with every grain past the first damaged (its zlib header's check
  // broken): each read of those is short, whichever thread asks, at every thread count.
  std::vector<std::uint8_t> broken = whole;
  int grains = 0;
  // Walks the file sector by sector. A grain starts with its 8-byte first sector and 4-byte
  // compressed size, both little-endian, followed by the zlib stream. The loop's bound keeps these
  // 12 bytes and the stream's first two inside the file, so the subtraction in the size check
  // below cannot wrap.
  for (std::size_t at = 512; at + 14 <= broken.size();) {
    std::uint64_t lba = 0;
    std::uint32_t size = 0;
    for (int i = 0; i < 8; ++i) lba |= std::uint64_t{broken[at + i]} << (8 * i);
    for (int i = 0; i < 4; ++i) size |= std::uint32_t{broken[at + 8 + i]} << (8 * i);
    // A sector that does not look like a grain's start is stepped over: no size, a size that runs
    // past the file, or a stream without zlib's usual first byte 0x78.
    if (size == 0 || size > broken.size() - at - 12 || broken[at + 12] != 0x78) {
      at += 512;
      continue;
    }
    // Sector 128 is 64 KiB into the disk, where the second grain starts. The first is spared
    // because it holds the volume's start, without which there would be no tree to report on.
    if (lba >= 128) {
      // The two header bytes read as one big-endian number must divide by 31. Changing the lowest
      // bit moves the number by one, so it no longer does: 0x789C is 996 times 31, 0x789D is one
      // more.
      broken[at + 13] ^= 0x01;
      ++grains;
    }
    // Goes on at the next sector boundary after the data. A grain at 65,536 with 1,000 compressed
    // bytes ends at 66,548, so the next look is at 66,560.
    at = (at + 12 + size + 511) / 512 * 512;
  }
  // If the walk recognised no grain, the file would be undamaged and the comparisons below would
  // say nothing about damage.
  ASSERT_GT(grains, 0);
  const auto bad = scratch.path("bad.vmdk");
  writeFileBytes(bad, broken);
  const std::string badRecords = records(bad, 1);
  EXPECT_NE(badRecords.find("status 1"), std::string::npos) << badRecords;
  for (int threads : {2, 8, 64}) EXPECT_EQ(records(bad, threads), badRecords) << threads;
}

TEST(VirtualDiskChains, Qcow2OverlayRebasedOverItsBackingFile) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  SKIP_WITHOUT_QEMU_IMG();
  ScratchDirectory scratch;
  const auto first = scratch.path("first.img");
  makeFatImage(scratch, first, firstItems());
  const auto second = scratch.path("second.img");
  std::filesystem::copy_file(first, second);
  populateImage(scratch, second, {directoryItem("ADDED"), fileItem("ADDED/NEW.TXT", 5000)});
  const std::string secondRecords = records(second);
  // The two volumes must give different records; otherwise an overlay read from the wrong backing
  // file would pass unnoticed.
  ASSERT_NE(secondRecords, records(first));

  std::string output;
  // Commands run inside the scratch directory, so the images store bare file names for their
  // backing files, and opening them tests that such names are resolved beside the image. The
  // assertion ends the lambda alone, not the test.
  const auto run = [&](const std::string& command) {
    ASSERT_EQ(runShell("cd " + quoted(scratch.path("").string()) + " && " + command, &output), 0)
        << command << "\n"
        << output;
  };
  run("qemu-img convert -f raw -O qcow2 first.img base.qcow2");
  // An overlay over the second image (raw), then rebased onto the first's qcow2: the overlay
  // comes to hold what the second changed.
  run("qemu-img create -q -f qcow2 -b second.img -F raw overlay.qcow2");
  // The overlay holds nothing of its own yet, so all of this is read through to the raw backing
  // file.
  EXPECT_EQ(records(scratch.path("overlay.qcow2")), secondRecords);
  // Without -u, rebase compares the old and new backing files and writes what differs into the
  // overlay, so the disk stays the second one over a base that holds the first.
  run("qemu-img rebase -q -b base.qcow2 -F qcow2 overlay.qcow2");
  EXPECT_EQ(records(scratch.path("overlay.qcow2")), secondRecords);
  std::string refusal;
  auto overlay = openImage(scratch.path("overlay.qcow2"), refusal);
  ASSERT_NE(overlay, nullptr) << refusal;
  expectDiskHolds(readDisk(*overlay), readFileBytes(second), "overlay");

  // Zero clusters (with and without a preallocated place) hide what the backing file holds
  // there: the overlay reads as qemu-img itself converts it.
  if (runShell("command -v qemu-io >/dev/null") == 0) {
    run("cp overlay.qcow2 zeroed.qcow2 && qemu-io -c 'write -z -u 1M 256k' -c 'write -z 3M 64k' "
        "zeroed.qcow2 >/dev/null && qemu-img convert -O raw zeroed.qcow2 zeroed.img");
    auto zeroed = openImage(scratch.path("zeroed.qcow2"), refusal);
    ASSERT_NE(zeroed, nullptr) << refusal;
    const std::vector<std::uint8_t> expected = readFileBytes(scratch.path("zeroed.img"));
    // The zeroed ranges must have held data, or hiding it would change nothing and the next
    // comparison would prove little.
    EXPECT_NE(expected, readFileBytes(second));
    EXPECT_EQ(readDisk(*zeroed), expected);
  }

  // A backing file that is missing, and a chain that comes back to where it started.
  run("qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 upper.qcow2");
  // With -u only the stored name is rewritten and no data is compared, which is what lets an image
  // name a file that does not exist or, further down, one that leads back to itself.
  run("qemu-img rebase -q -u -b gone.qcow2 -F qcow2 upper.qcow2");
  EXPECT_EQ(openImage(scratch.path("upper.qcow2"), refusal), nullptr);
  // The bare stored name appears in the message with the scratch directory before it, as it was
  // resolved, and the opener's own line stands in the parentheses.
  EXPECT_EQ(refusal, "qcow2 image: its backing file cannot be opened (cannot open " +
                         scratch.path("gone.qcow2").string() + ")");
  // Now overlay names upper and upper names overlay. Opening upper goes to overlay and then meets
  // upper again; the refusal names that path and carries its introduction once, although the break
  // lies two links down.
  run("qemu-img rebase -q -u -b upper.qcow2 -F qcow2 overlay.qcow2");
  run("qemu-img rebase -q -u -b overlay.qcow2 -F qcow2 upper.qcow2");
  EXPECT_EQ(openImage(scratch.path("upper.qcow2"), refusal), nullptr);
  EXPECT_EQ(refusal,
            "qcow2 image: its backing file cannot be opened (the chain of images "
            "comes back to " +
                scratch.path("upper.qcow2").string() + ")");
}

// Sixteen consecutive byte values from seed times 17, so that ids are easy to recognise in a
// message: seed 1 gives 11 to 20 in hex, seed 9 gives 99 to a8.
VhdId idOf(std::uint8_t seed) {
  VhdId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 17 + i);
  return id;
}

TEST(VirtualDiskChains, DifferencingVhdsOverTheirParents) {
  SKIP_WITHOUT_IMAGE_TOOLS();
  ScratchDirectory scratch;
  const auto first = scratch.path("first.img");
  makeFatImage(scratch, first, firstItems());
  const auto second = scratch.path("second.img");
  std::filesystem::copy_file(first, second);
  populateImage(scratch, second, {directoryItem("ADDED"), fileItem("ADDED/NEW.TXT", 5000)});
  const auto third = scratch.path("third.img");
  std::filesystem::copy_file(second, third);
  populateImage(scratch, third, {fileItem("LATER.TXT", 70000), fileItem("MORE.TXT", 1)});
  // Each disk is the one before it with more files added, so every link of the chain has changes
  // of its own to contribute.
  const auto a = readFileBytes(first), b = readFileBytes(second), c = readFileBytes(third);

  // base.vhd <- mid.vhd (by its relative locator) <- child/top.vhd (by its stored name only,
  // which lies beside the child: so not found) and child/top2.vhd (relative "..\mid.vhd").
  writeFileBytes(scratch.path("base.vhd"), makeVhd(a, idOf(1)));
  // The id must be the one base.vhd was written with, since the chain is accepted by id and not by
  // name alone. The absolute path names a place that the test does not create.
  VhdParent midParent{idOf(1), "base.vhd", ".\\base.vhd", "C:\\images\\base.vhd"};
  writeFileBytes(scratch.path("mid.vhd"), makeVhd(b, idOf(2), 64 * 1024, &midParent, &a));
  std::filesystem::create_directory(scratch.path("child"));
  // mid.vhd lies one directory above the child, and the relative path, written with backslashes,
  // leads there. The stored name alone would mean a file inside child, where there is none.
  VhdParent topParent{idOf(2), "mid.vhd", "..\\mid.vhd", ""};
  // Blocks of 2 MiB over a parent with blocks of 64 KiB: one block of the child spans 32 of its
  // parent's, so the two cannot be looked up with the same block number.
  writeFileBytes(scratch.path("child/top.vhd"), makeVhd(c, idOf(3), 2 << 20, &topParent, &b));

  EXPECT_EQ(records(scratch.path("mid.vhd")), records(second));
  EXPECT_EQ(records(scratch.path("child/top.vhd")), records(third));
  std::string refusal;
  auto top = openImage(scratch.path("child/top.vhd"), refusal);
  ASSERT_NE(top, nullptr) << refusal;
  // Compared whole, with no allowance for trailing zeros: the disk must have exactly the raw
  // image's size.
  EXPECT_EQ(readDisk(*top), c);

  // The Sleuth Kit does not follow parents, but reads the generator's dynamic image.
  if (runShell("command -v fls >/dev/null") == 0) {
    EXPECT_EQ(fls(scratch.path("base.vhd"), "vhd"), fls(first, "raw"));
  }

  // A parent by the same name that is not the disk the child was made over.
  writeFileBytes(scratch.path("base.vhd"), makeVhd(a, idOf(9)));
  EXPECT_EQ(openImage(scratch.path("child/top.vhd"), refusal), nullptr);
  // The refusal names the image where the chain breaks, however far up it lies.
  EXPECT_EQ(refusal, "VHD differencing image: its parent " + scratch.path("base.vhd").string() +
                         " is not the image it was made from (unique id "
                         "999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8, expected "
                         "1112131415161718191a1b1c1d1e1f20)");
  // The same break seen through the program: the reason must reach its output and the run must end
  // with status 1.
  const std::string program = records(scratch.path("mid.vhd"));
  EXPECT_NE(program.find("is not the image it was made from"), std::string::npos) << program;
  EXPECT_NE(program.find("status 1"), std::string::npos) << program;
}

TEST(VirtualDiskReads, SeveralThreadsReadOneDiskAtOnce) {
  // A differencing VHD over a dynamic one: bitmaps, tables and the parent read concurrently.
  std::vector<std::uint8_t> a(4 << 20), b;
  // The pattern repeats every 256 bytes and shifts by one every 8 KiB, so bytes fetched from a
  // neighbouring 8 KiB stretch do not match.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  b = a;
  // Changes the first byte of every third sector. Changed and unchanged sectors therefore
  // alternate within each 4 KiB block, and the child's bitmap has to be consulted sector by
  // sector.
  for (std::size_t i = 0; i < b.size(); i += 1536) b[i] ^= 0x5A;
  std::map<std::string, std::vector<std::uint8_t>> files;
  files["base.vhd"] = makeVhd(a, idOf(1), 4096);
  VhdParent parent{idOf(1), "base.vhd", "", ""};
  files["top.vhd"] = makeVhd(b, idOf(2), 4096, &parent, &a);
  std::string refusal;
  // The parent is found by its stored name in the table, as both of its paths are empty.
  auto disk =
      openContainer(memorySource(files["top.vhd"]), "top.vhd", memoryOpener(files), refusal);
  ASSERT_NE(disk, nullptr) << refusal;
  std::vector<std::thread> threads;
  // Each thread counts in an element of its own, so no lock is needed, and the counts are looked
  // at after all threads have been joined.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // At 3,000 bytes a read spans at least six sectors, so it mixes changed and unchanged ones.
      std::vector<std::uint8_t> piece(3000);
      std::uint64_t at = t * 977;
      for (int i = 0; i < 2000; ++i) {
        // The remainder keeps the whole piece inside the disk, so a short read here is always an
        // error and never the disk's end.
        at = (at * 6364136223846793005ULL + 1442695040888963407ULL) % (b.size() - piece.size());
        if (disk->readInto(at, piece.size(), piece.data()) != piece.size() ||
            !std::equal(piece.begin(), piece.end(), b.begin() + static_cast<std::ptrdiff_t>(at)))
          ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(VirtualDiskReads, SeveralThreadsReadOneCompressedDiskAtOnce) {
  // Compressed grains and clusters: threads that read into the same ones meet on a chunk being
  // inflated, and wait for it or copy from it while others inflate theirs (making room once
  // the cache is full is the cache's own test's).
  SKIP_WITHOUT_QEMU_IMG();
  ScratchDirectory scratch;
  std::vector<std::uint8_t> raw(4 << 20);
  std::uint64_t state = 1;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Every third 4 KiB stretch is zeros and the rest uses the sixteen letters a to p, about four
    // bits of information a byte, so the data shrinks and is stored compressed. With 4 KiB
    // clusters, every third cluster is all zeros.
    raw[i] = (i >> 12) % 3 == 0 ? 0 : static_cast<std::uint8_t>((state >> 60) + 'a');
  }
  writeFileBytes(scratch.path("raw.img"), raw);
  for (const char* options : {"-O qcow2 -c", "-O vmdk -o subformat=streamOptimized",
                              "-O qcow2 -c -o cluster_size=4096"}) {
    SCOPED_TRACE(options);
    const auto image = scratch.path("compressed");
    // The three conversions share one file name, so the previous image is removed before the next
    // is written.
    std::filesystem::remove(image);
    ASSERT_EQ(runShell(std::string("qemu-img convert -q -f raw ") + options + " " +
                       quoted(scratch.path("raw.img").string()) + " " + quoted(image.string())),
              0);
    std::string refusal;
    auto disk = openImage(image, refusal);
    ASSERT_NE(disk, nullptr) << refusal;
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // A piece of 5,000 bytes is longer than a 4 KiB cluster, so every read of the last image
        // touches at least two. Steps of 3,001 make consecutive reads overlap by 1,999 bytes and
        // return to chunks just used.
        std::vector<std::uint8_t> piece(5000);
        std::uint64_t at = t * 4099;
        for (int i = 0; i < 1500; ++i) {
          // Mostly forward through a few chunks, now and then a jump anywhere.
          at = i % 7 == 0 ? (at * 2862933555777941757ULL + 3037000493ULL) % (raw.size() - 8192)
                          : (at + 3001) % (raw.size() - piece.size());
          if (disk->readInto(at, piece.size(), piece.data()) != piece.size() ||
              !std::equal(piece.begin(), piece.end(),
                          raw.begin() + static_cast<std::ptrdiff_t>(at)))
            ++wrong[t];
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
  }
}

// ---- Headers that are refused -------------------------------------------------------------------

void put32be(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  // The highest byte goes first: 0x00100000 is stored as 00 10 00 00. Nothing checks the range, so
  // the caller must leave four bytes at the position.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put64be(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  // Big-endian order holds across the halves too, so the upper 32 bits come first; the
  // little-endian pair below puts them last.
  put32be(b, at, static_cast<std::uint32_t>(v >> 32));
  put32be(b, at + 4, static_cast<std::uint32_t>(v));
}
void put32le(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64le(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  put32le(b, at, static_cast<std::uint32_t>(v));
  put32le(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// A qcow2 version 3 image of 1 MiB with 512-byte clusters and an empty L1 table.
std::vector<std::uint8_t> qcow2Image() {
  std::vector<std::uint8_t> b(2048, 0);
  std::memcpy(b.data(), "QFI\xFB", 4);
  put32be(b, 4, 3);
  // The cluster size is stored as a power of two: 9 means 512 bytes.
  put32be(b, 20, 9);
  put64be(b, 24, 1 << 20);
  // One L2 table fills a 512-byte cluster with 64 entries of 8 bytes and so maps 32 KiB. The 1 MiB
  // disk needs exactly 32 L1 entries, which is why the case with 31 is refused.
  put32be(b, 36, 32);
  // The table takes 256 bytes from 1024 and fits in the 2,048-byte file. Its entries stay zero,
  // meaning nothing is allocated, so the disk reads as zeros.
  put64be(b, 40, 1024);
  put32be(b, 96, 4);
  // The header ends at byte 104, just before the compression type, so a case that sets that byte
  // must also raise this length.
  put32be(b, 100, 104);
  return b;
}

// A dynamic VDI image of 1 MiB in 1 MiB blocks, none allocated.
std::vector<std::uint8_t> vdiImage() {
  std::vector<std::uint8_t> b(1024, 0);
  std::memcpy(b.data(), "<<< a small disk image for the tests >>\n", 40);
  put32le(b, 0x40, 0xBEDA107F);
  // The major version is in the upper half and the minor in the lower: 1.1.
  put32le(b, 0x44, 0x00010001);
  put32le(b, 0x48, 0x190);
  put32le(b, 0x4C, 1);
  // The block map lies at 0x200 and the data area at 0x400, which is also the file's end, as no
  // block is stored.
  put32le(b, 0x154, 0x200);
  put32le(b, 0x158, 0x400);
  put64le(b, 0x170, 1 << 20);
  put32le(b, 0x178, 1 << 20);
  put32le(b, 0x180, 1);
  // The map's single entry, all ones, marks its block as not allocated; the whole disk is that one
  // block and reads as zeros.
  put32le(b, 0x200, 0xFFFFFFFF);
  return b;
}

// A monolithic sparse VMDK extent of 1 MiB, 64 KiB grains, nothing written.
std::vector<std::uint8_t> vmdkSparse() {
  std::vector<std::uint8_t> b(2048, 0);
  std::memcpy(b.data(), "KDMV", 4);
  put32le(b, 4, 1);
  // Sizes and positions here count sectors of 512 bytes: a capacity of 2048 is 1 MiB and a grain
  // of 128 is 64 KiB.
  put64le(b, 12, 2048);
  put64le(b, 20, 128);
  put32le(b, 44, 512);
  // The grain directory starts at sector 2, byte 1024. A table of 512 grains covers 32 MiB, so one
  // directory entry is enough, and its zero says there is no table, hence no data.
  put64le(b, 56, 2);
  return b;
}

std::vector<std::uint8_t> text(const std::string& s) {
  return {s.begin(), s.end()};
}

// A parentCID of ffffffff says that there is no parent; any other value makes the image a
// snapshot.
std::string descriptor(const std::string& extents, const std::string& parent = "ffffffff") {
  return "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=" + parent +
         "\ncreateType=\"monolithicFlat\"\n\n# Extent description\n" + extents +
         "\n\nddb.virtualHWVersion = \"4\"\n";
}

TEST(VirtualDiskRefusals, EachDamagedOrUnsupportedHeaderGetsItsLine) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string refusal;
  };
  std::vector<Case> cases;
  // The name serves twice: the image is opened under it, and it appears in the lines that quote
  // the image or advise a conversion, so changing it means changing the expected text.
  const auto add = [&](const char* name, std::vector<std::uint8_t> bytes, std::string refusal) {
    cases.push_back({name, std::move(bytes), std::move(refusal)});
  };
  const std::string advice = "; convert it with: qemu-img convert -O raw ";

  std::vector<std::uint8_t> vhdx(4096, 0);
  std::memcpy(vhdx.data(), "vhdxfile", 8);
  add("disk.vhdx", vhdx, "VHDX image: not read" + advice + "disk.vhdx disk.vhdx.img");

  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  const std::vector<std::uint8_t> vhd = makeVhd(zeros, idOf(1));
  // The file ends with its 512-byte footer. Offsets from 512 on belong to the dynamic disk header,
  // offsets from end to this footer.
  const std::size_t end = vhd.size() - 512;
  {
    auto b = vhd;
    std::memcpy(&b[512], "cxspXXXX", 8);
    add("cookie.vhd", b, "VHD dynamic image: its dynamic disk header is missing or damaged");
    b = vhd;
    // The checksum field is left as it was, and the expected line still has to name the changed
    // field.
    put32be(b, 512 + 32, 3000);
    add("block.vhd", b, "VHD dynamic image: its block size 3000 is not usable");
    b = vhd;
    put64be(b, 512 + 16, 1ull << 40);
    add("table.vhd", b, "VHD dynamic image: its block allocation table lies outside the file");
    b = vhd;
    put32be(b, 512 + 28, 2);
    add("short.vhd", b, "VHD dynamic image: its block allocation table is smaller than the disk");
    b = vhd;
    // Changes the footer at the file's end while the copy at its start keeps the old type, so the
    // refusal shows that the trailing one is read.
    put32be(b, end + 60, 7);
    add("type.vhd", b, "VHD image: unknown disk type 7");
    VhdParent missing{idOf(1), "nowhere.vhd", "", ""};
    add("orphan.vhd", makeVhd(zeros, idOf(2), 64 * 1024, &missing, &zeros),
        "VHD differencing image: its parent cannot be found (cannot open nowhere.vhd)");
    // The id asked for is the image's own, so the id check would accept it and the loop itself has
    // to be noticed.
    VhdParent itself{idOf(3), "loop.vhd", "", ""};
    add("loop.vhd", makeVhd(zeros, idOf(3), 64 * 1024, &itself, &zeros),
        "VHD differencing image: the chain of images comes back to loop.vhd");
    // plain.img is in the table every case is opened with, so it is found and opened; it is
    // refused for holding zeros instead of a VHD.
    VhdParent plain{idOf(1), "plain.img", "", ""};
    add("over-raw.vhd", makeVhd(zeros, idOf(2), 64 * 1024, &plain, &zeros),
        "VHD differencing image: its parent plain.img is not a VHD image");
    // Names from the image are shown on one line, however they are made.
    VhdParent broken{idOf(1), "two\nlines.vhd", "", ""};
    add("broken.vhd", makeVhd(zeros, idOf(2), 64 * 1024, &broken, &zeros),
        "VHD differencing image: its parent cannot be found (cannot open two?lines.vhd)");
    // With the name and both paths empty there is nothing to look for, which gets a line of its
    // own and not a failed open.
    VhdParent unnamed{idOf(1), "", "", ""};
    add("unnamed.vhd", makeVhd(zeros, idOf(2), 64 * 1024, &unnamed, &zeros),
        "VHD differencing image: it names no parent image");
  }
  {
    auto b = qcow2Image();
    put32be(b, 32, 1);
    add("aes.qcow2", b, "qcow2 image: encrypted (AES), not read");
    b = qcow2Image();
    put32be(b, 32, 2);
    add("luks.qcow2", b, "qcow2 image: encrypted (LUKS), not read");
    b = qcow2Image();
    // The field at 72 holds the incompatible feature bits: 4 is bit 2, 16 further down is bit 4, 8
    // is bit 3. A reader must refuse any bit it does not know, as the case with bit 9 checks.
    put64be(b, 72, 4);
    add("data.qcow2", b,
        "qcow2 image: uses an external data file, not read" + advice + "data.qcow2 data.qcow2.img");
    b = qcow2Image();
    put64be(b, 72, 16);
    add("l2.qcow2", b,
        "qcow2 image: uses extended L2 entries (subclusters), not read" + advice +
            "l2.qcow2 l2.qcow2.img");
    b = qcow2Image();
    put64be(b, 72, 8);
    // The feature bit alone is not enough: the header is lengthened to 112 bytes so that the
    // compression type at byte 104 belongs to it, and type 1 there is zstd.
    put32be(b, 100, 112);
    b[104] = 1;
    add("zstd.qcow2", b,
        "qcow2 image: compressed with zstd, not read (only zlib is)" + advice +
            "zstd.qcow2 zstd.qcow2.img");
    b = qcow2Image();
    put64be(b, 72, 1u << 9);
    add("bit.qcow2", b,
        "qcow2 image: uses unknown incompatible feature bit 9, not read" + advice +
            "bit.qcow2 bit.qcow2.img");
    b = qcow2Image();
    put32be(b, 4, 1);
    add("old.qcow", b, "qcow image (version 1): not read" + advice + "old.qcow old.qcow.img");
    b = qcow2Image();
    // With 31 entries of 32 KiB the table maps 992 KiB, one entry short of the 1 MiB disk.
    put32be(b, 36, 31);
    add("l1.qcow2", b, "qcow2 image: its L1 table is smaller than the disk");
    b = qcow2Image();
    put64be(b, 40, 1ull << 50);
    add("away.qcow2", b, "qcow2 image: its L1 table lies outside the file");
    b = qcow2Image();
    put32be(b, 20, 30);
    add("cluster.qcow2", b, "qcow2 image: its cluster size 2^30 is not usable");
    b = qcow2Image();
    // The backing file's name is placed at 1536, behind the L1 table's end at 1280, with its
    // length of 10 in the header. The name is the image's own, so the chain closes at the first
    // step.
    put64be(b, 8, 1536);
    put32be(b, 16, 10);
    std::memcpy(&b[1536], "self.qcow2", 10);
    add("self.qcow2", b,
        "qcow2 image: its backing file cannot be opened (the chain of images comes back to "
        "self.qcow2)");
  }
  {
    auto b = vdiImage();
    put32le(b, 0x4C, 4);
    add("diff.vdi", b, "VDI differencing image: its parent is not followed");
    b = vdiImage();
    // A map of 2^30 entries of four bytes would take 4 GiB, far beyond the 1,024-byte file.
    put32le(b, 0x180, 1u << 30);
    add("map.vdi", b, "VDI image: its block map lies outside the file");
    b = vdiImage();
    put32le(b, 0x44, 0);
    add("v0.vdi", b, "VDI image: header version 0.0 is not read");
    b = vdiImage();
    put32le(b, 0x178, 1000);
    add("odd.vdi", b, "VDI image: its block size 1000 is not usable");
  }
  {
    add("esx.vmdk", text(descriptor("RW 2048 VMFSSPARSE \"x.vmdk\"")),
        "VMDK descriptor: extents of kind VMFSSPARSE are not read");
    // x-flat.vmdk is not in the table, yet the expected line speaks of the parent: the snapshot
    // has to be noticed before any extent is opened. The NOACCESS case below relies on the same
    // order.
    add("snapshot.vmdk", text(descriptor("RW 2048 FLAT \"x-flat.vmdk\" 0", "1a2b3c4d")),
        "VMDK image: a snapshot over a parent image (parentCID 1a2b3c4d), whose parent is not "
        "followed");
    add("lost.vmdk", text(descriptor("RW 2048 FLAT \"lost-flat.vmdk\" 0")),
        "VMDK descriptor: its extent lost-flat.vmdk cannot be opened (cannot open lost-flat.vmdk)");
    add("hidden.vmdk", text(descriptor("NOACCESS 2048 FLAT \"x-flat.vmdk\" 0")),
        "VMDK descriptor: an extent marked NOACCESS cannot be read");
    add("empty.vmdk", text(descriptor("")), "VMDK descriptor: it lists no extent");
    auto b = vmdkSparse();
    // This flag says that grains are compressed, which gives the method stored at byte 77 its
    // meaning.
    put32le(b, 8, 1u << 16);
    b[77] = 2;
    add("method.vmdk", b,
        "VMDK image: method.vmdk uses compression method 2, not read (only deflate is)");
    b = vmdkSparse();
    put64le(b, 20, 100);
    add("grain.vmdk", b,
        "VMDK image: grain.vmdk has a grain size or grain table size that is not usable");
    b = vmdkSparse();
    put64le(b, 56, 1ull << 40);
    add("gd.vmdk", b, "VMDK image: gd.vmdk has its grain directory outside the file");
    b = vmdkSparse();
    // All ones in place of the directory's position means that it is to be taken from a footer at
    // the file's end, which this file does not have.
    put64le(b, 56, 0xFFFFFFFFFFFFFFFFull);
    add("cut.vmdk", b, "VMDK image: cut.vmdk has no footer (a stream-optimized image cut short)");
    b = vmdkSparse();
    std::memcpy(b.data(), "COWD", 4);
    add("cowd.vmdk", b,
        "VMDK image: COWD sparse extents are not read" + advice + "cowd.vmdk cowd.vmdk.img");
  }

  for (const Case& c : cases) {
    // The image is in the table under its own name, so that a chain can come back to it; apart
    // from plain.img every other name is missing.
    std::map<std::string, std::vector<std::uint8_t>> files{{c.name, c.bytes}, {"plain.img", zeros}};
    std::string refusal;
    auto disk = openContainer(memorySource(c.bytes), c.name, memoryOpener(files), refusal);
    EXPECT_EQ(disk, nullptr) << c.name;
    // The whole line is compared, so a change of wording in the reader has to be made here as
    // well.
    EXPECT_EQ(refusal, c.refusal) << c.name;
  }

  // The same headers, valid, open (so that each refusal above is the mutation's).
  for (const auto& valid : {vhd, qcow2Image(), vdiImage(), vmdkSparse()}) {
    // The table is empty: a valid image on its own must open without asking for any other file.
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::string refusal;
    auto disk = openContainer(memorySource(valid), "valid", memoryOpener(files), refusal);
    ASSERT_NE(disk, nullptr) << refusal;
    // The comparison covers size and contents: each disk is exactly 1 MiB, and blocks that are not
    // allocated read as zeros.
    EXPECT_EQ(readDisk(*disk), zeros);
  }
}

}  // namespace
}  // namespace kestan::testing
