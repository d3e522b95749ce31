/*
 * Expands a pattern in one pass from left to right. FormatMessageText copies plain text, turns
 * line ends into CR LF and parses each insert's number and optional format, which FormatOne
 * renders. Inserted text is not scanned again, so a % or LF inside an argument stays as it is.
 */
#include "platform/format.h"

#include <cstdio>
#include <vector>

namespace {

std::string FormatOne(const CFormatArg& arg, const std::string& strFormat) {
  // the format is printf flags/width/precision followed by one conversion letter.
  if (strFormat.empty())
    return std::holds_alternative<std::string>(arg) ? std::get<std::string>(arg)
                                                    : std::to_string(std::get<int64_t>(arg));
  const char conversion = strFormat.back();
  const std::string flags = strFormat.substr(0, strFormat.size() - 1);
  // Limits results that pass through snprintf to 127 characters; an empty format returns the whole
  // text.
  char buffer[128];
  if (conversion == 's') {
    const std::string text =
        std::holds_alternative<std::string>(arg) ? std::get<std::string>(arg) : std::to_string(std::get<int64_t>(arg));
    std::snprintf(buffer, sizeof buffer, ("%" + flags + "s").c_str(), text.c_str());
    return buffer;
  }
  // A string under a numeric conversion is rendered as 0.
  const int64_t value = std::holds_alternative<int64_t>(arg) ? std::get<int64_t>(arg) : 0;
  switch (conversion) {
    case 'd':
    case 'i':
      std::snprintf(buffer, sizeof buffer, ("%" + flags + "lld").c_str(), static_cast<long long>(value));
      return buffer;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      // The ll goes between flags and letter to match the 64-bit argument: "04X" becomes "%04llX".
      std::snprintf(buffer, sizeof buffer, ("%" + flags + "ll" + conversion).c_str(),
                    static_cast<unsigned long long>(value));
      return buffer;
    case 'c':
      return std::string(1, static_cast<char>(value));
    default:
      return std::string("%!") + strFormat + "!";
  }
}

}  // namespace

std::string FormatMessageText(const std::string& pattern, std::initializer_list<CFormatArg> args) {
  const std::vector<CFormatArg> inserts(args);
  std::string out;
  out.reserve(pattern.size() + 16);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\n') {
      // A CR already written is reused, so CR LF in the pattern does not become CR CR LF.
      if (out.empty() || out.back() != '\r') out += '\r';
      out += '\n';
      continue;
    }
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    const char next = pattern[i + 1];
    if (next == '0') break;
    if (next == 'n') {
      out += "\r\n";
      ++i;
      continue;
    }
    if (next < '1' || next > '9') {
      out += next;  // "%%" and any other escaped character stand for themselves
      ++i;
      continue;
    }
    size_t j = i + 1;
    unsigned number = 0;
    // Takes at most two digits: "%123" is insert 12 followed by a literal 3.
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && j < i + 3)
      number = number * 10 + static_cast<unsigned>(pattern[j++] - '0');
    std::string strFormat;
    size_t end = j;
    if (j < pattern.size() && pattern[j] == '!') {
      const size_t close = pattern.find('!', j + 1);
      // Without a closing '!' the opening one is ordinary text after the insert.
      if (close != std::string::npos) {
        strFormat = pattern.substr(j + 1, close - j - 1);
        end = close + 1;
      }
    }
    if (number == 0 || number > inserts.size()) {
      out.append(pattern, i, end - i);
    } else {
      out += FormatOne(inserts[number - 1], strFormat);
    }
    i = end - 1;
  }
  return out;
}
