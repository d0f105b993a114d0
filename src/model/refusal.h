// Stops that end the run with status 99, and where their words go.
//
// In report mode a stop's message ("Out of memory", the usage text) stays on standard output,
// where the report has always carried it. In command mode and in records mode standard output
// holds commands or records only, so a script or a record stream never runs or parses a
// message: there the message goes to standard error. Either way one line on standard error,
// "kestan: " and the reason, says what was refused.
#pragma once

#include "platform/dos_services.h"

namespace kestan {

// Whether standard output holds only what a program reads (commands, records or an export), by the
// settings as they stand.
bool outputIsForPrograms();

// Writes one line of a stop's message where the mode puts it (see above).
void writeStopLine(DosServices& dos, const char* line);

// Writes the message (none when null) where the mode puts it, then "kestan: " and the reason
// (none when null) on standard error, and ends the program with status 99.
[[noreturn]] void refuseRun(DosServices& dos, const char* message, const char* reason);

}  // namespace kestan
