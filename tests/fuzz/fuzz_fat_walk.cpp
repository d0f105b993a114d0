// Fuzz target: the FAT backend under the whole walk. The input is a disk image. It is opened
// from memory with each explicit partition number, and then with partition 0 as drive A:,
// whose root is walked, one area after another, in every report mode with and without
// subdirectories, with printer paging, with a selection, and in command mode, each time
// through the option parser with a command tail, as the program does it.
//
// Besides the sanitizers' findings, the target stops when a walk ends the program (other than
// with "Out of memory" for a pool filled to its limit), and when a walk that returned leaves
// names in the pool or working buffers unreleased.
//
// The image is then read once more piece by piece, as an image file is, by a drive that reads
// ahead with its helper thread; the first walks must write exactly what they wrote without.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "command/command_lines.h"
#include "image_drive_services.h"
#include "model/dir_totals.h"
#include "model/settings.h"
#include "platform/dos_path.h"
#include "platform/drive_backend.h"
#include "platform/image/image_source.h"
#include "platform/volumes/image_volumes.h"
#include "report/paged_report.h"
#include "report/pager.h"
#include "run/option_parser.h"
#include "scan/name_pool.h"
#include "scan/walker.h"
#include "support/memory_volume.h"

namespace {

using kestan::DriveBackend;
using kestan::testing::endsWithLine;
using kestan::testing::ImageDriveServices;
using kestan::testing::ProgramExit;
using kestan::testing::require;

// 15 June 1995, 12:00 UTC.
constexpr std::int64_t fixedNow = 803217600;

// Each command tail walks the root of A: once.
constexpr const char* walkTails[] = {
    "A:\\ -RA",
    "A:\\ -RA -S",
    "A:\\ -RT -PP",
    "A:\\ -RT -S",
    "A:\\ -RS -P",
    "A:\\ -RS -S",
    "A:\\ -RN",
    "A:\\ -RN -S -PP",
    "A:\\ -R1",
    "A:\\ -R1 -S",
    "A:\\ -R2 -PP",
    "A:\\ -R2 -S -P",
    "A:\\ -RT -CH -CA -X*.TXT -CG100 -CS1-1-80",
    "A:\\ -O\"RD %F%\\n%P% %D% %N% %G%%L%%B%\"",
    "A:\\ -S -O\"%f%|%p%|%d%|%n%\"",
};

// The input read piece by piece, as the machines read an image file.
class PieceImage final : public kestan::image::FileSource {
 public:
  explicit PieceImage(std::span<const std::uint8_t> bytes)
      : FileSource(bytes.size()), bytes_(bytes) {}

 private:
  std::size_t readAt(std::uint64_t offset, std::size_t count, std::uint8_t* out) const override {
    std::memcpy(out, bytes_.data() + offset, count);
    return count;
  }

  std::span<const std::uint8_t> bytes_;
};

// The walks compared with read-ahead.
constexpr std::size_t aheadTails = 3;

// With FUZZ_FAT_WALK_SHOW set in the environment, each walk's output goes to standard error,
// which helps to read what an input does when it is run on its own.
void show(const ImageDriveServices& dos, const char* tail) {
  if (std::getenv("FUZZ_FAT_WALK_SHOW") == nullptr) return;
  std::fprintf(stderr, "=== %s\n", tail);
  std::fwrite(dos.output.data(), 1, dos.output.size(), stderr);
}

// Returns false when the walk ended the program, after which the volume still holds the
// blocks of the abandoned walk and no further walk can be checked.
bool walkOnce(ImageDriveServices& dos, const char* tail) {
  dos.output.clear();
  dos.tail = tail;
  kestan::resetColumnTable();
  kestan::resetPager();
  kestan::settings.startTime = fixedNow;
  try {
    kestan::parseOptions(dos);
  } catch (const ProgramExit&) {
    require(false, "the target's own command tail was refused");
  }

  kestan::DirTotals record;
  char prefix[1] = {'\0'};
  try {
    kestan::PagedReport report(dos);
    kestan::CommandLines commands(dos, kestan::settings.commandTemplate);
    kestan::WalkSink& sink = kestan::settings.commandMode ? static_cast<kestan::WalkSink&>(commands)
                                                          : static_cast<kestan::WalkSink&>(report);
    kestan::WalkContext walk{dos, sink};
    kestan::scanArea(walk, "A:\\", prefix, record);
  } catch (const ProgramExit& exit) {
    show(dos, tail);
    // A pool filled to its limit is the one stop a walk may end in. The pool's chunks are
    // the volume's blocks, which it frees itself.
    require(exit.status == 99 && endsWithLine(dos.output, "Out of memory"),
            "a walk ended the program");
    kestan::namePool = kestan::DirNamePool{};
    return false;
  }
  show(dos, tail);
  require(kestan::namePool.poolCount == 0, "a walk left names in the pool");
  require(dos.liveBlocks() == 0, "a walk left working buffers unreleased");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  // The explicit partition numbers only open the volume: the walk itself is the same for
  // every place a volume starts, and partition 0 already reaches a partitioned image.
  for (int partition = 1; partition <= 4; ++partition) {
    std::string error;
    if (!kestan::openImageBytes(image, partition, error)) {
      require(!error.empty(), "an image was refused without a reason");
    }
  }

  std::string error;
  std::unique_ptr<DriveBackend> backend = kestan::openImageBytes(image, 0, error);
  if (!backend) {
    require(!error.empty(), "an image was refused without a reason");
    return 0;
  }
  ImageDriveServices dos(std::move(backend));
  dos.now = fixedNow;
  std::string outputs[aheadTails];
  std::size_t walked = 0;
  for (const char* tail : walkTails) {
    if (!walkOnce(dos, tail)) break;
    if (walked < aheadTails) outputs[walked] = dos.output;
    ++walked;
  }

  std::unique_ptr<DriveBackend> ahead =
      kestan::openImageVolume(std::make_shared<PieceImage>(image), 0, error);
  require(ahead != nullptr, "an image opened from memory was refused piece by piece");
  ahead->startReadAhead(DriveBackend::ReadAheadAllowance{1});
  ImageDriveServices aheadDos(std::move(ahead));
  aheadDos.now = fixedNow;
  for (std::size_t i = 0; i < aheadTails && i < walked; ++i) {
    require(walkOnce(aheadDos, walkTails[i]), "a walk with read-ahead ended the program");
    require(aheadDos.output == outputs[i], "read-ahead changed what a walk wrote");
  }
  return 0;
}
