/*
 * Sends text and runs of blanks to the output channel through writeBytes, with no line end added.
 */
#include "model/text_out.h"

#include <cstring>

#include "model/settings.h"

namespace kestan {

int writeText(DosServices& dos, const char* text) {
  if (text == nullptr) return 0;
  const std::size_t length = std::strlen(text);
  dos.writeBytes(text, length);
  return static_cast<int>(length);
}

void writeSpaces(DosServices& dos, int count) {
  static constexpr char blanks[] = "                                ";
  constexpr int step = static_cast<int>(sizeof blanks) - 1;
  // Taking off a whole step even after a short last write brings count to 0 or below, which ends
  // the loop.
  for (; count > 0; count -= step) {
    dos.writeBytes(blanks, static_cast<std::size_t>(count < step ? count : step));
  }
}

void writeMargin(DosServices& dos) {
  writeSpaces(dos, settings.leftMargin);
}

}  // namespace kestan
