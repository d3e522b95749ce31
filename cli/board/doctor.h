#pragma once
// loader doctor: what usually stops a first run, found and explained.
#include <vector>

#include "cli/output/command_result.h"
#include "cli/options/options.h"
#include "cli/output/reporter.h"

/// The findings on this system (Linux: the udev rule, access to the board's
/// hidraw nodes and to the serial ports, ModemManager, brltty), each with
/// its fix. One file per system: doctor-linux.cpp, doctor-win.cpp.
std::vector<CFinding> DoctorFindings(const COptions& options);

/// Prints every finding; DOCTOR_FINDINGS (exit 6) when one needs fixing.
CCommandResult RunDoctor(const COptions& options, CReporter& reporter);
