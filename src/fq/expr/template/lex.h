// Tokenizer of template texts. Internal to the template engine.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fq::expr::tmpl::internal {

enum class Tok {
  kError,
  kBool,
  kChar,  // printable ASCII punctuation such as ','
  kCharConstant,
  kComment,
  kAssign,
  kDeclare,
  kEOF,
  kField,
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,
  // Keywords print as "<word>" in messages; everything after kKeyword is one.
  kKeyword,
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Token {
  Tok type = Tok::kEOF;
  size_t pos = 0;
  int line = 1;
  std::string_view val;  // a view of the input, or of the lexer's error text
};

// The text of a token as it appears in parse messages: "EOF", "<if>", "\"x\"".
std::string TokenString(const Token& t);

// Splits the whole input at once; the last token is kEOF or kError. Tokens view `input` and
// the returned errors, so both must outlive them.
struct Lexed {
  std::vector<Token> tokens;
  std::unique_ptr<std::string> error_text;  // storage of the kError token's text
};
Lexed Lex(std::string_view input, std::string_view left_delim, std::string_view right_delim);

}  // namespace fq::expr::tmpl::internal
