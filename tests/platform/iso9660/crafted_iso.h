// Small ISO 9660 images built record by record, for what a mastering tool never writes: files
// of several extents without gigabytes of data, set flags, chosen dates, and damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestan::testing {

class CraftedIso {
 public:
  // An image of sectors sectors (at least 20): the primary volume descriptor at sector 16, the
  // terminator at 17, and the root directory's records at sector 18 (rootLength bytes).
  explicit CraftedIso(std::uint32_t sectors, std::uint32_t rootLength = 2048);

  static constexpr std::uint32_t rootSector = 18;

  // The recording date of the records written from now on: years since 1900, month, day,
  // hour, minute, second, offset from Greenwich in 15-minute steps.
  void setDate(int year, int month, int day, int hour, int minute, int second, int offset);

  // Writes the "." and ".." records of the directory at sector (length bytes of records).
  void directory(std::uint32_t sector, std::uint32_t parent, std::uint32_t length = 2048);
  // Appends a record to the directory at directorySector, in its next sector when the one it
  // fills has no room; returns the record's offset in the image.
  std::size_t record(std::uint32_t directorySector, const std::string& name, std::uint32_t extent,
                     std::uint32_t length, std::uint8_t flags, const std::string& systemUse = "");
  // A file's bytes, at extent.
  void fill(std::uint32_t extent, std::uint32_t length, std::uint8_t value);

  std::uint8_t* at(std::size_t offset) { return bytes_.data() + offset; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // Writes the image to path; false when it cannot be written.
  bool save(const std::string& path) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::map<std::uint32_t, std::size_t> used_;  // bytes of records per directory
  std::uint8_t date_[7] = {101, 2, 3, 12, 0, 0, 0};
};

// Both-endian fields as the records keep them.
void put32Both(std::uint8_t* p, std::uint32_t value);
void put16Both(std::uint8_t* p, std::uint16_t value);

// A System Use entry: signature, length, version 1, data.
std::string susp(const char* signature, const std::string& data);
std::string le32Both(std::uint32_t value);

// The raw CD image of an image of 2,048-byte sectors: 2,352-byte sectors with sync pattern and
// header, mode 1 or mode 2 form 1 (error-correction bytes left zero).
std::vector<std::uint8_t> rawCdOf(const std::vector<std::uint8_t>& cooked, int mode);

}  // namespace kestan::testing
