#pragma once
#include <cstdint>
#include <string>

/// Appends `text` to `out` as a JSON string literal, quotes included.
/// Quotes, backslashes and control characters are escaped; well-formed UTF-8
/// passes through, and every byte that is not part of a well-formed UTF-8
/// sequence (a file name in another encoding) becomes U+FFFD, so that the
/// line is always valid JSON.
void AppendJsonString(std::string& out, const std::string& text);

/// Builds one flat JSON object, member by member, in the order added.
class CJsonObject {
 public:
  CJsonObject& Add(const char* key, const std::string& value);
  CJsonObject& Add(const char* key, const char* value) { return Add(key, std::string(value)); }
  CJsonObject& Add(const char* key, int64_t value);
  CJsonObject& AddBool(const char* key, bool value);
  /// `object` as the value of `key`.
  CJsonObject& AddObject(const char* key, const CJsonObject& object);
  /// The object's text, without a line end.
  std::string Text() const { return m_strText + "}"; }

 private:
  void Key(const char* key);
  std::string m_strText = "{";
};
