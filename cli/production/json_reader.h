#pragma once
// Reading back the flat JSON objects that `loader --json` prints, one per
// line: what a production run learns from the loader it starts per board.
#include <cstdint>
#include <map>
#include <string>

/// One member's value: a string, a number, true/false, null or an object.
struct CJsonValue {
  enum class Kind { STRING, NUMBER, BOOLEAN, NUL, OBJECT } kind = Kind::NUL;
  std::string strText;  ///< STRING: the text, escapes resolved, in UTF-8; OBJECT: its JSON text
  double dNumber = 0;   ///< NUMBER
  bool bValue = false;  ///< BOOLEAN
};

/// The members of one JSON object by key; nested objects stay whole (no arrays).
using CJsonMembers = std::map<std::string, CJsonValue>;

/// Parses `line` as one object; false, leaving `*members` in an
/// unspecified state, for anything else.
bool ParseJsonObject(const std::string& line, CJsonMembers* members);

/// The string, number (as an integer) or boolean member `key`, or
/// `fallback` when it is missing or of another kind.
std::string JsonText(const CJsonMembers& members, const char* key, const std::string& fallback = {});
int64_t JsonInteger(const CJsonMembers& members, const char* key, int64_t fallback = 0);
bool JsonBool(const CJsonMembers& members, const char* key, bool fallback = false);
