#include "run/driver.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "command/command_lines.h"
#include "model/dir_totals.h"
#include "model/refusal.h"
#include "model/settings.h"
#include "records/json_lines.h"
#include "report/paged_report.h"
#include "run/option_parser.h"
#include "scan/walker.h"

namespace kestan {

namespace {

// Walks every area in order with one record; a drive list (several letters before one colon)
// gives one walk per letter, each with the text from the colon on.
int walkAreas(DosServices& dos, WalkSink& sink) {
  WalkContext walk{dos, sink};
  DirTotals record;
  char emptyPrefix[1] = {'\0'};
  for (int i = 0; i < settings.inputCount; ++i) {
    const char* area = settings.inputSpecs[i];
    const char* colon = std::strchr(area, ':');
    if (colon == nullptr) {
      scanArea(walk, area, emptyPrefix, record);
      continue;
    }
    char walkText[specBufferSize];
    for (const char* letter = area; letter < colon; ++letter) {
      walkText[0] = *letter;
      std::strcpy(walkText + 1, colon);  // the area fits in specBufferSize, and so does this
      emptyPrefix[0] = '\0';
      scanArea(walk, walkText, emptyPrefix, record);
    }
  }
  return walk.leftOut == 0 ? statusComplete : statusLeftOut;
}

}  // namespace

int runProgram(DosServices& dos) {
  settings.startTime = dos.currentTime();
  parseOptions(dos);
  // Host paths that named nothing are left out of the command tail, each named already. When
  // they were the only areas, none is walked, not the current directory in their place (an
  // area typed is never empty, so an empty first area is the default one).
  const int namingNothing = dos.argumentsNamingNothing();
  if (namingNothing > 0 && settings.inputCount == 1 && settings.inputSpecs[0][0] == '\0') {
    settings.inputCount = 0;
  }

  // What the walk produces: command lines from the -O template, records, or the paged report.
  int status;
  if (settings.commandMode) {
    CommandLines commands(dos, settings.commandTemplate);
    status = walkAreas(dos, commands);
  } else if (settings.jsonRecords) {
    JsonLines records(dos);
    status = walkAreas(dos, records);
  } else {
    PagedReport report(dos);
    status = walkAreas(dos, report);
  }
  return namingNothing > 0 && status == statusComplete ? statusLeftOut : status;
}

void runToEnd(DosServices& dos) {
  int status = 99;
  try {
    status = runProgram(dos);
  } catch (const std::bad_alloc&) {
    refuseRun(dos, "Out of memory", "out of memory");
  }
  dos.exitProgram(status);
  std::abort();  // exitProgram does not return
}

}  // namespace kestan
