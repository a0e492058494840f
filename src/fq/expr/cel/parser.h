// Lexer and parser: expression text to tree, with the standard macros expanded.
#pragma once

#include <memory>
#include <string_view>

#include "fq/base/error.h"
#include "fq/expr/cel/ast.h"

namespace fq::expr::cel {

// Expressions arrive in downloaded configuration, so their size is bounded before anything
// recurses over them.
inline constexpr size_t kMaxExpressionLength = 100'000;
inline constexpr int kMaxNestingDepth = 200;

// Parse errors read "ERROR: <input>:line:column: message" followed by the line and a caret.
Result<std::unique_ptr<Expr>> Parse(std::string_view text);

// The "ERROR: <input>:l:c: msg\n | line\n | ..^" text for an error at byte `offset`.
std::string FormatIssue(std::string_view text, size_t offset, std::string_view message);

}  // namespace fq::expr::cel
