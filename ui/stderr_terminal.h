#pragma once

/// True when the program's stderr is a terminal someone reads (Linux: a tty;
/// Windows: a console, or a file or pipe the caller sent stderr to). A program
/// started from the desktop has none, and a
/// message meant for stderr then needs a box as well.
bool StderrIsTerminal();
