/*
 * Parses the "@" suffix from the last "@" in the text, and writes the outputs only once the whole
 * suffix has passed.
 */
#include "platform/partition_number.h"

namespace kestan {

bool splitPartitionSuffix(const std::string& text, std::string& imagePath, int& partition) {
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  if (text.compare(at + 1, std::string::npos, "boot") == 0) {
    imagePath = text.substr(0, at);
    partition = bootImagePartition;
    return true;
  }
  const std::size_t digits = text.size() - at - 1;
  // Three digits at most keep number within 999, so "@257" gets through the loop and is refused by
  // the range check.
  if (digits == 0 || digits > 3 || text[at + 1] == '0') return false;
  int number = 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    number = number * 10 + (text[i] - '0');
  }
  if (number > maxPartitionNumber) return false;
  imagePath = text.substr(0, at);
  partition = number;
  return true;
}

}  // namespace kestan
