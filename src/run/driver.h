// The program driver: parse the switches, then walk every area in order.
#pragma once

#include "platform/dos_services.h"

namespace kestan {

// Records the start time, parses the switches and walks each area; a drive list (several
// letters before one colon) gives one walk per letter. Returns at the normal end; every
// error stop has already ended the program with status 99.
void runProgram(DosServices& dos);

}  // namespace kestan
