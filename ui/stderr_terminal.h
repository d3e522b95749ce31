#pragma once

/// True when the program's stderr is read by someone: Linux, a tty; Windows, a
/// console, or a file or pipe the caller sent stderr to. A program started from
/// the desktop has none, and a message meant for stderr then needs a box too.
bool StderrIsTerminal();
