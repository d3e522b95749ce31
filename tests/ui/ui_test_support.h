#pragma once
// Helpers of the dialog tests: event pumping and a recorder of modal
// dialogs, with the shared board-sim fixture, message recorder and folder.
#include <string>

#include "platform/message_box.h"
#include "tests/support/board_sim.h"
#include "tests/support/message_recorder.h"
#include "tests/support/scratch_dir.h"
#include "tests/ui/dialog_pump.h"

/// Path of a file of tests/ui/data.
std::string UiTestData(const std::string& name);
