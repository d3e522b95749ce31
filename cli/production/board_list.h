#pragma once
// The boards of a production run, as the devices present mean them.
#include <string>
#include <vector>

#include "cli/options/options.h"

/// The boards of a run: --all lists the USB HID devices with the IDs; a USB
/// board named by its IDs alone gets the node of the first such device (the
/// one the link would open); serial numbers are filled in where the system
/// tells them.
std::vector<CBoardTarget> ResolveBoards(const COptions& options);

/// The message of a missing USB HID device with the IDs of `options` (the
/// link's own), for --all with no device.
std::string MissingDeviceMessage(const COptions& options);
