/*
 * Turns expression text into an Expr tree by recursive descent with one token of lookahead. Parse
 * checks the length, and Run loads the first token; parse methods then start with tok_ on the
 * first token of their construct and leave it on the one after. Precedence is the call order from
 * ParseExpr down to ParsePrimary, and operators become call nodes with names such as _+_. A
 * failure is recorded by SetError and travels up as null or false until Run formats it with
 * FormatIssue. depth_ bounds the recursion while parsing, and Seal bounds the height of the
 * finished tree.
 */
#include "fq/expr/cel/parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/utf8.h"

namespace fq::expr::cel {
namespace {

enum class Tok : uint8_t {
  kEof,
  kIdent,
  kQuotedIdent,  // a field name between back-quotes; value holds the name
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kTrue,
  kFalse,
  kNull,
  kIn,
  kPunct,  // text holds the operator
};

// text is a view and owns nothing, so the source must stay alive while parsing. value is filled
// for string, bytes and back-quoted tokens.
struct Token {
  Tok kind = Tok::kEof;
  size_t offset = 0;
  std::string_view text;  // source text of the token
  std::string value;      // decoded string / bytes literal
};

using ascii::IsDigit;
using ascii::IsIdentStart;
// Expects a hexadecimal digit, which the caller has already tested: both 'f' and 'F' give 15.
int HexVal(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// These words are lexed as ordinary identifiers and refused by ParseIdent. ParseMemberSuffix does
// not ask, so x.package is a valid selection while package alone is not.
bool IsReserved(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "as",  "break", "const",   "continue",  "else",   "for", "function", "if",   "import",
      "let", "loop",  "package", "namespace", "return", "var", "void",     "while"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

struct ParseError {
  size_t offset;
  std::string message;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : src_(text) {}

  // After the expression only the end of input may follow, so "a b" is refused instead of being
  // read as a.
  Result<std::unique_ptr<Expr>> Run() {
    if (!Advance()) return Fail();
    auto e = ParseExpr();
    if (!e) return Fail();
    if (tok_.kind != Tok::kEof) {
      SetError(tok_.offset, Sprintf("Syntax error: extraneous input %s", Describe(tok_)));
      return Fail();
    }
    return e;
  }

 private:
  // Reads err_ without a test, so a path that returns null or false must have called SetError
  // first.
  Error Fail() { return Error(FormatIssue(src_, err_->offset, err_->message)); }

  // Keeps the first error, as a later one would hide the cause. The nullptr result lets a method
  // that returns a node report and fail in one statement.
  std::nullptr_t SetError(size_t offset, std::string message) {
    if (!err_) err_ = ParseError{offset, std::move(message)};
    return nullptr;
  }

  static std::string Describe(const Token& t) {
    if (t.kind == Tok::kEof) return "<EOF>";
    return Sprintf("'%s'", t.text);
  }

  // ---- lexer ----

  void SkipSpace() {
    // A // comment counts as space up to its newline, and the newline is then skipped by the next
    // round.
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (ascii::IsSpace(c)) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // Replaces tok_ with the next token; false means a lexical error has been recorded. The order of
  // the attempts matters: quoted literals come before identifiers because r"x" begins with a
  // letter, and two-character operators before single ones, or <= would be cut after <.
  bool Advance() {
    SkipSpace();
    tok_ = Token{};
    tok_.offset = pos_;
    if (pos_ >= src_.size()) {
      tok_.kind = Tok::kEof;
      return true;
    }
    char c = src_[pos_];
    size_t start = pos_;
    // String and bytes literals with their prefixes.
    {
      // Looks ahead over at most one r and one b, in either order and case, without moving pos_.
      // If no quote follows, nothing has been consumed: br"x" is a raw bytes literal, while bread
      // is lexed as an identifier.
      size_t p = pos_;
      bool raw = false, bytes = false;
      for (int i = 0; i < 2 && p < src_.size(); ++i) {
        char q = src_[p];
        if ((q == 'r' || q == 'R') && !raw) {
          raw = true;
          ++p;
        } else if ((q == 'b' || q == 'B') && !bytes) {
          bytes = true;
          ++p;
        } else {
          break;
        }
      }
      if (p < src_.size() && (src_[p] == '"' || src_[p] == '\'')) {
        pos_ = p;
        if (!LexString(raw, bytes)) return false;
        tok_.kind = bytes ? Tok::kBytes : Tok::kString;
        tok_.text = src_.substr(start, pos_ - start);
        return true;
      }
    }
    if (IsIdentStart(c)) {
      while (pos_ < src_.size() && (IsIdentStart(src_[pos_]) || IsDigit(src_[pos_]))) ++pos_;
      tok_.text = src_.substr(start, pos_ - start);
      if (tok_.text == "true")
        tok_.kind = Tok::kTrue;
      else if (tok_.text == "false")
        tok_.kind = Tok::kFalse;
      else if (tok_.text == "null")
        tok_.kind = Tok::kNull;
      else if (tok_.text == "in")
        tok_.kind = Tok::kIn;
      else
        tok_.kind = Tok::kIdent;
      return true;
    }
    // A dot starts a number only if a digit follows, so .5 is a double while .a is a dot and a
    // name.
    if (IsDigit(c) || (c == '.' && pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1]))) {
      return LexNumber();
    }
    if (c == '`') return LexQuotedIdent();
    static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
    for (auto op : kTwo) {
      if (src_.substr(pos_, 2) == op) {
        pos_ += 2;
        tok_.kind = Tok::kPunct;
        tok_.text = op;
        return true;
      }
    }
    static constexpr std::string_view kOne = "+-*/%!<>?:.,[](){}";
    if (kOne.find(c) != std::string_view::npos) {
      ++pos_;
      tok_.kind = Tok::kPunct;
      tok_.text = src_.substr(start, 1);
      return true;
    }
    // Decodes a whole UTF-8 character, so the message does not show just its first byte.
    auto [rune, width] = utf8::DecodeRune(src_.substr(pos_));
    std::string shown;
    utf8::AppendRune(shown, rune);
    SetError(pos_, Sprintf("Syntax error: token recognition error at: '%s'", shown));
    (void)width;
    return false;
  }

  // A field name between back-quotes: letters, digits, "_", ".", "-", "/" and spaces, so map
  // keys such as content-type or /api/v1 can be selected.
  bool LexQuotedIdent() {
    const size_t start = pos_;
    size_t p = pos_ + 1;
    auto allowed = [](char ch) {
      return IsIdentStart(ch) || IsDigit(ch) || ch == '.' || ch == '-' || ch == '/' || ch == ' ';
    };
    while (p < src_.size() && allowed(src_[p])) ++p;
    // Refuses an empty name, a missing closing quote and a character outside the set. The message
    // shows the text up to and including the offending character, and min keeps that slice inside
    // the source.
    if (p == start + 1 || p >= src_.size() || src_[p] != '`') {
      std::string_view seen = src_.substr(start, std::min(p + 1, src_.size()) - start);
      SetError(start, Sprintf("Syntax error: token recognition error at: '%s'", seen));
      return false;
    }
    tok_.kind = Tok::kQuotedIdent;
    // Leaves out both quotes: for a-b in back-quotes at start 0, p is 4 and the slice takes 4 - 0
    // - 1 = 3 characters.
    tok_.value = std::string(src_.substr(start + 1, p - start - 1));
    pos_ = p + 1;
    tok_.text = src_.substr(start, pos_ - start);
    return true;
  }

  // Finds only the extent and kind of the number; ParseNumber converts it. A sign is not part of
  // the token.
  bool LexNumber() {
    size_t start = pos_;
    bool is_double = false;
    if (src_.substr(pos_, 2) == "0x" || src_.substr(pos_, 2) == "0X") {
      pos_ += 2;
      size_t digits = pos_;
      while (pos_ < src_.size() && ascii::IsHexDigit(src_[pos_])) ++pos_;
      if (pos_ == digits) {
        SetError(start, "Syntax error: invalid hexadecimal literal");
        return false;
      }
    } else {
      while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
      // The dot belongs to the number only if a digit follows, so in 1.size() it is left for the
      // member call.
      if (pos_ + 1 < src_.size() && src_[pos_] == '.' && IsDigit(src_[pos_ + 1])) {
        is_double = true;
        ++pos_;
        while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
      }
      if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
        // p looks past the e and an optional sign, and pos_ moves only once a digit is found. So
        // 1e5 is a double, while in 1e+ the e is left over and refused by the check below.
        size_t p = pos_ + 1;
        if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
        if (p < src_.size() && IsDigit(src_[p])) {
          is_double = true;
          pos_ = p;
          while (pos_ < src_.size() && IsDigit(src_[pos_])) ++pos_;
        }
      }
    }
    // The u suffix is taken after decimal and hexadecimal integers. After a double the letter
    // stays where it is, and 1.5u fails the next check.
    if (!is_double && pos_ < src_.size() && (src_[pos_] == 'u' || src_[pos_] == 'U')) {
      ++pos_;
      tok_.kind = Tok::kUint;
    } else {
      tok_.kind = is_double ? Tok::kDouble : Tok::kInt;
    }
    // A letter or digit directly after a number is an error, not the start of another token: 12ab
    // is refused as a whole.
    if (pos_ < src_.size() && (IsIdentStart(src_[pos_]) || IsDigit(src_[pos_]))) {
      SetError(start, Sprintf("Syntax error: invalid number literal '%s'",
                              src_.substr(start, pos_ + 1 - start)));
      return false;
    }
    tok_.text = src_.substr(start, pos_ - start);
    return true;
  }

  // Starts with pos_ on the opening quote, after the prefix, and ends past the closing one, with
  // the decoded text in tok_.value. Line breaks are allowed only in the triple-quoted form.
  bool LexString(bool raw, bool bytes) {
    size_t start = pos_;
    char q = src_[pos_];
    // An empty literal such as "" is not taken for a triple quote, because the three-character
    // slice is then shorter or ends in something else.
    bool triple = src_.substr(pos_, 3) == std::string(3, q);
    pos_ += triple ? 3 : 1;
    std::string& out = tok_.value;
    auto unterminated = [&] {
      SetError(start, "Syntax error: unterminated string literal");
      return false;
    };
    while (true) {
      if (pos_ >= src_.size()) return unterminated();
      char c = src_[pos_];
      if (triple) {
        if (src_.substr(pos_, 3) == std::string(3, q)) {
          pos_ += 3;
          return true;
        }
      } else if (c == q) {
        ++pos_;
        return true;
      } else if (c == '\n' || c == '\r') {
        return unterminated();
      }
      // In a raw literal the backslash is an ordinary character and does not protect a quote after
      // it, so r"\" is complete and holds one backslash.
      if (c != '\\' || raw) {
        out += c;
        ++pos_;
        continue;
      }
      // Escape sequence.
      size_t esc = pos_;
      if (pos_ + 1 >= src_.size()) return unterminated();
      char e = src_[pos_ + 1];
      pos_ += 2;
      auto bad = [&] {
        SetError(esc, Sprintf("Syntax error: invalid escape sequence '\\%c'", e));
        return false;
      };
      switch (e) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case '\\':
          out += '\\';
          break;
        case '?':
          out += '?';
          break;
        case '"':
          out += '"';
          break;
        case '\'':
          out += '\'';
          break;
        case '`':
          out += '`';
          break;
        case 'x':
        case 'X':
        case 'u':
        case 'U': {
          int n = (e == 'x' || e == 'X') ? 2 : (e == 'u' ? 4 : 8);
          if (bytes && (e == 'u' || e == 'U')) return bad();
          uint32_t v = 0;
          for (int i = 0; i < n; ++i) {
            if (pos_ >= src_.size() || !ascii::IsHexDigit(src_[pos_])) return bad();
            v = v * 16 + HexVal(src_[pos_++]);
          }
          // In a bytes literal \xff is the single byte 255. In a string it is the code point
          // U+00FF, which UTF-8 writes as two bytes.
          if (bytes && n == 2) {
            out += static_cast<char>(v);
          } else {
            // Refuses values above the last Unicode code point and the surrogates, neither of
            // which valid UTF-8 can contain.
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return bad();
            utf8::AppendRune(out, v);
          }
          break;
        }
        default:
          // Octal escapes have exactly three digits, and a first digit of at most 3 keeps the
          // value within 255. \101 is 1 * 64 + 0 * 8 + 1 = 65, the letter A.
          if (e >= '0' && e <= '3') {
            uint32_t v = e - '0';
            for (int i = 0; i < 2; ++i) {
              if (pos_ >= src_.size() || src_[pos_] < '0' || src_[pos_] > '7') return bad();
              v = v * 8 + (src_[pos_++] - '0');
            }
            if (bytes)
              out += static_cast<char>(v);
            else
              utf8::AppendRune(out, v);
            break;
          }
          return bad();
      }
    }
  }

  // ---- parser ----

  bool IsPunct(std::string_view p) const { return tok_.kind == Tok::kPunct && tok_.text == p; }

  // Consumes p if it is the current token. False can also mean that p was there but the token
  // after it could not be lexed.
  bool Expect(std::string_view p) {
    if (!IsPunct(p)) {
      SetError(tok_.offset,
               Sprintf("Syntax error: mismatched input %s expecting '%s'", Describe(tok_), p));
      return false;
    }
    return Advance();
  }

  std::unique_ptr<Expr> Node(Expr::Op op, size_t offset) {
    auto e = std::make_unique<Expr>();
    e->op = op;
    e->offset = static_cast<int32_t>(offset);
    return e;
  }

  // Fixes the subtree height and refuses trees too deep to walk recursively.
  std::unique_ptr<Expr> Seal(std::unique_ptr<Expr> e) {
    // The height is one more than that of the tallest child, so children must be attached and
    // sealed first. A chain such as a + b + c grows taller in a loop without raising depth_, so
    // the recursion guard does not see it and this check is needed too.
    int d = 0;
    if (e->target) d = e->target->depth;
    for (auto& a : e->args) d = std::max(d, a->depth);
    e->depth = d + 1;
    if (e->depth > kMaxNestingDepth) {
      return SetError(e->offset,
                      Sprintf("expression nesting exceeds the limit of %d", kMaxNestingDepth));
    }
    return e;
  }

  // c may be given only together with b, since null arguments are left out and the rest close up.
  // The result is null if the tree has become too tall, which ends the loops of the callers.
  std::unique_ptr<Expr> Call(std::string fn, size_t offset, std::unique_ptr<Expr> a,
                             std::unique_ptr<Expr> b = nullptr, std::unique_ptr<Expr> c = nullptr) {
    auto e = Node(Expr::Op::kCall, offset);
    e->name = std::move(fn);
    e->args.push_back(std::move(a));
    if (b) e->args.push_back(std::move(b));
    if (c) e->args.push_back(std::move(c));
    return Seal(std::move(e));
  }

  // Lowers the count again on each return path, so depth_ reflects the nesting currently open and
  // not the total number of subexpressions.
  struct DepthGuard {
    explicit DepthGuard(Parser* p) : p(p) { ++p->depth_; }
    ~DepthGuard() { --p->depth_; }
    Parser* p;
  };

  // Runs after the guard has raised depth_, so kMaxNestingDepth open levels are accepted and the
  // next one is refused before it recurses further.
  bool Enter() {
    if (depth_ > kMaxNestingDepth) {
      SetError(tok_.offset,
               Sprintf("expression nesting exceeds the limit of %d", kMaxNestingDepth));
      return false;
    }
    return true;
  }

  // The part after the colon recurses, so a ? b : c ? d : e groups as a ? b : (c ? d : e). The
  // middle part is read by ParseOr, so a conditional there needs parentheses.
  std::unique_ptr<Expr> ParseExpr() {
    DepthGuard guard(this);
    if (!Enter()) return nullptr;
    auto cond = ParseOr();
    if (!cond) return nullptr;
    if (!IsPunct("?")) return cond;
    size_t at = tok_.offset;
    if (!Advance()) return nullptr;
    auto yes = ParseOr();
    if (!yes || !Expect(":")) return nullptr;
    auto no = ParseExpr();
    if (!no) return nullptr;
    return Call("_?_:_", at, std::move(cond), std::move(yes), std::move(no));
  }

  // The loop groups from the left: a || b || c becomes (a || b) || c. Operands come from the next
  // tighter level, and the binary levels below follow the same pattern.
  std::unique_ptr<Expr> ParseOr() {
    auto left = ParseAnd();
    while (left && IsPunct("||")) {
      size_t at = tok_.offset;
      if (!Advance()) return nullptr;
      auto right = ParseAnd();
      if (!right) return nullptr;
      left = Call("_||_", at, std::move(left), std::move(right));
    }
    return left;
  }

  // Binds tighter than ||: ParseOr receives whole && chains as operands, so a || b && c is a || (b
  // && c).
  std::unique_ptr<Expr> ParseAnd() {
    auto left = ParseRelation();
    while (left && IsPunct("&&")) {
      size_t at = tok_.offset;
      if (!Advance()) return nullptr;
      auto right = ParseRelation();
      if (!right) return nullptr;
      left = Call("_&&_", at, std::move(left), std::move(right));
    }
    return left;
  }

  // All relations share one level and group from the left, so a < b == c means (a < b) == c. The
  // keyword in becomes a call to @in with the element first and the container second.
  std::unique_ptr<Expr> ParseRelation() {
    auto left = ParseAdditive();
    while (left) {
      std::string fn;
      if (tok_.kind == Tok::kIn)
        fn = "@in";
      else if (IsPunct("=="))
        fn = "_==_";
      else if (IsPunct("!="))
        fn = "_!=_";
      else if (IsPunct("<"))
        fn = "_<_";
      else if (IsPunct("<="))
        fn = "_<=_";
      else if (IsPunct(">"))
        fn = "_>_";
      else if (IsPunct(">="))
        fn = "_>=_";
      else
        break;
      // Saved before Advance replaces tok_, so the call node carries the operator's position.
      size_t at = tok_.offset;
      if (!Advance()) return nullptr;
      auto right = ParseAdditive();
      if (!right) return nullptr;
      left = Call(fn, at, std::move(left), std::move(right));
    }
    return left;
  }

  // Grouping from the left matters for subtraction: 9 - 3 - 2 is (9 - 3) - 2 = 4. A minus at the
  // start of an operand is taken by ParseUnary instead.
  std::unique_ptr<Expr> ParseAdditive() {
    auto left = ParseMultiplicative();
    while (left && (IsPunct("+") || IsPunct("-"))) {
      std::string fn = IsPunct("+") ? "_+_" : "_-_";
      size_t at = tok_.offset;
      if (!Advance()) return nullptr;
      auto right = ParseMultiplicative();
      if (!right) return nullptr;
      left = Call(fn, at, std::move(left), std::move(right));
    }
    return left;
  }

  std::unique_ptr<Expr> ParseMultiplicative() {
    auto left = ParseUnary();
    while (left && (IsPunct("*") || IsPunct("/") || IsPunct("%"))) {
      // The name is fixed now because the operator is gone from tok_ after Advance.
      std::string fn = IsPunct("*") ? "_*_" : (IsPunct("/") ? "_/_" : "_%_");
      size_t at = tok_.offset;
      if (!Advance()) return nullptr;
      auto right = ParseUnary();
      if (!right) return nullptr;
      left = Call(fn, at, std::move(left), std::move(right));
    }
    return left;
  }

  std::unique_ptr<Expr> ParseUnary() {
    // Operators are collected iteratively so that long runs of them cannot exhaust the stack.
    std::vector<std::pair<std::string, size_t>> ops;
    while (IsPunct("!") || IsPunct("-")) {
      ops.emplace_back(IsPunct("!") ? "!_" : "-_", tok_.offset);
      // Each collected operator would add a level to the tree, so an overlong run is refused
      // before any node is built.
      if (ops.size() > static_cast<size_t>(kMaxNestingDepth)) {
        return SetError(tok_.offset,
                        Sprintf("expression nesting exceeds the limit of %d", kMaxNestingDepth));
      }
      if (!Advance()) return nullptr;
    }
    std::unique_ptr<Expr> operand;
    // A minus directly before a number literal is part of the literal, so that the smallest
    // int can be written.
    if (!ops.empty() && ops.back().first == "-_" &&
        (tok_.kind == Tok::kInt || tok_.kind == Tok::kDouble)) {
      // The literal now begins at the minus, and suffixes apply to the negative number: -1.f()
      // calls f on -1, whereas -x.f() negates the result of x.f(). A uint is left out, so its
      // minus stays an operator.
      size_t at = ops.back().second;
      ops.pop_back();
      operand = ParseNumber(at, true);
      if (!operand) return nullptr;
      operand = ParseMemberSuffix(std::move(operand));
    } else {
      operand = ParseMember();
    }
    if (!operand) return nullptr;
    // Applied from the back, innermost first: for !-x the list is [!, -], so -x is built first and
    // then wrapped in the negation.
    while (!ops.empty()) {
      operand = Call(ops.back().first, ops.back().second, std::move(operand));
      if (!operand) return nullptr;
      ops.pop_back();
    }
    return operand;
  }

  // Converts the current number token and moves past it. at is where the literal begins, which is
  // the minus if ParseUnary has folded one in.
  std::unique_ptr<Expr> ParseNumber(size_t at, bool negative) {
    auto e = Node(Expr::Op::kConst, at);
    // strtod and strtoull need terminated text, which a view into the source does not provide.
    std::string text(tok_.text);
    if (tok_.kind == Tok::kDouble) {
      errno = 0;
      double d = std::strtod(text.c_str(), nullptr);
      // ERANGE can also signal underflow, where the result is close to zero and is accepted.
      // Overflow returns a huge value and is refused.
      if (errno == ERANGE && std::abs(d) > 1) {
        return SetError(at, Sprintf("invalid double literal '%s'", text));
      }
      e->constant = Val::Double(negative ? -d : d);
    } else {
      bool is_uint = tok_.kind == Tok::kUint;
      if (is_uint) text.pop_back();
      int base = 10;
      std::string digits = text;
      // Without its prefix, 0x1F is read as 1F in base 16, which is 31. A leading zero alone does
      // not mean octal: 010 is 10.
      if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text.substr(2);
      }
      errno = 0;
      unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
      bool overflow = errno == ERANGE;
      if (is_uint) {
        if (overflow || negative)
          return SetError(at, Sprintf("invalid uint literal '%s'", tok_.text));
        e->constant = Val::Uint(v);
      } else {
        constexpr unsigned long long kMax = std::numeric_limits<int64_t>::max();
        // The negative range reaches one further: 9223372036854775808 is kMax + 1, so it is
        // accepted after a minus and refused without one.
        if (overflow || v > kMax + (negative ? 1 : 0)) {
          return SetError(at,
                          Sprintf("invalid int literal '%s%s'", negative ? "-" : "", tok_.text));
        }
        // Negating in unsigned arithmetic avoids signed overflow for the smallest int: 0 - 2^63
        // wraps to 2^63, which converts to the minimum of int64_t.
        int64_t i = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
        e->constant = Val::Int(i);
      }
    }
    if (!Advance()) return nullptr;
    return e;
  }

  std::unique_ptr<Expr> ParseMember() {
    auto e = ParsePrimary();
    if (!e) return nullptr;
    return ParseMemberSuffix(std::move(e));
  }

  // Each round wraps e in one more select, call or index, so a.b[0].c() nests with a innermost. e
  // moves into its wrapper, so a failure releases everything built so far.
  std::unique_ptr<Expr> ParseMemberSuffix(std::unique_ptr<Expr> e) {
    while (e) {
      if (IsPunct(".")) {
        size_t at = tok_.offset;
        if (!Advance()) return nullptr;
        if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kQuotedIdent) {
          return SetError(
              tok_.offset,
              Sprintf("Syntax error: mismatched input %s expecting IDENTIFIER", Describe(tok_)));
        }
        const bool quoted = tok_.kind == Tok::kQuotedIdent;
        // Taken out of the token now, because Advance resets tok_ together with its value.
        std::string field = quoted ? std::move(tok_.value) : std::string(tok_.text);
        size_t field_at = tok_.offset;
        if (!Advance()) return nullptr;
        if (quoted && IsPunct("(")) {
          return SetError(field_at, "Syntax error: a back-quoted name is a field, not a function");
        }
        if (IsPunct("(")) {
          if (!Advance()) return nullptr;
          std::vector<std::unique_ptr<Expr>> args;
          if (!ParseList(")", args)) return nullptr;
          e = MemberCall(std::move(e), std::move(field), field_at, std::move(args));
        } else if (IsPunct("{")) {
          return SetError(tok_.offset, "message construction is not supported");
        } else {
          auto s = Node(Expr::Op::kSelect, at);
          s->name = std::move(field);
          s->quoted = quoted;
          s->target = std::move(e);
          e = Seal(std::move(s));
        }
      } else if (IsPunct("[")) {
        size_t at = tok_.offset;
        if (!Advance()) return nullptr;
        auto index = ParseExpr();
        if (!index || !Expect("]")) return nullptr;
        e = Call("_[_]", at, std::move(e), std::move(index));
      } else {
        break;
      }
    }
    return e;
  }

  // Comma-separated expressions up to `close` (trailing comma allowed), which is consumed.
  bool ParseList(std::string_view close, std::vector<std::unique_ptr<Expr>>& out) {
    // The opening bracket has already been consumed. An immediate close gives an empty list, but a
    // comma with nothing before it fails, since ParseExpr needs an expression.
    while (!IsPunct(close)) {
      auto e = ParseExpr();
      if (!e) return false;
      out.push_back(std::move(e));
      if (IsPunct(",")) {
        if (!Advance()) return false;
      } else if (!IsPunct(close)) {
        SetError(tok_.offset, Sprintf("Syntax error: mismatched input %s expecting {',', '%s'}",
                                      Describe(tok_), close));
        return false;
      }
    }
    return Advance();
  }

  std::unique_ptr<Expr> ParsePrimary() {
    size_t at = tok_.offset;
    switch (tok_.kind) {
      case Tok::kInt:
      case Tok::kUint:
      case Tok::kDouble:
        return ParseNumber(at, false);
      case Tok::kString:
      case Tok::kBytes: {
        auto e = Node(Expr::Op::kConst, at);
        if (tok_.kind == Tok::kString) {
          // Checked after decoding, because the source itself may contain bytes that are not
          // UTF-8. A bytes literal may hold such bytes and skips the test.
          if (!utf8::Valid(tok_.value)) return SetError(at, "invalid UTF-8 in string literal");
          e->constant = Val::String(std::move(tok_.value));
        } else {
          e->constant = Val::Bytes(std::move(tok_.value));
        }
        if (!Advance()) return nullptr;
        return e;
      }
      case Tok::kTrue:
      case Tok::kFalse:
      case Tok::kNull: {
        auto e = Node(Expr::Op::kConst, at);
        e->constant = tok_.kind == Tok::kNull ? Val::Null() : Val::Bool(tok_.kind == Tok::kTrue);
        if (!Advance()) return nullptr;
        return e;
      }
      case Tok::kIdent:
        return ParseIdent(false);
      case Tok::kPunct:
        if (IsPunct(".")) {
          // A leading dot makes the name root scoped. Only a plain identifier may follow, so a
          // back-quoted name is refused here.
          if (!Advance()) return nullptr;
          if (tok_.kind != Tok::kIdent) {
            return SetError(
                tok_.offset,
                Sprintf("Syntax error: mismatched input %s expecting IDENTIFIER", Describe(tok_)));
          }
          return ParseIdent(true);
        }
        if (IsPunct("(")) {
          if (!Advance()) return nullptr;
          auto e = ParseExpr();
          if (!e || !Expect(")")) return nullptr;
          // Parentheses get no node of their own; this flag on the inner expression is their only
          // trace in the tree.
          e->parenthesized = true;
          return e;
        }
        if (IsPunct("[")) {
          if (!Advance()) return nullptr;
          auto e = Node(Expr::Op::kList, at);
          if (!ParseList("]", e->args)) return nullptr;
          return Seal(std::move(e));
        }
        if (IsPunct("{")) {
          if (!Advance()) return nullptr;
          auto e = Node(Expr::Op::kMap, at);
          // Each entry appends its key and then its value, so args has an even length, as MapNode
          // expects. A trailing comma is allowed.
          while (!IsPunct("}")) {
            // Together with the guard in ParseExpr, this makes a map literal use up two levels of
            // nesting where a list uses one.
            DepthGuard guard(this);
            auto k = ParseExpr();
            if (!k || !Expect(":")) return nullptr;
            auto v = ParseExpr();
            if (!v) return nullptr;
            e->args.push_back(std::move(k));
            e->args.push_back(std::move(v));
            if (IsPunct(",")) {
              if (!Advance()) return nullptr;
            } else if (!IsPunct("}")) {
              return SetError(tok_.offset,
                              Sprintf("Syntax error: mismatched input %s expecting {',', '}'}",
                                      Describe(tok_)));
            }
          }
          if (!Advance()) return nullptr;
          return Seal(std::move(e));
        }
        break;
      default:
        break;
    }
    return SetError(
        at, Sprintf("Syntax error: mismatched input %s expecting an expression", Describe(tok_)));
  }

  // Handles a plain name and a global call. root tells whether a leading dot was consumed before
  // the name.
  std::unique_ptr<Expr> ParseIdent(bool root) {
    size_t at = tok_.offset;
    std::string name(tok_.text);
    if (IsReserved(name)) return SetError(at, Sprintf("reserved identifier: %s", name));
    if (!Advance()) return nullptr;
    if (IsPunct("(")) {
      if (!Advance()) return nullptr;
      std::vector<std::unique_ptr<Expr>> args;
      if (!ParseList(")", args)) return nullptr;
      // has(a.b) does not become a call: the select for a.b is returned with test_only set. An
      // index such as a["b"] is a call node and is refused, and .has(...) with a leading dot stays
      // an ordinary call.
      if (name == "has" && !root) {
        if (args.size() != 1 || args[0]->op != Expr::Op::kSelect) {
          return SetError(at, "invalid argument to has() macro");
        }
        args[0]->test_only = true;
        return std::move(args[0]);
      }
      auto e = Node(Expr::Op::kCall, at);
      e->name = std::move(name);
      e->args = std::move(args);
      return Seal(std::move(e));
    }
    if (IsPunct("{")) return SetError(tok_.offset, "message construction is not supported");
    auto e = Node(Expr::Op::kIdent, at);
    e->name = std::move(name);
    e->root_scoped = root;
    return e;
  }

  // Macros are recognised by name and argument count together, so map with one argument remains an
  // ordinary member call with the target as receiver.
  std::unique_ptr<Expr> MemberCall(std::unique_ptr<Expr> target, std::string fn, size_t at,
                                   std::vector<std::unique_ptr<Expr>> args) {
    std::optional<MacroKind> macro;
    if (fn == "all" && args.size() == 2)
      macro = MacroKind::kAll;
    else if (fn == "exists" && args.size() == 2)
      macro = MacroKind::kExists;
    else if (fn == "exists_one" && args.size() == 2)
      macro = MacroKind::kExistsOne;
    else if (fn == "map" && args.size() == 2)
      macro = MacroKind::kMap;
    else if (fn == "map" && args.size() == 3)
      macro = MacroKind::kMapFilter;
    else if (fn == "filter" && args.size() == 2)
      macro = MacroKind::kFilter;
    if (macro) {
      // The first argument names the iteration variable, so it must be a bare identifier; .x would
      // refer to the root scope.
      if (args[0]->op != Expr::Op::kIdent || args[0]->root_scoped) {
        return SetError(args[0]->offset, "argument is not an identifier");
      }
      auto e = Node(Expr::Op::kComprehension, at);
      e->macro = *macro;
      e->name = args[0]->name;
      e->target = std::move(target);
      // The variable is already in e->name, so args starts with the predicate or transform:
      // m.map(x, p, t) leaves [p, t].
      for (size_t i = 1; i < args.size(); ++i) e->args.push_back(std::move(args[i]));
      return Seal(std::move(e));
    }
    auto e = Node(Expr::Op::kCall, at);
    e->name = std::move(fn);
    e->target = std::move(target);
    e->args = std::move(args);
    return Seal(std::move(e));
  }

  std::string_view src_;
  size_t pos_ = 0;
  Token tok_;
  int depth_ = 0;
  std::optional<ParseError> err_;
};

}  // namespace

// offset is in bytes and may equal the text size, as for an error at the end of input; larger
// offsets are clamped to the end.
std::string FormatIssue(std::string_view text, size_t offset, std::string_view message) {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      // Ends up on the first byte after the last newline before offset, so it stays 0 for an error
      // on the first line.
      line_start = i + 1;
    }
  }
  size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view src_line = text.substr(line_start, line_end - line_start);
  // Counts characters, not bytes, so a two-byte letter before the error moves the caret by one
  // place.
  size_t col = utf8::RuneCount(text.substr(line_start, std::min(offset, text.size()) - line_start));
  std::string out =
      Sprintf("ERROR: <input>:%d:%d: %s\n | %s\n | ", line, col + 1, message, src_line);
  // col counts from zero, while the printed column is col + 1. For an error at offset 4 of a
  // one-line ASCII text, the header says 1:5 and the caret follows four dots.
  out.append(col, '.');
  out += '^';
  return out;
}

// The length is tested before any lexing, and this error has no source excerpt because it belongs
// to no position. text must stay alive for the call; the parser holds only a view of it.
Result<std::unique_ptr<Expr>> Parse(std::string_view text) {
  if (text.size() > kMaxExpressionLength) {
    return Errorf("expression of %d bytes exceeds the limit of %d", text.size(),
                  kMaxExpressionLength);
  }
  Parser p(text);
  return p.Run();
}

}  // namespace fq::expr::cel
