// One key from the terminal, read without echo and without waiting for Enter.
#pragma once

#include <functional>

namespace kestan {

// Opens the terminal at terminalPath (normally "/dev/tty", the controlling terminal), reads
// one key with echo and line editing off, and puts the terminal back as it was. A key that
// sends several bytes at once (an arrow key) counts as one: the bytes that came with it are
// consumed too. Returns the key's first byte (0-255), or -1 at once when there is no terminal
// to read from, and -1 at the end of input. Ctrl-C, and a hang-up, quit or termination signal
// that arrives during the wait, put the terminal back before the signal ends the process as it
// would have anyway; signals that were being ignored stay ignored. When the process is
// continued after a stop (Ctrl-Z, then fg), the wait's mode is set again and redraw is called
// (when given), so that the prompt the shell wrote over shows again.
int readTerminalKey(const char* terminalPath, const std::function<void()>& redraw = {});

// Puts back the terminal mode that a key wait changed, if one is in progress. Safe to call at
// any time.
void restoreTerminal();

}  // namespace kestan
