/*
 * Asks the system whether stderr is a terminal.
 */
#include "ui/stderr_terminal.h"

#include <unistd.h>

// A file, pipe or closed stderr yields 0, so false.
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }
