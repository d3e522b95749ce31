/*
 * Routes file requests through one process-wide function; no lock guards it, so replacing it must
 * not overlap a call.
 */
#include "platform/file_prompt.h"

namespace {
std::function<bool(const std::string&, std::string*)> g_openFilePrompt;
}

bool PromptOpenFile(const std::string& filter, std::string* path) {
  return g_openFilePrompt ? g_openFilePrompt(filter, path) : false;
}

void SetOpenFilePrompt(std::function<bool(const std::string&, std::string*)> prompt) {
  g_openFilePrompt = std::move(prompt);
}
