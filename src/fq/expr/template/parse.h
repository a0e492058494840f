// Parse trees of templates. Internal to the template engine: the executor walks these nodes,
// which never change after parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/value.h"

namespace fq::expr::tmpl {
struct Func;
}

namespace fq::expr::tmpl::internal {

enum class NodeType {
  kText,
  kAction,
  kBool,
  kChain,
  kCommand,
  kDot,
  kField,
  kIdentifier,
  kIf,
  kList,
  kNil,
  kNumber,
  kPipe,
  kRange,
  kString,
  kTemplate,
  kVariable,
  kWith,
  kComment,
  kBreak,
  kContinue,
  kElse,  // parse-time only
  kEnd,   // parse-time only
};

struct Node {
  Node(NodeType t, size_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  NodeType type;
  size_t pos;  // byte offset in the template text
};

struct ListNode : Node {
  explicit ListNode(size_t p) : Node(NodeType::kList, p) {}
  std::vector<Node*> nodes;
};

struct TextNode : Node {
  TextNode(size_t p, std::string_view t) : Node(NodeType::kText, p), text(t) {}
  std::string text;
};

struct CommandNode;
struct VariableNode;

struct PipeNode : Node {
  PipeNode(size_t p, int l) : Node(NodeType::kPipe, p), line(l) {}
  int line;
  bool is_assign = false;
  std::vector<VariableNode*> decl;
  std::vector<CommandNode*> cmds;
};

struct ActionNode : Node {
  ActionNode(size_t p, int l, PipeNode* pp) : Node(NodeType::kAction, p), line(l), pipe(pp) {}
  int line;
  PipeNode* pipe;
};

struct CommandNode : Node {
  explicit CommandNode(size_t p) : Node(NodeType::kCommand, p) {}
  std::vector<Node*> args;
};

enum class Builtin {
  kNone,
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kSlice,
  kPrint,
  kPrintf,
  kPrintln,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kHtml,
  kJs,
  kUrlquery,
  kCall,
};

struct IdentifierNode : Node {
  IdentifierNode(size_t p, std::string_view n) : Node(NodeType::kIdentifier, p), ident(n) {}
  std::string ident;
  const Func* func = nullptr;  // a caller's function, which wins over a built-in of that name
  Builtin builtin = Builtin::kNone;
};

struct FieldNode : Node {
  FieldNode(size_t p) : Node(NodeType::kField, p) {}
  std::vector<std::string> ident;  // without the dots
};

struct VariableNode : Node {
  VariableNode(size_t p) : Node(NodeType::kVariable, p) {}
  std::vector<std::string> ident;  // "$x", then fields
};

struct ChainNode : Node {
  ChainNode(size_t p, Node* n) : Node(NodeType::kChain, p), node(n) {}
  Node* node;
  std::vector<std::string> field;
};

struct DotNode : Node {
  explicit DotNode(size_t p) : Node(NodeType::kDot, p) {}
};
struct NilNode : Node {
  explicit NilNode(size_t p) : Node(NodeType::kNil, p) {}
};
struct BoolNode : Node {
  BoolNode(size_t p, bool v) : Node(NodeType::kBool, p), value(v) {}
  bool value;
};

struct NumberNode : Node {
  NumberNode(size_t p, std::string_view t) : Node(NodeType::kNumber, p), text(t) {}
  std::string text;
  bool is_int = false;
  bool is_uint = false;
  bool is_float = false;
  bool is_char = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double float64 = 0;
};

struct StringNode : Node {
  StringNode(size_t p, std::string_view q, std::string t)
      : Node(NodeType::kString, p), quoted(q), text(std::move(t)) {}
  std::string quoted;
  std::string text;
  Value value{text};  // the text as a value, lent to every execution
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, size_t p, int l) : Node(t, p), line(l) {}
  int line;
  PipeNode* pipe = nullptr;
  ListNode* list = nullptr;
  ListNode* else_list = nullptr;
};

struct TemplateNode : Node {
  TemplateNode(size_t p, int l, std::string n, PipeNode* pp)
      : Node(NodeType::kTemplate, p), line(l), name(std::move(n)), pipe(pp) {}
  int line;
  std::string name;
  PipeNode* pipe;
};

struct SimpleNode : Node {  // break, continue, comment, else, end
  SimpleNode(NodeType t, size_t p, int l) : Node(t, p), line(l) {}
  int line;
};

// The templates of one parsed text: the main one and those it defines.
struct TreeSet {
  std::string text;  // the whole source; positions refer to it
  std::string name;  // the name of the main template
  std::map<std::string, ListNode*, std::less<>> trees;
  std::vector<std::unique_ptr<Node>> nodes;  // owns every node
};

struct ParseOptions {
  std::string name;
  std::string left_delim;
  std::string right_delim;
  // Looks up a caller's function by name; nullptr when there is none.
  const Func* (*find_func)(const void* ctx, std::string_view name) = nullptr;
  const void* find_ctx = nullptr;
};

// Parses `text` (copied into the set). Errors read "template: <name>:<line>: <message>".
Result<void> Parse(TreeSet& set, const ParseOptions& options);

// The text of a node as messages show it (Go's forms: ".a.b", "index .x 1", "(a | b)").
std::string NodeString(const Node* n);

// True when a list holds only white space and comments.
bool IsEmptyTree(const Node* n);

// Go's strconv.Unquote for "…", `…` and '…' literals.
Result<std::string> Unquote(std::string_view quoted);

}  // namespace fq::expr::tmpl::internal
