#include "run/driver.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "command/command_lines.h"
#include "model/dir_totals.h"
#include "model/refusal.h"
#include "model/settings.h"
#include "platform/printable.h"
#include "records/baseline.h"
#include "records/json_lines.h"
#include "records/ncdu_export.h"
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

namespace {

[[noreturn]] void refuseBaseline(DosServices& dos, const std::string& why) {
  refuseRun(dos, nullptr, why.c_str());
}

// The records of an earlier run that KESTANBASELINE names, or nothing when it is not set. A file
// that cannot be read or holds no such records stops the run.
bool loadBaseline(DosServices& dos, Baseline& baseline) {
  const char* file = dos.getEnvironment("KESTANBASELINE");
  if (file == nullptr || *file == '\0') {
    if (settings.changedOnly) {
      refuseBaseline(dos,
                     "-RC shows what changed since a baseline: set KESTANBASELINE to the "
                     "records of an earlier run (KESTANFORMAT=jsonl)");
    }
    return false;
  }
  if (settings.ncduExport) {
    refuseBaseline(dos,
                   "KESTANBASELINE and KESTANFORMAT=ncdu: an export holds one scan, not a "
                   "comparison");
  }
  std::string reason;
  if (!baseline.load(dos, file, reason)) {
    refuseBaseline(dos, std::string("KESTANBASELINE=") + printable(file) + ": " + reason);
  }
  return true;
}

// Walks with sink, or with sink behind a comparison with the baseline.
int walkComparing(DosServices& dos, WalkSink& sink, Baseline* baseline) {
  if (baseline == nullptr) return walkAreas(dos, sink);
  BaselineComparison comparison(sink, *baseline, settings.changedOnly != 0);
  return walkAreas(dos, comparison);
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
  Baseline loaded;
  Baseline* baseline = loadBaseline(dos, loaded) ? &loaded : nullptr;

  // What the walk produces: command lines from the -O template, records, or the paged report.
  int status;
  if (settings.commandMode) {
    CommandLines commands(dos, settings.commandTemplate);
    status = walkComparing(dos, commands, baseline);
  } else if (settings.jsonRecords) {
    JsonLines records(dos);
    status = walkComparing(dos, records, baseline);
  } else if (settings.ncduExport) {
    NcduExport exported(dos, settings.startTime);
    status = walkAreas(dos, exported);
    exported.finish();
  } else {
    PagedReport report(dos);
    status = walkComparing(dos, report, baseline);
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
