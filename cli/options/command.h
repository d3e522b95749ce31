#pragma once
// The commands of the command line.

/// The command that a run carries out.
enum class Command { NONE, PROGRAM, ERASE, WRITE, VERIFY, VERSION, START, INFO, LIST, CONFIG, DOCTOR, HELP };
/// False for the commands that talk to no board (help, config, doctor, info,
/// list): they run once, whatever boards are named.
inline bool CommandTalksToBoards(Command command) {
  return command != Command::HELP && command != Command::CONFIG && command != Command::DOCTOR &&
         command != Command::INFO && command != Command::LIST && command != Command::NONE;
}
