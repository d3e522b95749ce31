#pragma once
// The dialog application's forms of the platform layer's message box and
// open-file prompt (SetMessageBoxHandler, SetOpenFilePrompt).
#include <string>

#include "platform/message_box.h"

/// Shows `request` in a message box with the icon of its kind and an OK
/// button; with no caption of its own it carries the program's name.
void ShowOwnerlessMessage(const CMessageBoxRequest& request);

/// A link's message box: the box shows the text alone, as it has always
/// read; the text and its detail (the device, the system's reason) go to
/// stderr too, for a terminal the program was started from.
void ShowLinkMessage(const CMessageBoxRequest& request);

/// A usage error of the command line: "loader-gui: ERROR" and the pointer to
/// --help on stderr, and the same in a box when nobody reads stderr (started
/// from the desktop).
void ReportUsageError(const std::string& error);

/// The open-file dialog for `filter` ("Label|pattern|", e.g. "Hex File
/// (*.hex)|*.hex|"): its patterns match names in any case, and a typed name of
/// a file that does not exist is accepted (opening it then says why it fails).
/// True with `*path` set when the user chose or typed a name.
bool PromptForHexFile(const std::string& filter, std::string* path);
