#include "model/walk_sink.h"

namespace kestan {

void writeUnresolvedPath(DosServices& dos, const char* pathSpec) {
  dos.writeLine(pathSpec);
  dos.writeLine("Invalid file specification");
}

}  // namespace kestan
