// The example tree of the report tests, on an in-memory volume, and the shell quoting the
// tests that run the real program share.
#pragma once

#include <cstdint>
#include <string>

#include "support/memory_volume.h"

namespace kestan::testing {

// Drive C: with 2 files in the root; DOS with 5; UTIL with none, holding A with 3 and B with
// none; B holding B1 with 1; WORK with 4. Every file is F<n>.TXT, 100 bytes, archive-marked,
// dated fileDate. UTIL's subdirectories are added out of order (B before A): the walker sorts.
MemoryVolume::Drive& addExampleTree(MemoryVolume& dos, std::uint16_t fileDate = 0);

// Adds count files F0.TXT, F1.TXT, ... of 100 bytes to directory.
void addExampleFiles(MemoryVolume& dos, const std::string& directory, int count,
                     std::uint16_t fileDate = 0);

// text in single quotes for a POSIX shell, a quote inside written as '\''.
std::string shellQuote(const std::string& text);

}  // namespace kestan::testing
