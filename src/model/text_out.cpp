#include "model/text_out.h"

#include "model/settings.h"

namespace kestan {

int writeText(DosServices& dos, const char* text) {
  if (text == nullptr) return 0;
  int written = 0;
  for (; text[written] != '\0'; ++written) dos.writeChar(text[written]);
  return written;
}

void writeSpaces(DosServices& dos, int count) {
  for (int i = 0; i < count; ++i) dos.writeChar(' ');
}

void writeMargin(DosServices& dos) {
  writeSpaces(dos, settings.leftMargin);
}

}  // namespace kestan
