/*
 * Builds one-line JSON objects member by member: each Add writes the key through Key, then the
 * value, and returns the object for chaining.
 */
#include "cli/json_writer.h"

#include <cstdio>

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void CJsonObject::Key(const char* key) {
  // No comma before the first member.
  if (m_strText.size() > 1) m_strText += ',';
  AppendJsonString(m_strText, key);
  m_strText += ':';
}

CJsonObject& CJsonObject::Add(const char* key, const std::string& value) {
  Key(key);
  AppendJsonString(m_strText, value);
  return *this;
}

CJsonObject& CJsonObject::Add(const char* key, int64_t value) {
  Key(key);
  m_strText += std::to_string(value);
  return *this;
}
