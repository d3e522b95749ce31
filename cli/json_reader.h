#pragma once
// Reading back the flat JSON objects that `loader --json` prints, one per
// line: what a production run learns from the loader it starts per board.
#include <cstdint>
#include <map>
#include <string>

/// One member's value: a string, a number, true/false or null.
struct CJsonValue {
  enum class Kind { STRING, NUMBER, BOOLEAN, NUL } kind = Kind::NUL;
  std::string strText;  ///< STRING: the text, escapes resolved, in UTF-8
  double dNumber = 0;   ///< NUMBER
  bool bValue = false;  ///< BOOLEAN
};

/// The members of one flat JSON object (no nested objects or arrays), by key.
using CJsonMembers = std::map<std::string, CJsonValue>;

/// Parses `line` as one flat object; false, leaving `*members` in an
/// unspecified state, for anything else.
bool ParseFlatJsonObject(const std::string& line, CJsonMembers* members);

/// The string, number (as an integer) or boolean member `key`, or
/// `fallback` when it is missing or of another kind.
std::string JsonText(const CJsonMembers& members, const char* key, const std::string& fallback = {});
int64_t JsonInteger(const CJsonMembers& members, const char* key, int64_t fallback = 0);
bool JsonBool(const CJsonMembers& members, const char* key, bool fallback = false);
