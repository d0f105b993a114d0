#include "run/driver.h"

#include <cstring>

#include "model/dir_totals.h"
#include "model/settings.h"
#include "run/option_parser.h"
#include "scan/walker.h"

namespace kestan {

void runProgram(DosServices& dos) {
  settings.startTime = dos.currentTime();
  parseOptions(dos);

  DirTotals record;
  char emptyPrefix[1] = {'\0'};
  for (int i = 0; i < settings.inputCount; ++i) {
    const char* area = settings.inputSpecs[i];
    const char* colon = std::strchr(area, ':');
    if (colon == nullptr) {
      scanArea(dos, area, emptyPrefix, record);
      continue;
    }
    // One walk per character before the first colon, each with the text from the colon on.
    char walkText[specBufferSize];
    for (const char* letter = area; letter < colon; ++letter) {
      walkText[0] = *letter;
      std::strcpy(walkText + 1, colon);  // the area fits in specBufferSize, and so does this
      emptyPrefix[0] = '\0';
      scanArea(dos, walkText, emptyPrefix, record);
    }
  }
}

}  // namespace kestan
