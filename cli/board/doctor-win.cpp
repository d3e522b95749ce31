#include "cli/board/doctor.h"

std::vector<CFinding> DoctorFindings(const COptions& /*options*/) {
  // Windows needs neither a rule nor a group for a HID device or a COM port.
  return {CFinding{"system", true, "nothing to check on Windows",
                   "Device Manager shows the board under Human Interface Devices, and a serial adapter under Ports"}};
}
