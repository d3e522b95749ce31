#pragma once
#include <functional>
#include <string>

/// Icon of a message box.
enum class MessageIcon { None, Error, Question, Information };

/// A message box request: text, caption (empty: the default title) and icon.
struct CMessageBoxRequest {
  std::string strText;
  std::string strCaption;
  MessageIcon icon = MessageIcon::None;
};

/// Shows a message with no owner window. Called by a link that fails to open.
/// Without an installed handler the text goes to stderr as one line.
void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon);

/// Installs the front end's way of showing messages (a dialog box, a line on
/// stderr, a recorder in tests); an empty function restores the default.
void SetMessageBoxHandler(std::function<void(const CMessageBoxRequest&)> handler);
