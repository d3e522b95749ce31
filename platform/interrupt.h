#pragma once
#include <functional>

/// Requests to stop that a command-line program should end cleanly on:
/// SIGINT (Ctrl-C), SIGTERM and SIGHUP on Linux; Ctrl-C, Ctrl-Break and the
/// closing of the console window, logoff or shutdown on Windows.
///
/// Install once, first thing in main, before any other thread starts. The
/// first request is only recorded and reported through `onFirst` (called on
/// a thread of its own, never in a signal handler, so it may lock and post):
/// the program stops its work and ends with InterruptExitStatus(). A second
/// request calls `onSecond` the same way and then ends the process at once:
/// by the first signal itself on Linux (the status a shell shows is the same),
/// with that status on Windows.
void InstallInterruptHandlers(std::function<void()> onFirst, std::function<void()> onSecond);

/// 0 while no request came; else the exit status it asks for, as a shell
/// reports a process ended by the signal: 130 for SIGINT (and Ctrl-C or
/// Ctrl-Break), 143 for SIGTERM, 129 for SIGHUP (and a closed console).
int InterruptExitStatus();
