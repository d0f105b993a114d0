// Fuzz target: the ISO 9660 backend under the whole walk. The input is an ISO 9660 image from
// its sector 16 on (the system area before it, 32 KiB that nothing reads, is put back as zeros,
// so that the fuzzer spends its bytes on descriptors and directories). It is opened from memory
// through the image pipeline as drive A:, whose root is walked in several report modes, in the
// native view, with a selection and in command mode, each time through the option parser, as the
// program does it.
//
// Besides the sanitizers' findings, the target stops when a walk ends the program (other than
// with "Out of memory" for a pool filled to its limit), when a walk that returned leaves names
// in the pool or working buffers unreleased, and when the same image as raw 2,352-byte sectors
// (mode 1, through the raw CD container) is refused or walked differently. The boot image that
// the image's boot catalog gives, if any, is opened and walked too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "command/command_lines.h"
#include "image_drive_services.h"
#include "model/dir_totals.h"
#include "model/settings.h"
#include "platform/dos_path.h"
#include "platform/drive_backend.h"
#include "platform/image/image_source.h"
#include "platform/iso9660/iso_drive.h"
#include "platform/partition_number.h"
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

constexpr const char* walkTails[] = {
    "A:\\ -RA",
    "A:\\ -RT -S -PP",
    "A:\\ -R2 -P",
    "A:\\ -RT -CH -CA -X*.TXT -CG100 -CS1-1-80",
    "A:\\ -S -O\"%f%|%p%|%d%|%n%\"",
};

// A fixed clock without offset: dates do not depend on the machine's zone.
bool utcFields(std::int64_t seconds, kestan::LocalFields& fields) {
  fields = kestan::civilFields(seconds);
  return true;
}

bool walkOnce(ImageDriveServices& dos, const char* tail, bool native) {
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
  kestan::settings.nativeView = native;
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
    require(exit.status == 99 && endsWithLine(dos.output, "Out of memory"),
            "a walk ended the program");
    kestan::namePool = kestan::DirNamePool{};
    return false;
  }
  require(kestan::namePool.poolCount == 0, "a walk left names in the pool");
  require(dos.liveBlocks() == 0, "a walk left working buffers unreleased");
  return true;
}

// The image as mode 1 raw sectors: sync pattern, header and user data; the rest zero.
std::vector<std::uint8_t> rawOf(const std::vector<std::uint8_t>& cooked) {
  const std::size_t sectors = cooked.size() / 2048;
  std::vector<std::uint8_t> raw(sectors * 2352, 0);
  for (std::size_t n = 0; n < sectors; ++n) {
    std::uint8_t* s = raw.data() + n * 2352;
    std::memset(s + 1, 0xFF, 10);
    s[15] = 1;
    std::memcpy(s + 16, cooked.data() + n * 2048, 2048);
  }
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> cooked(32768, 0);
  cooked.insert(cooked.end(), data, data + size);
  auto image = std::make_shared<kestan::image::MemoryImage>(
      std::span<const std::uint8_t>(cooked.data(), cooked.size()));
  if (size >= 2048 && std::memcmp(data + 1, "CD001", 5) == 0) {
    require(kestan::iso9660::probeIso(*image, 0, image->size()), "sector 16 not recognised");
  }
  std::string error;
  // Through the pipeline, as the program opens it: the containers, the volume search and the
  // first file system that takes the image.
  std::unique_ptr<DriveBackend> backend = kestan::openImageBytes(cooked, 0, error, utcFields);
  if (!backend) {
    require(!error.empty(), "an image was refused without a reason");
    return 0;
  }
  ImageDriveServices dos(std::move(backend));
  dos.now = fixedNow;
  std::vector<std::string> outputs;
  for (const char* tail : walkTails) {
    for (bool native : {false, true}) {
      if (!walkOnce(dos, tail, native)) return 0;
      outputs.push_back(dos.output);
    }
  }

  // The boot image, when the catalog gives one, is a disk of its own: opened and walked, or
  // refused with a reason.
  if (std::unique_ptr<DriveBackend> boot =
          kestan::openImageBytes(cooked, kestan::bootImagePartition, error, utcFields)) {
    ImageDriveServices bootDos(std::move(boot));
    bootDos.now = fixedNow;
    if (!walkOnce(bootDos, walkTails[0], false)) return 0;
  } else {
    require(!error.empty(), "a boot image was refused without a reason");
  }

  // Only whole sectors become raw ones.
  if (cooked.size() % 2048 != 0) return 0;
  const std::vector<std::uint8_t> raw = rawOf(cooked);
  std::unique_ptr<DriveBackend> rawBackend = kestan::openImageBytes(raw, 0, error, utcFields);
  require(rawBackend != nullptr, "raw sectors refused where the image was not");
  ImageDriveServices rawDos(std::move(rawBackend));
  rawDos.now = fixedNow;
  require(walkOnce(rawDos, walkTails[0], true), "a walk of raw sectors ended the program");
  require(rawDos.output == outputs[1], "raw sectors walked differently");
  return 0;
}
