// Fuzz target: the exFAT backend under the whole walk. The input is a disk image (a bare volume
// or a partitioned disk), opened through the image pipeline as the machines open it; the seeds
// are exFAT volumes, so the search mostly lands on the exFAT drive. It is opened from memory with
// each explicit partition number, and then with partition 0 as drive A:, whose root is walked in
// several report modes, in command mode, and in the native view (which asks for the stored
// names), each time through the option parser with a command tail, as the program does it.
//
// Besides the sanitizers' findings, the target stops when a walk ends the program (other than with
// "Out of memory" for a pool filled to its limit), when a walk that returned leaves names in the
// pool or working buffers unreleased, and when the image read piece by piece, as an image file is,
// gives other output than in memory.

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

struct Walk {
  const char* tail;
  bool native;
};
constexpr Walk walks[] = {
    {"A:\\ -RA", false},     {"A:\\ -RT -S", false},
    {"A:\\ -RS -PP", false}, {"A:\\ -R1", false},
    {"A:\\ -RA", true},      {"A:\\ -O\"RD %F%\\n%P% %D% %N% %G%%L%%B%\"", true},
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

// Returns false when the walk ended the program.
bool walkOnce(ImageDriveServices& dos, const Walk& walk) {
  dos.output.clear();
  dos.tail = walk.tail;
  kestan::resetColumnTable();
  kestan::resetPager();
  kestan::settings.startTime = fixedNow;
  try {
    kestan::parseOptions(dos);
  } catch (const ProgramExit&) {
    require(false, "the target's own command tail was refused");
  }
  kestan::settings.nativeView = walk.native ? 1 : 0;

  kestan::DirTotals record;
  char prefix[1] = {'\0'};
  try {
    kestan::PagedReport report(dos);
    kestan::CommandLines commands(dos, kestan::settings.commandTemplate);
    kestan::WalkSink& sink = kestan::settings.commandMode ? static_cast<kestan::WalkSink&>(commands)
                                                          : static_cast<kestan::WalkSink&>(report);
    kestan::WalkContext context{dos, sink};
    kestan::scanArea(context, "A:\\", prefix, record);
  } catch (const ProgramExit& exit) {
    require(exit.status == 99 && endsWithLine(dos.output, "Out of memory"),
            "a walk ended the program");
    kestan::namePool = kestan::DirNamePool{};
    return false;
  }
  require(kestan::namePool.poolCount == 0, "a walk left names in the pool");
  require(dos.liveBlocks() == 0, "a walk left working buffers unreleased");
  return true;
}

std::unique_ptr<DriveBackend> open(std::shared_ptr<const kestan::image::ImageSource> image,
                                   int partition, std::string& error) {
  return kestan::openImageVolume(std::move(image), partition, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto memory = std::make_shared<kestan::image::MemoryImage>(bytes);
  for (int partition = 1; partition <= 4; ++partition) {
    std::string error;
    open(memory, partition, error);
  }

  std::string error;
  std::unique_ptr<DriveBackend> backend = open(memory, 0, error);
  if (!backend) return 0;
  ImageDriveServices dos(std::move(backend));
  dos.now = fixedNow;
  std::string outputs[std::size(walks)];
  std::size_t walked = 0;
  for (const Walk& walk : walks) {
    if (!walkOnce(dos, walk)) break;
    outputs[walked++] = dos.output;
  }

  std::unique_ptr<DriveBackend> pieces = open(std::make_shared<PieceImage>(bytes), 0, error);
  require(pieces != nullptr, "an image opened from memory was refused piece by piece");
  ImageDriveServices pieceDos(std::move(pieces));
  pieceDos.now = fixedNow;
  for (std::size_t i = 0; i < walked; ++i) {
    require(walkOnce(pieceDos, walks[i]), "a walk piece by piece ended the program");
    require(pieceDos.output == outputs[i], "reading piece by piece changed what a walk wrote");
  }
  return 0;
}
