/*
 * Parses one line of text as a JSON object into a map from key to typed value, and looks members
 * up by key with a fallback. A cursor walks the line from left to right, and the object parser
 * asks it for one kind of token after another until one fits. Nested objects are parsed in full
 * but handed on as text, which a caller can parse again in the same way. Lookups never change the
 * map.
 */
#include "cli/production/json_reader.h"

#include <cmath>
#include <cstdlib>

namespace {

// A read position in a line. Take and TakeWord pass only blanks when they fail, as do String
// without an opening quote and Number, so the parser can try the next kind of value at the same
// place.
class CJsonCursor {
 public:
  explicit CJsonCursor(const std::string& text) : m_text(text) {}

  // A newline is not a blank here, because an object fills a single line; a carriage return left
  // at the end of a line is passed over.
  void SkipBlanks() {
    while (m_nAt < m_text.size() && (m_text[m_nAt] == ' ' || m_text[m_nAt] == '\t' || m_text[m_nAt] == '\r')) ++m_nAt;
  }
  bool Take(char c) {
    SkipBlanks();
    if (m_nAt >= m_text.size() || m_text[m_nAt] != c) return false;
    ++m_nAt;
    return true;
  }
  size_t Position() {
    SkipBlanks();
    return m_nAt;
  }
  bool AtEnd() {
    SkipBlanks();
    return m_nAt >= m_text.size();
  }
  bool TakeWord(const char* word) {
    SkipBlanks();
    const std::string w(word);
    if (m_text.compare(m_nAt, w.size(), w) != 0) return false;
    m_nAt += w.size();
    return true;
  }

  bool String(std::string* out) {
    if (!Take('"')) return false;
    out->clear();
    while (m_nAt < m_text.size()) {
      const char c = m_text[m_nAt++];
      if (c == '"') return true;
      // Bare control characters are refused. The cast matters where char is signed: the bytes of
      // UTF-8 text from 0x80 up would be negative there and fail this test too.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (m_nAt >= m_text.size()) return false;
      const char e = m_text[m_nAt++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t code = 0;
          if (!Hex4(&code)) return false;
          // A surrogate pair makes one character above U+FFFF; a lone half
          // becomes U+FFFD, as the writer does with bytes that are not UTF-8.
          if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            const size_t mark = m_nAt;
            if (m_text.compare(m_nAt, 2, "\\u") == 0 && (m_nAt += 2, Hex4(&low)) && low >= 0xDC00 && low <= 0xDFFF) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              m_nAt = mark;
              code = 0xFFFD;
            }
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            code = 0xFFFD;
          }
          AppendUtf8(code, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool Number(double* out) {
    SkipBlanks();
    const char* begin = m_text.c_str() + m_nAt;
    char* end = nullptr;
    *out = std::strtod(begin, &end);
    // No characters used means no number. A value too large for a double, such as 1e999, comes
    // back infinite and is refused as well.
    if (end == begin || !std::isfinite(*out)) return false;
    m_nAt += static_cast<size_t>(end - begin);
    return true;
  }

 private:
  bool Hex4(uint32_t* code) {
    if (m_nAt + 4 > m_text.size()) return false;
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = m_text[m_nAt++];
      const int digit = (c >= '0' && c <= '9')   ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
      if (digit < 0) return false;
      *code = *code * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }
  // Picks the shortest form for the code. U+1F600 takes four bytes: F0 9F 98 80.
  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | code >> 6));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | code >> 12));
      out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | code >> 18));
      out->push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // Held by reference, so the line must outlive the cursor.
  const std::string& m_text;
  size_t m_nAt = 0;
};

}  // namespace

namespace {

/// One object at the cursor; a nested object is kept as its own text, so
/// that a reader of the top level sees every key it knows and loses none.
bool ParseObject(CJsonCursor& cursor, const std::string& line, CJsonMembers* members, int depth) {
  // The top level is depth 0, so nine levels are accepted; the limit bounds the recursion whatever
  // the line holds.
  if (depth > 8 || !cursor.Take('{')) return false;
  if (cursor.Take('}')) return true;
  // A comma must be followed by another key, so {"a":1,} is refused. When a key comes twice, the
  // later value replaces the earlier one.
  do {
    std::string key;
    if (!cursor.String(&key) || !cursor.Take(':')) return false;
    CJsonValue value;
    cursor.SkipBlanks();
    if (cursor.TakeWord("true")) {
      value.kind = CJsonValue::Kind::BOOLEAN;
      value.bValue = true;
    } else if (cursor.TakeWord("false")) {
      value.kind = CJsonValue::Kind::BOOLEAN;
    } else if (cursor.TakeWord("null")) {
      value.kind = CJsonValue::Kind::NUL;
    } else if (cursor.String(&value.strText)) {
      value.kind = CJsonValue::Kind::STRING;
    } else if (cursor.Number(&value.dNumber)) {
      value.kind = CJsonValue::Kind::NUMBER;
    } else {
      // Only an object is left to try, so an array is refused here. The inner members are dropped:
      // parsing them checks the object and finds where its text ends.
      const size_t from = cursor.Position();
      CJsonMembers inner;
      if (!ParseObject(cursor, line, &inner, depth + 1)) return false;
      value.kind = CJsonValue::Kind::OBJECT;
      value.strText = line.substr(from, cursor.Position() - from);
    }
    (*members)[key] = value;
  } while (cursor.Take(','));
  return cursor.Take('}');
}

}  // namespace

bool ParseJsonObject(const std::string& line, CJsonMembers* members) {
  members->clear();
  CJsonCursor cursor(line);
  // Anything but blanks after the closing brace makes the line fail.
  return ParseObject(cursor, line, members, 0) && cursor.AtEnd();
}

std::string JsonText(const CJsonMembers& members, const char* key, const std::string& fallback) {
  const auto it = members.find(key);
  return it != members.end() && it->second.kind == CJsonValue::Kind::STRING ? it->second.strText : fallback;
}

// The fraction is cut off towards zero: 2.9 gives 2.
int64_t JsonInteger(const CJsonMembers& members, const char* key, int64_t fallback) {
  const auto it = members.find(key);
  return it != members.end() && it->second.kind == CJsonValue::Kind::NUMBER ? static_cast<int64_t>(it->second.dNumber)
                                                                            : fallback;
}

bool JsonBool(const CJsonMembers& members, const char* key, bool fallback) {
  const auto it = members.find(key);
  return it != members.end() && it->second.kind == CJsonValue::Kind::BOOLEAN ? it->second.bValue : fallback;
}
