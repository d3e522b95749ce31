/*
 * Builds JSON text directly in a string, with no tree in between. The CJsonObject methods write
 * the key through Key and then the value, and strings are escaped by AppendJsonString. The closing
 * brace is added only in the copy that Text returns, so members can still be added afterwards.
 * Keys are not checked for duplicates: one added twice appears twice.
 */
#include "cli/output/json_writer.h"

#include <cstdio>

namespace {
/// Length of the well-formed UTF-8 sequence at `text[at]` (2 to 4 bytes,
/// no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t Utf8SequenceLength(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  // These bounds apply to the second byte alone and are narrowed for four lead bytes. E0 80 80
  // fails because E0 needs at least A0 there, and ED A0 80, a surrogate, fails because ED allows
  // at most 9F.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected before its missing bytes are read.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}
}  // namespace

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const size_t length = Utf8SequenceLength(text, i);
      // Only this one byte is replaced and the next is examined afresh, so E2 82 at the end of the
      // text gives two replacement characters.
      if (length == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      } else {
        out.append(text, i, length);
        i += length - 1;
      }
      continue;
    }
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
  // The text starts as "{", so a length above 1 means a member is already there and a comma is
  // due.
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

CJsonObject& CJsonObject::AddBool(const char* key, bool value) {
  Key(key);
  m_strText += value ? "true" : "false";
  return *this;
}

CJsonObject& CJsonObject::AddObject(const char* key, const CJsonObject& object) {
  Key(key);
  m_strText += object.Text();
  return *this;
}
