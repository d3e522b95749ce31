#pragma once
#include <functional>
#include <string>

/// Asks the user for a file to open. `filter` is in the "Label|pattern|"
/// form, e.g. "Hex File (*.hex)|*.hex|". True with `*path` set when the user
/// chose a file; false when cancelled or when no prompt is installed.
bool PromptOpenFile(const std::string& filter, std::string* path);

/// Installs the front end's prompt (the dialog's file chooser, a fixed answer
/// in tests); an empty function restores the default, which always cancels.
void SetOpenFilePrompt(std::function<bool(const std::string& filter, std::string* path)> prompt);
