#pragma once
#include <functional>
#include <string>

/// Icon of a message box.
enum class MessageIcon { None, Error, Question, Information };

/// A message box request: text, caption (empty: the default title) and icon,
/// and what failed in detail: the object, the system's reason and what to do
/// ("cannot open /dev/ttyUSB0: Permission denied; ..."), empty when there is
/// nothing more to say. The dialog shows the text alone, as the message has
/// always read; the command line prints the detail on the line after it.
struct CMessageBoxRequest {
  std::string strText;
  std::string strCaption;
  MessageIcon icon = MessageIcon::None;
  std::string strDetail;
};

/// Shows a message with no owner window. Called by a link that fails to open.
/// Without an installed handler the text goes to stderr as one line, and the
/// detail, when there is one, as the next.
void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon,
                    const std::string& detail = {});

/// Installs the front end's way of showing messages (a dialog box, a line on
/// stderr, a recorder in tests); an empty function restores the default.
void SetMessageBoxHandler(std::function<void(const CMessageBoxRequest&)> handler);
