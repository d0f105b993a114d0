/*
 * Builds small ISO 9660 images in memory, byte by byte, and can wrap such an image in raw CD
 * sectors. The constructor lays down the volume descriptors and the root directory; later calls
 * add directories, records and file contents to the same buffer, which is then saved. A fill level
 * kept per directory sector decides where the next record goes, so a directory must be started
 * before its entries are added.
 */
#include "platform/iso9660/crafted_iso.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kestan::testing {

namespace {

constexpr std::size_t sectorBytes = 2048;

}  // namespace

// Stores the value little-endian, then big-endian: 0x01020304 becomes 04 03 02 01 01 02 03 04.
void put32Both(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    p[7 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

void put16Both(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 8);
  p[3] = static_cast<std::uint8_t>(value);
}

std::string le32Both(std::uint32_t value) {
  std::uint8_t bytes[8];
  put32Both(bytes, value);
  return std::string(reinterpret_cast<const char*>(bytes), 8);
}

// The length byte counts the four header bytes too, so five bytes of data give 9; more than 251
// would not fit in it.
std::string susp(const char* signature, const std::string& data) {
  std::string entry = signature;
  entry += static_cast<char>(4 + data.size());
  entry += '\x01';
  return entry + data;
}

CraftedIso::CraftedIso(std::uint32_t sectors, std::uint32_t rootLength)
    : bytes_(std::size_t{sectors} * sectorBytes, 0) {
  if (sectors < 20) throw std::invalid_argument("too few sectors");
  std::uint8_t* pvd = at(16 * sectorBytes);
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  put32Both(pvd + 80, sectors);
  put16Both(pvd + 120, 1);
  put16Both(pvd + 124, 1);
  put16Both(pvd + 128, sectorBytes);
  std::uint8_t* terminator = at(17 * sectorBytes);
  terminator[0] = 255;
  std::memcpy(terminator + 1, "CD001", 5);
  terminator[6] = 1;
  directory(rootSector, rootSector, rootLength);
  // The descriptor's root record is the root's "." record.
  std::memcpy(pvd + 156, at(rootSector * sectorBytes), 34);
}

// Affects only records written afterwards. The year is stored from 1900, so 2024 becomes 124.
void CraftedIso::setDate(int year, int month, int day, int hour, int minute, int second,
                         int offset) {
  const int fields[7] = {year - 1900, month, day, hour, minute, second, offset};
  for (int i = 0; i < 7; ++i) date_[i] = static_cast<std::uint8_t>(fields[i]);
}

void CraftedIso::directory(std::uint32_t sector, std::uint32_t parent, std::uint32_t length) {
  // Restarts the sector's fill level, so calling this again for the same sector overwrites its
  // records from the start.
  used_[sector] = 0;
  record(sector, std::string(1, '\0'), sector, length, 0x02);
  record(sector, std::string(1, '\1'), parent, 2048, 0x02);
}

std::size_t CraftedIso::record(std::uint32_t directorySector, const std::string& name,
                               std::uint32_t extent, std::uint32_t length, std::uint8_t flags,
                               const std::string& systemUse) {
  // System use data must start at an even offset: a two-byte name ends at 35 and is padded to 36,
  // a one-byte name ends at 34 already.
  const std::size_t padded = 33 + name.size() + (name.size() % 2 == 0 ? 1 : 0);
  const std::size_t size = padded + systemUse.size() + (systemUse.size() % 2);
  if (size > 255) throw std::invalid_argument("record too long");
  std::size_t& used = used_[directorySector];
  // A record may not cross a sector boundary. With 2030 bytes used, a 34-byte record moves to
  // 2048, leaving 18 bytes unwritten.
  if (used % sectorBytes + size > sectorBytes) used += sectorBytes - used % sectorBytes;
  const std::size_t offset = std::size_t{directorySector} * sectorBytes + used;
  if (offset + size > bytes_.size()) throw std::out_of_range("record outside the image");
  std::uint8_t* r = at(offset);
  r[0] = static_cast<std::uint8_t>(size);
  put32Both(r + 2, extent);
  put32Both(r + 10, length);
  std::memcpy(r + 18, date_, 7);
  r[25] = flags;
  put16Both(r + 28, 1);
  r[32] = static_cast<std::uint8_t>(name.size());
  std::memcpy(r + 33, name.data(), name.size());
  std::memcpy(r + padded, systemUse.data(), systemUse.size());
  used += size;
  return offset;
}

void CraftedIso::fill(std::uint32_t extent, std::uint32_t length, std::uint8_t value) {
  std::memset(at(std::size_t{extent} * sectorBytes), value, length);
}

bool CraftedIso::save(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes_.data()),
            static_cast<std::streamsize>(bytes_.size()));
  return static_cast<bool>(out);
}

// Only whole 2048-byte sectors are converted; a shorter tail is dropped. Bytes after the user data
// stay zero, so no error-correction codes are present.
std::vector<std::uint8_t> rawCdOf(const std::vector<std::uint8_t>& cooked, int mode) {
  const std::size_t sectors = cooked.size() / sectorBytes;
  std::vector<std::uint8_t> raw(sectors * 2352, 0);
  const auto bcd = [](std::size_t value) {
    return static_cast<std::uint8_t>((value / 10) << 4 | (value % 10));
  };
  for (std::size_t n = 0; n < sectors; ++n) {
    std::uint8_t* s = raw.data() + n * 2352;
    s[0] = 0x00;
    std::memset(s + 1, 0xFF, 10);
    s[11] = 0x00;
    // The sector's address as minutes, seconds and frames, with the two-second lead-in.
    const std::size_t address = n + 150;
    // Each part is binary-coded decimal: sector 16 has address 166, that is 0 minutes, 2 seconds,
    // 16 frames, stored as 00 02 16 in hex.
    s[12] = bcd(address / (60 * 75));
    s[13] = bcd(address / 75 % 60);
    s[14] = bcd(address % 75);
    s[15] = static_cast<std::uint8_t>(mode);
    std::size_t user = 16;
    if (mode == 2) {
      // The subheader, twice: file 0, channel 0, submode data (form 1), coding 0.
      s[18] = s[22] = 0x08;
      user = 24;
    }
    std::memcpy(s + user, cooked.data() + n * sectorBytes, sectorBytes);
  }
  return raw;
}

}  // namespace kestan::testing
