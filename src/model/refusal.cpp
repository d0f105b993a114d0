/*
 * Ends a refused run. The channel for its message follows the global settings at the moment of the
 * call, so a stop raised before any output switch is set writes its message to standard output.
 */
#include "model/refusal.h"

#include <cstdlib>
#include <string>

#include "model/settings.h"

namespace kestan {

bool outputIsForPrograms() {
  return settings.commandMode != 0 || settings.jsonRecords != 0 || settings.ncduExport != 0;
}

void writeStopLine(DosServices& dos, const char* line) {
  if (outputIsForPrograms()) {
    dos.writeDiagnostic(line);
  } else {
    dos.writeLine(line);
  }
}

void refuseRun(DosServices& dos, const char* message, const char* reason) {
  if (message != nullptr) writeStopLine(dos, message);
  if (reason != nullptr) {
    const std::string line = std::string("kestan: ") + reason;
    dos.writeDiagnostic(line.c_str());
  }
  dos.exitProgram(99);
  std::abort();  // exitProgram does not return
}

}  // namespace kestan
