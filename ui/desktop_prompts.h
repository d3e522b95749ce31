#pragma once
// The dialog application's forms of the platform layer's message box and
// open-file prompt (SetMessageBoxHandler, SetOpenFilePrompt).
#include <string>

#include "platform/message_box.h"

/// Shows `request` in a message box with the icon of its kind and an OK
/// button; with no caption of its own it carries the program's name.
void ShowOwnerlessMessage(const CMessageBoxRequest& request);

/// The open-file dialog for `filter` ("Label|pattern|", e.g. "Hex File
/// (*.hex)|*.hex|"): its patterns match names in any case, and a typed name of
/// a file that does not exist is accepted (opening it then says why it fails).
/// True with `*path` set when the user chose or typed a name.
bool PromptForHexFile(const std::string& filter, std::string* path);
