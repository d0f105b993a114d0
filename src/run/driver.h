// The program driver: parse the switches, then walk every area in order.
#pragma once

#include "platform/dos_services.h"

namespace kestan {

// The exit status of a run that finished: everything was read, or something was left out (see
// WalkContext).
inline constexpr int statusComplete = 0;
inline constexpr int statusLeftOut = 1;

// Records the start time, parses the switches and walks each area; a drive list (several
// letters before one colon) gives one walk per letter. Host paths that named nothing (left out
// by the machine) make the status statusLeftOut, and when no other area is left none is
// walked. Returns the status to end with at the normal end; every error stop has already ended
// the program with status 99.
int runProgram(DosServices& dos);

// Runs the program and ends the process with its status. Memory that runs out where the code
// cannot say so itself (a failed allocation of the standard library) still ends the run the
// way every error stop does: what was written so far goes out, then "Out of memory" (on
// standard output in report mode, on standard error in command and records mode) and a line on
// standard error, status 99.
[[noreturn]] void runToEnd(DosServices& dos);

}  // namespace kestan
