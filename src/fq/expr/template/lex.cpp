/*
 * Turns template text into a flat token list with a small state machine. Run alternates between
 * Text, for literal text outside the delimiters, and InsideAction, for what stands between them,
 * until a kEOF or kError token sets done_. The bytes from start_ to pos_ form the pending token: a
 * state moves pos_, then Emit stores that range or Ignore drops it, and both bring start_ and the
 * line count up to pos_. Trim markers and comments are consumed on the way and leave no token of
 * their own.
 */
#include "fq/expr/template/lex.h"

#include <algorithm>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/utf8.h"

namespace fq::expr::tmpl::internal {
namespace {

constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr size_t kTrimMarkerLen = 2;  // a space and a minus

// The minus needs a space after it: "{{- 3}}" trims the text before it, while "{{-3}}" holds the
// number -3.
bool HasLeftTrimMarker(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && ascii::IsTemplateSpace(s[1]);
}
bool HasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && ascii::IsTemplateSpace(s[0]) && s[1] == '-';
}

// Counts trailing space, for the text that stands before a trimming left delimiter.
size_t RightTrimLength(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && ascii::IsTemplateSpace(s[n - 1])) --n;
  return s.size() - n;
}
size_t LeftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && ascii::IsTemplateSpace(s[n])) ++n;
  return n;
}

// Decoding errors are excluded, so an invalid byte ends a word instead of becoming part of it.
bool IsAlphaNumeric(uint32_t r) {
  return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ||
         (r >= 0x80 && r != utf8::kRuneError && utf8::IsPrint(r));
}

// kError stands for "not a keyword" here; Identifier tests for it and emits no error token because
// of it.
Tok Keyword(std::string_view word) {
  static constexpr std::pair<std::string_view, Tok> kKeywords[] = {
      {".", Tok::kDot},
      {"block", Tok::kBlock},
      {"break", Tok::kBreak},
      {"continue", Tok::kContinue},
      {"define", Tok::kDefine},
      {"else", Tok::kElse},
      {"end", Tok::kEnd},
      {"if", Tok::kIf},
      {"range", Tok::kRange},
      {"nil", Tok::kNil},
      {"template", Tok::kTemplate},
      {"with", Tok::kWith},
  };
  for (const auto& [k, t] : kKeywords) {
    if (k == word) return t;
  }
  return Tok::kError;
}

// Good for one Run, which moves out_ away and leaves done_ set. Both delimiters must be non-empty,
// which Lex ensures.
class Lexer {
 public:
  Lexer(std::string_view input, std::string_view left, std::string_view right)
      : in_(input), ld_(left), rd_(right) {}

  Lexed Run() {
    bool inside = false;
    while (!done_) {
      inside = inside ? InsideAction() : Text();
    }
    return std::move(out_);
  }

 private:
  // ---- plumbing --------------------------------------------------------------------------
  char Peek(size_t ahead = 0) const { return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0'; }
  bool AtEnd() const { return pos_ >= in_.size(); }
  std::string_view Rest() const { return in_.substr(std::min(pos_, in_.size())); }

  // Counts newlines just in the range being left behind, so each stretch of input is counted once.
  // Needs pos_ >= start_.
  void Advance() {
    start_line_ += static_cast<int>(std::count(in_.begin() + start_, in_.begin() + pos_, '\n'));
    start_ = pos_;
  }
  void Emit(Tok t) {
    // The line is read before Advance moves it, so a token that spans lines carries the number of
    // its first line.
    out_.tokens.push_back(Token{t, start_, start_line_, in_.substr(start_, pos_ - start_)});
    Advance();
    if (t == Tok::kEOF) done_ = true;
  }
  void Ignore() { Advance(); }

  template <class... Args>
  bool Fail(std::string_view format, const Args&... args) {
    // The text sits in a heap string of its own because the token views it: moving out_ moves the
    // pointer and leaves the characters where they are. A short string held directly in Lexed
    // would change address with the move.
    out_.error_text = std::make_unique<std::string>(Sprintf(format, args...));
    out_.tokens.push_back(Token{Tok::kError, start_, start_line_, *out_.error_text});
    done_ = true;
    // Lets a state write "return Fail(...)"; the value has no effect, as done_ ends the loop in
    // Run.
    return false;
  }

  // At the right delimiter, possibly preceded by a trim marker: (at, trim).
  std::pair<bool, bool> AtRightDelim() const {
    std::string_view rest = Rest();
    if (rest.starts_with(rd_)) return {true, false};
    if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(rd_)) {
      return {true, true};
    }
    return {false, false};
  }

  // ---- states: each returns true when the next state is "inside an action" ---------------
  bool Text() {
    // start_ equals pos_ on entry, since the states that lead here finish with Emit or Ignore.
    size_t x = in_.find(ld_, pos_);
    if (x == std::string_view::npos) {
      pos_ = in_.size();
      if (pos_ > start_) Emit(Tok::kText);
      Emit(Tok::kEOF);
      return false;
    }
    if (x > pos_) {
      size_t trim = 0;
      // For "a  {{- b", x is 3 and trim is 2, so the text token is "a". Text made of space alone
      // is trimmed to nothing and gets no token.
      if (HasLeftTrimMarker(in_.substr(x + ld_.size()))) {
        trim = RightTrimLength(in_.substr(start_, x - start_));
      }
      pos_ = x - trim;
      if (pos_ > start_) Emit(Tok::kText);
      // Steps over the trimmed space as well; Ignore still counts its newlines.
      pos_ = x;
      Ignore();
    }
    return LeftDelim();
  }

  bool LeftDelim() {
    pos_ += ld_.size();
    bool trim = HasLeftTrimMarker(Rest());
    size_t after_marker = trim ? kTrimMarkerLen : 0;
    if (in_.substr(pos_ + after_marker).starts_with(kLeftComment)) {
      pos_ += after_marker;
      Ignore();
      return Comment();
    }
    size_t delim_start = start_;
    int delim_line = start_line_;
    out_.tokens.push_back(
        Token{Tok::kLeftDelim, delim_start, delim_line, in_.substr(delim_start, ld_.size())});
    pos_ += after_marker;
    Ignore();
    paren_depth_ = 0;
    return true;
  }

  bool Comment() {
    pos_ += kLeftComment.size();
    size_t x = in_.find(kRightComment, pos_);
    if (x == std::string_view::npos) return Fail("unclosed comment");
    pos_ = x + kRightComment.size();
    auto [delim, trim] = AtRightDelim();
    if (!delim) return Fail("comment ends before closing delimiter");
    if (trim) pos_ += kTrimMarkerLen;
    pos_ += rd_.size();
    if (trim) pos_ += LeftTrimLength(Rest());
    Ignore();
    return false;
  }

  // Expects InsideAction to have found the delimiter. The marker is dropped first so that the
  // token's text is the bare delimiter.
  bool RightDelim() {
    bool trim = HasRightTrimMarker(Rest());
    if (trim) {
      pos_ += kTrimMarkerLen;
      Ignore();
    }
    pos_ += rd_.size();
    Emit(Tok::kRightDelim);
    if (trim) {
      pos_ += LeftTrimLength(Rest());
      Ignore();
    }
    return false;
  }

  bool InsideAction() {
    // Tested before anything else: a trim marker starts with a space, which Space would otherwise
    // take, and a custom delimiter may start with a character handled below, such as ')'.
    auto [delim, trim] = AtRightDelim();
    (void)trim;
    if (delim) {
      if (paren_depth_ == 0) return RightDelim();
      return Fail("unclosed left paren");
    }
    if (AtEnd()) return Fail("unclosed action");
    char c = in_[pos_];
    if (ascii::IsTemplateSpace(c)) return Space();
    switch (c) {
      case '=':
        ++pos_;
        Emit(Tok::kAssign);
        return true;
      case ':':
        ++pos_;
        // Peek yields '\0' past the end, so a ':' that ends the input fails here too.
        if (Peek() != '=') return Fail("expected :=");
        ++pos_;
        Emit(Tok::kDeclare);
        return true;
      case '|':
        ++pos_;
        Emit(Tok::kPipe);
        return true;
      case '"':
        return Quote();
      case '`':
        return RawQuote();
      case '$':
        ++pos_;
        return FieldOrVariable(Tok::kVariable);
      case '\'':
        return CharConstant();
      case '(':
        ++pos_;
        ++paren_depth_;
        Emit(Tok::kLeftParen);
        return true;
      case ')':
        ++pos_;
        if (--paren_depth_ < 0) return Fail("unexpected right paren");
        Emit(Tok::kRightParen);
        return true;
      default:
        break;
    }
    if (c == '.') {
      // ".5" is a number, ".name" a field and a lone "." the dot.
      char n = Peek(1);
      if (n < '0' || n > '9') {
        ++pos_;
        return FieldOrVariable(Tok::kField);
      }
      return Number();
    }
    if (c == '+' || c == '-' || (c >= '0' && c <= '9')) return Number();
    auto [r, width] = utf8::DecodeRune(Rest());
    if (IsAlphaNumeric(r)) return Identifier();
    if (r < 0x80 && r > ' ' && r < 0x7f) {
      ++pos_;
      Emit(Tok::kChar);
      return true;
    }
    return Fail("unrecognized character in action: %#U", static_cast<int32_t>(r));
  }

  bool Space() {
    size_t n = 0;
    while (ascii::IsTemplateSpace(Peek())) {
      ++pos_;
      ++n;
    }
    // A space followed by "-}}" belongs to the trim marker of the closing delimiter.
    std::string_view from_last = in_.substr(pos_ - 1);
    // In "x  -}}" both spaces are read, then the last is given back: one space is emitted, and the
    // next InsideAction sees " -}}" as a trimming delimiter.
    if (HasRightTrimMarker(from_last) && from_last.substr(kTrimMarkerLen).starts_with(rd_)) {
      --pos_;
      if (n == 1) return true;
    }
    Emit(Tok::kSpace);
    return true;
  }

  bool AtTerminator() const {
    char c = Peek();
    if (AtEnd() || ascii::IsTemplateSpace(c)) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        // A trimming delimiter needs no test of its own, since it begins with a space.
        return Rest().starts_with(rd_);
    }
  }

  void AbsorbAlphaNumeric() {
    while (!AtEnd()) {
      auto [r, width] = utf8::DecodeRune(Rest());
      if (!IsAlphaNumeric(r)) break;
      pos_ += width;
    }
  }

  // Called when AtTerminator is false, hence not at the end of input, so there is a rune to
  // decode.
  bool BadCharacter() {
    auto [r, width] = utf8::DecodeRune(Rest());
    pos_ += width;
    return Fail("bad character %#U", static_cast<int32_t>(r));
  }

  bool Identifier() {
    AbsorbAlphaNumeric();
    if (!AtTerminator()) return BadCharacter();
    std::string_view word = in_.substr(start_, pos_ - start_);
    if (Tok k = Keyword(word); k != Tok::kError) {
      Emit(k);
    } else if (word == "true" || word == "false") {
      Emit(Tok::kBool);
    } else {
      Emit(Tok::kIdentifier);
    }
    return true;
  }

  // After the '.' or '$'.
  bool FieldOrVariable(Tok t) {
    // "$" alone stays a variable, while "." alone becomes kDot. A '.' also ends a name, so
    // "$x.a.b" gives "$x", ".a" and ".b".
    if (AtTerminator()) {
      Emit(t == Tok::kVariable ? Tok::kVariable : Tok::kDot);
      return true;
    }
    AbsorbAlphaNumeric();
    if (!AtTerminator()) return BadCharacter();
    Emit(t);
    return true;
  }

  bool Accept(std::string_view valid) {
    if (!AtEnd() && valid.find(in_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (Accept(valid)) {
    }
  }

  // Finds the extent of a number by its shape and leaves its value to the token's reader.
  bool Number() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (Accept("oO")) {
        digits = "01234567_";
      } else if (Accept("bB")) {
        digits = "01_";
      }
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // The size tells which digit set is active: 11 is decimal (ten digits and '_'), 23 is
    // hexadecimal. In "0x1e4" the 'e' was already taken as a digit; a hexadecimal exponent uses
    // 'p', as in "0x1p-2".
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (!AtEnd()) {
      auto [r, width] = utf8::DecodeRune(Rest());
      // A letter or digit right after the number is an error, and the message includes it: "3x" is
      // reported whole.
      if (IsAlphaNumeric(r)) {
        pos_ += width;
        return Fail("bad number syntax: %q", in_.substr(start_, pos_ - start_));
      }
    }
    Emit(Tok::kNumber);
    return true;
  }

  bool Quote() {
    ++pos_;
    for (;;) {
      if (AtEnd() || Peek() == '\n') return Fail("unterminated quoted string");
      char c = in_[pos_++];
      // The byte after a backslash is skipped unread, so \" does not end the string. Escapes are
      // not decoded; the token keeps them and its quotes.
      if (c == '\\') {
        if (AtEnd() || Peek() == '\n') return Fail("unterminated quoted string");
        ++pos_;
      } else if (c == '"') {
        break;
      }
    }
    Emit(Tok::kString);
    return true;
  }

  // Backslashes mean nothing here and newlines are allowed; Advance counts them.
  bool RawQuote() {
    size_t x = in_.find('`', pos_ + 1);
    if (x == std::string_view::npos) return Fail("unterminated raw quoted string");
    pos_ = x + 1;
    Emit(Tok::kRawString);
    return true;
  }

  // Scans like Quote and does not count characters: 'ab' is one token too.
  bool CharConstant() {
    ++pos_;
    for (;;) {
      if (AtEnd() || Peek() == '\n') return Fail("unterminated character constant");
      char c = in_[pos_++];
      if (c == '\\') {
        if (AtEnd() || Peek() == '\n') return Fail("unterminated character constant");
        ++pos_;
      } else if (c == '\'') {
        break;
      }
    }
    Emit(Tok::kCharConstant);
    return true;
  }

  std::string_view in_, ld_, rd_;
  size_t pos_ = 0;
  size_t start_ = 0;
  int start_line_ = 1;
  // Open parentheses in the current action; LeftDelim resets it, and RightDelim is reached just at
  // zero.
  int paren_depth_ = 0;
  bool done_ = false;
  Lexed out_;
};

}  // namespace

std::string TokenString(const Token& t) {
  if (t.type == Tok::kEOF) return "EOF";
  if (t.type == Tok::kError) return std::string(t.val);
  // Relies on the enum order, with the keywords after kKeyword; kEOF and kError are handled above.
  if (t.type > Tok::kKeyword) return Sprintf("<%s>", t.val);
  if (t.val.size() > 10) return Sprintf("%.10q...", t.val);
  return Sprintf("%q", t.val);
}

Lexed Lex(std::string_view input, std::string_view left_delim, std::string_view right_delim) {
  // An empty delimiter would match at every position, so the defaults must be in place before the
  // Lexer is built.
  if (left_delim.empty()) left_delim = "{{";
  if (right_delim.empty()) right_delim = "}}";
  return Lexer(input, left_delim, right_delim).Run();
}

}  // namespace fq::expr::tmpl::internal
