/*
 * Parses JSON text into a JsonValue tree by recursive descent over one string_view and one shared
 * read position. Document reads a single value and then demands that only blanks remain. Value
 * looks at the first character and hands off to Object, Array, String or Number, each moving the
 * position on and passing the nesting depth down. Every step returns false on failure, and only
 * the first failure's message, with its line, is kept; ParseJson copies that message out when no
 * value results.
 */
#include "tools/sim/json_reader.h"

#include <charconv>

namespace {

// Greatest depth Value accepts: the top value has depth 0 and each object or array adds one, so a
// value at depth 65 fails.
constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<JsonValue> Document() {
    JsonValue value;
    if (!Value(&value, 0)) return std::nullopt;
    SkipBlanks();
    // Blanks after the value are allowed, anything else is not: "1 2" fails here.
    if (pos_ != text_.size()) return Fail("text after the end of the document");
    return value;
  }

  std::string Error() const { return error_; }

 private:
  std::nullopt_t Fail(const std::string& what) {
    if (error_.empty()) {
      int line = 1;
      for (size_t i = 0; i < pos_ && i < text_.size(); ++i) line += text_[i] == '\n' ? 1 : 0;
      error_ = "line " + std::to_string(line) + ": " + what;
    }
    return std::nullopt;
  }
  // Fail as a bool, so that a step can end with "return ... || Failed(...)".
  bool Failed(const std::string& what) { return Fail(what), false; }

  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Skips blanks first, so punctuation may stand anywhere between tokens; the position moves only
  // when c is found.
  bool Take(char c) {
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // No blank skipping and no look at what follows: "trueX" takes "true" and leaves "X" for a later
  // step to refuse.
  bool Word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Value(JsonValue* out, int depth) {
    if (depth > kMaxDepth) return Failed("nested too deeply");
    SkipBlanks();
    if (pos_ >= text_.size()) return Failed("a value is missing");
    const char c = text_[pos_];
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') {
      out->kind = JsonValue::Kind::kString;
      return String(&out->text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
    if (Word("true") || Word("false")) {
      out->kind = JsonValue::Kind::kBool;
      // Once either word matched, its first character tells true from false.
      out->boolean = c == 't';
      return true;
    }
    // out keeps its default kind, kNull, so nothing is set.
    if (Word("null")) return true;
    return Failed("unexpected character");
  }

  bool Object(JsonValue* out, int depth) {
    ++pos_;
    out->kind = JsonValue::Kind::kObject;
    if (Take('}')) return true;
    do {
      JsonMember member;
      SkipBlanks();
      // Names must be strings; duplicate names are all kept in order, and Find returns the first.
      if (pos_ >= text_.size() || text_[pos_] != '"') return Failed("a member name is missing");
      if (!String(&member.name)) return false;
      if (!Take(':')) return Failed("':' is missing");
      if (!Value(&member.value, depth + 1)) return false;
      out->object.push_back(std::move(member));
    } while (Take(','));
    // The loop ends when no comma follows a member, so a trailing comma before '}' reaches the
    // name check and fails there.
    return Take('}') || Failed("'}' or ',' is missing");
  }

  bool Array(JsonValue* out, int depth) {
    ++pos_;
    out->kind = JsonValue::Kind::kArray;
    if (Take(']')) return true;
    do {
      // The element is built in place in the array; on failure the partial array is left, but the
      // whole parse fails with it.
      out->array.emplace_back();
      if (!Value(&out->array.back(), depth + 1)) return false;
    } while (Take(','));
    return Take(']') || Failed("']' or ',' is missing");
  }

  bool Number(JsonValue* out) {
    const size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    const size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    // Refuses a lone "-" and leading zeros: "0" and "-0" pass, "01" and "-012" fail.
    if (pos_ == digits || (text_[digits] == '0' && pos_ - digits > 1)) return Failed("bad number");
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return Failed("only whole numbers are allowed");
    }
    out->kind = JsonValue::Kind::kNumber;
    // Converts from start, so the sign is included; a value beyond the range of long long gives
    // "number out of range".
    const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, out->number);
    return ec == std::errc{} || Failed("number out of range");
  }

  bool Hex4(unsigned* out) {
    // Exactly four hex digits: from_chars may stop early, so the end must land four characters on;
    // "12G4" fails.
    if (pos_ + 4 > text_.size()) return false;
    const auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, *out, 16);
    if (ec != std::errc{} || end != text_.data() + pos_ + 4) return false;
    pos_ += 4;
    return true;
  }

  // One to four UTF-8 bytes by size of the code point; 0xE9 becomes 0xC3 0xA9 (0xC0 | 3, 0x80 |
  // 0x29).
  static void PutUtf8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // After "\u": one code point, a surrogate pair taken together.
  bool Unicode(std::string* out) {
    unsigned cp = 0;
    if (!Hex4(&cp)) return Failed("bad \\u escape");
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Failed("lone low surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low = 0;
      if (!Word("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return Failed("lone high surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    PutUtf8(cp, out);
    return true;
  }

  bool String(std::string* out) {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      // Raw bytes below 0x20 must be escaped; bytes 0x80 and above are copied as they are.
      if (static_cast<unsigned char>(c) < 0x20) return Failed("control character in a string");
      if (c != '\\') {
        *out += c;
        continue;
      }
      // A backslash as the last byte breaks out to "unterminated string".
      if (pos_ >= text_.size()) break;
      const char e = text_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': *out += e; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u':
          if (!Unicode(out)) return false;
          break;
        default:
          return Failed("bad escape");
      }
    }
    return Failed("unterminated string");
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Linear search in file order; names compare exactly, case included. A value that is no object has
// no members and gives null.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const auto& [name, value] : object) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::optional<JsonValue> ParseJson(std::string_view text, std::string* error) {
  Parser parser(text);
  std::optional<JsonValue> value = parser.Document();
  // *error is written only on failure.
  if (!value) *error = parser.Error();
  return value;
}
