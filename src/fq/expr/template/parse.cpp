/*
 * Turns template text into a set of named syntax trees, and prints tree nodes back as template
 * text. Parse lexes the text, then a recursive-descent Parser walks the tokens: ParseAll reads the
 * top level, control structures read their bodies through ItemList, and Pipeline, Command, Operand
 * and Term read what stands inside an action. The TreeSet owns the nodes, and the trees link them
 * by raw pointers. A syntax error unwinds the whole descent as an exception, which Parse turns
 * into an error result and an emptied set. Function names are resolved during parsing, so an
 * unknown one fails here and not at execution.
 */
#include "fq/expr/template/parse.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/base/utf8.h"
#include "fq/expr/template/lex.h"

namespace fq::expr::tmpl::internal {
namespace {

// Deeper nesting than this (control structures and parentheses together) is refused, so that
// neither parsing nor execution can exhaust the stack.
constexpr int kMaxNesting = 300;

// Thrown by Parser::Fail and caught in Parse, so it does not leave this translation unit. The
// message already carries the template name and line.
struct ParseFailure {
  std::string message;
};

// Scans the table in order. kNone means the name is no builtin, which Term reports as an undefined
// function.
Builtin FindBuiltin(std::string_view name) {
  static constexpr std::pair<std::string_view, Builtin> kBuiltins[] = {
      {"and", Builtin::kAnd},     {"or", Builtin::kOr},         {"not", Builtin::kNot},
      {"len", Builtin::kLen},     {"index", Builtin::kIndex},   {"slice", Builtin::kSlice},
      {"print", Builtin::kPrint}, {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln},
      {"eq", Builtin::kEq},       {"ne", Builtin::kNe},         {"lt", Builtin::kLt},
      {"le", Builtin::kLe},       {"gt", Builtin::kGt},         {"ge", Builtin::kGe},
      {"html", Builtin::kHtml},   {"js", Builtin::kJs},         {"urlquery", Builtin::kUrlquery},
      {"call", Builtin::kCall},
  };
  for (const auto& [n, b] : kBuiltins) {
    if (n == name) return b;
  }
  return Builtin::kNone;
}

// ---- unquoting --------------------------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 'a' (0x61), so one range test
  // covers both cases.
  char lc = static_cast<char>(c | 0x20);
  if (lc >= 'a' && lc <= 'f') return lc - 'a' + 10;
  return -1;
}

// One character or escape of a quoted literal; false on bad syntax.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  // A bare closing quote cannot be a character of the literal, which is also how the empty
  // constant '' gets refused in Number.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    // The source bytes are copied as they stand and the decoded rune is dropped; only its width
    // matters here.
    auto [r, w] = utf8::DecodeRune(s);
    out.append(s.substr(0, w));
    s.remove_prefix(w);
    return true;
  }
  if (c != '\\') {
    out.push_back(static_cast<char>(c));
    s.remove_prefix(1);
    return true;
  }
  // A backslash with nothing after it, as in the body of "abc\", is an unfinished escape.
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      out.push_back('\a');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'v':
      out.push_back('\v');
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int h = HexValue(s[i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out.push_back(static_cast<char>(v));
        return true;
      }
      // Surrogate halves and values above the Unicode maximum have no UTF-8 encoding.
      if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
      utf8::AppendRune(out, v);
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // The first octal digit is already in e, so exactly two more must follow.
      if (s.size() < 2) return false;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (int i = 0; i < 2; ++i) {
        if (s[i] < '0' || s[i] > '7') return false;
        v = v * 8 + static_cast<uint32_t>(s[i] - '0');
      }
      // Three octal digits reach 511, but the result has to fit a byte: \377 is 255 and passes,
      // \400 is 256 and fails.
      if (v > 255) return false;
      s.remove_prefix(2);
      out.push_back(static_cast<char>(v));
      return true;
    }
    case '\\':
      out.push_back('\\');
      return true;
    case '\'':
    case '"':
      // Only the quote that delimits the literal may be escaped: \" is valid inside "..." and \'
      // inside '...', not the other way round.
      if (e != quote) return false;
      out.push_back(e);
      return true;
    default:
      return false;
  }
}

// ---- the parser ---------------------------------------------------------------------------------

class Parser {
 public:
  // Keeps references to all three arguments, so they must outlive the parser. The token list is
  // not changed during parsing, which is why methods can hold a const Token& across further calls
  // to Next.
  Parser(TreeSet& set, const ParseOptions& options, const Lexed& lexed)
      : set_(set), options_(options), tokens_(lexed.tokens) {}

  // Definitions are accepted only at this level, because Action has no case for them. The text
  // outside the definitions becomes the tree named after the set, and it is added last, once the
  // definitions are in.
  void ParseAll() {
    ListNode* root = New<ListNode>(Peek().pos);
    while (Peek().type != Tok::kEOF) {
      if (Peek().type == Tok::kLeftDelim) {
        // Telling a definition from another action takes two tokens, the delimiter and the word
        // after it. When it is no definition, the position goes back to the delimiter so that
        // TextOrAction sees the whole action.
        size_t mark = i_;
        Next();
        if (NextNonSpace().type == Tok::kDefine) {
          ParseDefinition();
          continue;
        }
        i_ = mark;
      }
      Node* n = TextOrAction();
      // An end or else that reaches the top level closes nothing, since each control structure
      // consumes its own.
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        Fail(Sprintf("unexpected %s", NodeString(n)));
      }
      root->nodes.push_back(n);
    }
    Add(set_.name, root);
  }

 private:
  // Creates a node owned by set_.nodes and returns a plain pointer to it. Growing that vector
  // moves the unique_ptrs but not the nodes, so pointers handed out earlier stay valid. Nodes that
  // end up in no tree, such as end markers, stay there too.
  template <class T, class... Args>
  T* New(Args&&... args) {
    auto node = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = node.get();
    set_.nodes.push_back(std::move(node));
    return raw;
  }

  [[noreturn]] void Fail(const std::string& message) {
    // The line comes from the furthest token looked at, not from the current position, so backing
    // up or rewinding to a mark does not move the reported line backwards.
    int line = tokens_[std::min(furthest_, tokens_.size() - 1)].line;
    throw ParseFailure{Sprintf("template: %s:%d: %s", set_.name, line, message)};
  }

  // Past the end it keeps returning the last token. The list must not be empty, as size() - 1
  // serves as the last index.
  const Token& Next() {
    const Token& t = tokens_[std::min(i_, tokens_.size() - 1)];
    if (i_ < tokens_.size()) ++i_;
    furthest_ = std::max(furthest_, i_ - 1);
    return t;
  }
  void Backup() { --i_; }
  const Token& Peek() {
    furthest_ = std::max(furthest_, std::min(i_, tokens_.size() - 1));
    return tokens_[std::min(i_, tokens_.size() - 1)];
  }
  const Token& NextNonSpace() {
    for (;;) {
      const Token& t = Next();
      if (t.type != Tok::kSpace) return t;
    }
  }
  // Backs up over one token only, so the spaces before the returned token stay consumed. Where a
  // space matters as a separator, Command uses Next instead.
  const Token& PeekNonSpace() {
    const Token& t = NextNonSpace();
    Backup();
    return t;
  }
  const Token& Expect(Tok expected, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.type != expected) Unexpected(t, context);
    return t;
  }

  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    if (t.type == Tok::kError) {
      std::string extra;
      // An action may span lines, and then the error names the line it started on too. A message
      // that already ends in " action" loses the repeated words: "unclosed action" becomes
      // "unclosed action started at name:3", not "unclosed action in action started at name:3".
      if (action_line_ != 0 && action_line_ != t.line) {
        extra = Sprintf(" in action started at %s:%d", set_.name, action_line_);
        if (t.val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      Fail(Sprintf("%s%s", t.val, extra));
    }
    Fail(Sprintf("unexpected %s in %s", TokenString(t), context));
  }

  // Counts one nesting level for as long as it lives. 300 levels pass and the 301st fails. If the
  // constructor throws, the destructor does not run and the count stays raised, which does not
  // matter because the failure ends the parse.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxNesting) p_.Fail("max expression depth exceeded");
    }
    ~DepthGuard() { --p_.depth_; }
    Parser& p_;
  };

  // An existing tree that is blank gives way to the new one, and a blank new tree leaves an
  // existing one with content untouched. Only two trees with content under one name are an error.
  // This lets a file made up of definitions have one that bears the file's own name, since its
  // main tree is blank.
  void Add(const std::string& name, ListNode* root) {
    auto it = set_.trees.find(name);
    if (it == set_.trees.end() || IsEmptyTree(it->second)) {
      set_.trees[name] = root;
      return;
    }
    if (!IsEmptyTree(root)) Fail(Sprintf("template: multiple definition of template %q", name));
  }

  // A nested template (define or block) parses with its own variables.
  template <class F>
  void WithFreshScope(F&& body) {
    std::vector<std::string> saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    vars_ = {"$"};
    // A break inside a nested template cannot leave a range around it, so {{range .x}}{{block "b"
    // .}}{{break}}{{end}}{{end}} is refused.
    range_depth_ = 0;
    body();
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
  }

  void ParseDefinition() {
    static constexpr std::string_view kContext = "define clause";
    const Token& name_tok = NextNonSpace();
    if (name_tok.type != Tok::kString && name_tok.type != Tok::kRawString) {
      Unexpected(name_tok, kContext);
    }
    std::string name = UnquoteOrFail(name_tok.val);
    Expect(Tok::kRightDelim, kContext);
    WithFreshScope([&] {
      auto [list, end] = ItemList();
      if (end->type != NodeType::kEnd) {
        Fail(Sprintf("unexpected %s in %s", NodeString(end), kContext));
      }
      Add(name, list);
    });
  }

  std::string UnquoteOrFail(std::string_view quoted) {
    auto s = Unquote(quoted);
    if (!s) Fail(s.error().message());
    return std::move(*s);
  }

  // Returns the items read and the end or else node that stopped them. That node is not put in the
  // list; the caller decides whether it is acceptable. Reaching the end of input means a structure
  // was left open.
  std::pair<ListNode*, Node*> ItemList() {
    ListNode* list = New<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().type != Tok::kEOF) {
      Node* n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) return {list, n};
      list->nodes.push_back(n);
    }
    Fail("unexpected EOF");
  }

  Node* TextOrAction() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kText:
        return New<TextNode>(t.pos, t.val);
      case Tok::kLeftDelim: {
        // Bodies of control structures are parsed inside Action, so these calls nest. Restoring
        // the line lets an error in the outer action name the right start after an inner one is
        // done.
        int saved = action_line_;
        action_line_ = t.line;
        Node* n = Action();
        action_line_ = saved;
        return n;
      }
      case Tok::kComment:
        return New<SimpleNode>(NodeType::kComment, t.pos, t.line);
      default:
        Unexpected(t, "input");
    }
  }

  Node* Action() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kBlock:
        return BlockControl();
      case Tok::kBreak:
      case Tok::kContinue: {
        bool is_break = t.type == Tok::kBreak;
        const Token& close = NextNonSpace();
        if (close.type != Tok::kRightDelim) {
          Unexpected(close, is_break ? "{{break}}" : "{{continue}}");
        }
        if (range_depth_ == 0) {
          Fail(is_break ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        }
        return New<SimpleNode>(is_break ? NodeType::kBreak : NodeType::kContinue, t.pos, t.line);
      }
      case Tok::kElse:
        return ElseControl();
      case Tok::kEnd: {
        const Token& close = Expect(Tok::kRightDelim, "end");
        return New<SimpleNode>(NodeType::kEnd, close.pos, close.line);
      }
      case Tok::kIf:
        return Control(NodeType::kIf, "if");
      case Tok::kRange:
        return Control(NodeType::kRange, "range");
      case Tok::kTemplate:
        return TemplateControl();
      case Tok::kWith:
        return Control(NodeType::kWith, "with");
      default:
        break;
    }
    // The token read above begins the pipeline, so it is given back before Pipeline reads it.
    Backup();
    const Token& first = Peek();
    size_t pos = first.pos;
    int line = first.line;
    // Variables declared here live until the enclosing "end".
    return New<ActionNode>(pos, line, Pipeline("command", Tok::kRightDelim));
  }

  Node* ElseControl() {
    const Token& peek = PeekNonSpace();
    if (peek.type == Tok::kIf || peek.type == Tok::kWith) {
      // "{{else if x}}" reads as "{{else}}{{if x}}…{{end}}"; the if is left pending.
      return New<SimpleNode>(NodeType::kElse, peek.pos, peek.line);
    }
    const Token& close = Expect(Tok::kRightDelim, "else");
    return New<SimpleNode>(NodeType::kElse, close.pos, close.line);
  }

  // Reads the pipeline, the body and an optional else part, up to and including the closing end.
  BranchNode* Control(NodeType type, std::string_view context) {
    DepthGuard guard(*this);
    size_t vars_mark = vars_.size();
    PipeNode* pipe = Pipeline(context, Tok::kRightDelim);
    auto* node = New<BranchNode>(type, pipe->pos, pipe->line);
    node->pipe = pipe;
    // The count covers the main body only. A break in the else part of a range therefore belongs
    // to an outer range, or fails if there is none.
    if (type == NodeType::kRange) ++range_depth_;
    auto [list, next] = ItemList();
    if (type == NodeType::kRange) --range_depth_;
    node->list = list;
    if (next->type == NodeType::kElse) {
      // Only if and with can be chained, each with its own kind. kEOF stands for "no chaining", so
      // {{else if}} after a range goes to ItemList and fails there as unexpected input.
      Tok chained = type == NodeType::kIf     ? Tok::kIf
                    : type == NodeType::kWith ? Tok::kWith
                                              : Tok::kEOF;
      if (chained != Tok::kEOF && Peek().type == chained) {
        Next();
        node->else_list = New<ListNode>(next->pos);
        // The chained structure is the sole item of the else list, and it consumes the single
        // {{end}} that closes the whole chain, so none is looked for here. Each link recurses and
        // counts towards the nesting limit.
        node->else_list->nodes.push_back(Control(type, context));
      } else {
        auto [else_list, end] = ItemList();
        if (end->type != NodeType::kEnd) Fail(Sprintf("expected end; found %s", NodeString(end)));
        node->else_list = else_list;
      }
    }
    // Drops the variables declared in the pipeline and in the bodies, which ends their scope.
    vars_.resize(vars_mark);
    return node;
  }

  std::string TemplateName(const Token& t, std::string_view context) {
    if (t.type != Tok::kString && t.type != Tok::kRawString) Unexpected(t, context);
    return UnquoteOrFail(t.val);
  }

  Node* TemplateControl() {
    static constexpr std::string_view kContext = "template clause";
    const Token& t = NextNonSpace();
    std::string name = TemplateName(t, kContext);
    PipeNode* pipe = nullptr;
    // The argument is optional: {{template "x"}} leaves pipe null, {{template "x" .}} does not.
    if (NextNonSpace().type != Tok::kRightDelim) {
      Backup();
      pipe = Pipeline(kContext, Tok::kRightDelim);
    }
    return New<TemplateNode>(t.pos, t.line, std::move(name), pipe);
  }

  // Defines a template and calls it in the same place: the body goes into the set under its name,
  // and the returned node is the call. The pipeline is read before the fresh scope starts, so it
  // can use the surrounding variables while the body cannot.
  Node* BlockControl() {
    static constexpr std::string_view kContext = "block clause";
    DepthGuard guard(*this);
    const Token& t = NextNonSpace();
    std::string name = TemplateName(t, kContext);
    PipeNode* pipe = Pipeline(kContext, Tok::kRightDelim);
    WithFreshScope([&] {
      auto [list, end] = ItemList();
      if (end->type != NodeType::kEnd) {
        Fail(Sprintf("unexpected %s in %s", NodeString(end), kContext));
      }
      Add(name, list);
    });
    return New<TemplateNode>(t.pos, t.line, std::move(name), pipe);
  }

  // Splits at the dots and keeps the dollar sign: "$x.a" gives the parts "$x" and "a". There is at
  // least one part, so callers may read ident[0].
  VariableNode* NewVariable(size_t pos, std::string_view text) {
    auto* v = New<VariableNode>(pos);
    size_t start = 0;
    for (;;) {
      size_t dot = text.find('.', start);
      v->ident.emplace_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return v;
  }

  FieldNode* NewField(size_t pos, std::string_view text) {
    auto* f = New<FieldNode>(pos);
    text.remove_prefix(1);  // the leading dot
    size_t start = 0;
    for (;;) {
      size_t dot = text.find('.', start);
      f->ident.emplace_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return f;
  }

  // Reads optional declarations, then commands until the end token, which it consumes. That is the
  // right delimiter for an action and the right parenthesis for a nested pipeline.
  PipeNode* Pipeline(std::string_view context, Tok end) {
    const Token& first = PeekNonSpace();
    PipeNode* pipe = New<PipeNode>(first.pos, first.line);
    for (;;) {  // declarations
      const Token& v = PeekNonSpace();
      if (v.type != Tok::kVariable) break;
      size_t mark = i_;
      NextNonSpace();
      const Token& next = PeekNonSpace();
      if (next.type == Tok::kAssign || next.type == Tok::kDeclare) {
        pipe->is_assign = next.type == Tok::kAssign;
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v.pos, v.val));
        // The name is registered before the commands are read, so they may already refer to it.
        vars_.emplace_back(v.val);
        break;
      }
      if (next.type == Tok::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v.pos, v.val));
        vars_.emplace_back(v.val);
        // A comma is allowed only between the two variables of a range: {{range $i, $v := .x}}
        // passes the loop twice. A comma after the second variable, or in another context, is too
        // many declarations.
        if (context == "range" && pipe->decl.size() < 2) {
          Tok after = PeekNonSpace().type;
          if (after == Tok::kVariable || after == Tok::kRightDelim || after == Tok::kRightParen) {
            continue;  // the second variable of a range
          }
          Fail("range can only initialize variables");
        }
        Fail(Sprintf("too many declarations in %s", context));
      }
      // The variable was an operand after all. Going back to the mark also restores the space
      // after it, which PeekNonSpace skipped and which Command needs to tell one argument from the
      // next.
      i_ = mark;
      break;
    }
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        CheckPipeline(pipe, context);
        return pipe;
      }
      switch (t.type) {
        case Tok::kBool:
        case Tok::kCharConstant:
        case Tok::kDot:
        case Tok::kField:
        case Tok::kIdentifier:
        case Tok::kNumber:
        case Tok::kNil:
        case Tok::kRawString:
        case Tok::kString:
        case Tok::kVariable:
        case Tok::kLeftParen:
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  void CheckPipeline(PipeNode* pipe, std::string_view context) {
    if (pipe->cmds.empty()) Fail(Sprintf("missing value for %s", context));
    // Later stages receive the previous result as an argument, so a constant or the dot cannot
    // stand there: {{1 | print}} is fine, {{print | 1}} fails at stage 2. Reading args[0] relies
    // on Command refusing an empty command.
    for (size_t i = 1; i < pipe->cmds.size(); ++i) {
      switch (pipe->cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          Fail(Sprintf("non executable command in pipeline stage %d", i + 1));
        default:
          break;
      }
    }
  }

  // Reads operands separated by spaces. A pipe is consumed, while a closing delimiter or
  // parenthesis is left for Pipeline, which knows which of the two it expects. For "{{x }}" the
  // space starts another round, Operand returns null, and the delimiter then ends the loop.
  CommandNode* Command() {
    CommandNode* cmd = New<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      if (Node* operand = Operand()) cmd->args.push_back(operand);
      const Token& t = Next();
      if (t.type == Tok::kSpace) continue;
      if (t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        Backup();
      } else if (t.type != Tok::kPipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Fail("empty command");
    return cmd;
  }

  Node* Operand() {
    Node* node = Term();
    if (node == nullptr) return nullptr;
    // Peek does not skip spaces, so ".a.b" is one operand and ".a .b" is two.
    if (Peek().type == Tok::kField) {
      auto* chain = New<ChainNode>(Peek().pos, node);
      while (Peek().type == Tok::kField) {
        std::string_view f = Next().val;
        chain->field.emplace_back(f.substr(1));
      }
      // Fields after a field or variable are merged into one node, so $x followed by .a becomes
      // the parts "$x" and "a". Other terms that can have fields, such as a parenthesized
      // pipeline, keep the chain, and constants cannot have any.
      switch (node->type) {
        case NodeType::kField: {
          auto* field = static_cast<FieldNode*>(node);
          auto* merged = New<FieldNode>(chain->pos);
          merged->ident = field->ident;
          for (auto& f : chain->field) merged->ident.push_back(f);
          return merged;
        }
        case NodeType::kVariable: {
          auto* var = static_cast<VariableNode*>(node);
          auto* merged = New<VariableNode>(chain->pos);
          merged->ident = var->ident;
          for (auto& f : chain->field) merged->ident.push_back(f);
          return merged;
        }
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot:
          Fail(Sprintf("unexpected . after term %q", NodeString(node)));
        default:
          return chain;
      }
    }
    return node;
  }

  Node* Term() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kIdentifier: {
        auto* id = New<IdentifierNode>(t.pos, t.val);
        // The caller's functions are looked up first, so one of them can replace a builtin of the
        // same name.
        if (options_.find_func != nullptr) id->func = options_.find_func(options_.find_ctx, t.val);
        if (id->func == nullptr) {
          id->builtin = FindBuiltin(t.val);
          if (id->builtin == Builtin::kNone) Fail(Sprintf("function %q not defined", t.val));
        }
        return id;
      }
      case Tok::kDot:
        return New<DotNode>(t.pos);
      case Tok::kNil:
        return New<NilNode>(t.pos);
      case Tok::kVariable: {
        VariableNode* v = NewVariable(t.pos, t.val);
        // Only the first part is a variable name; the rest are fields, which are not checked here.
        if (std::find(vars_.begin(), vars_.end(), v->ident[0]) == vars_.end()) {
          Fail(Sprintf("undefined variable %q", v->ident[0]));
        }
        return v;
      }
      case Tok::kField:
        return NewField(t.pos, t.val);
      case Tok::kBool:
        return New<BoolNode>(t.pos, t.val == "true");
      case Tok::kCharConstant:
      case Tok::kNumber:
        return Number(t);
      case Tok::kLeftParen: {
        DepthGuard guard(*this);
        return Pipeline("parenthesized pipeline", Tok::kRightParen);
      }
      case Tok::kString:
      case Tok::kRawString:
        return New<StringNode>(t.pos, t.val, UnquoteOrFail(t.val));
      default:
        // Not the start of an operand. The token is given back so that Command can judge it.
        Backup();
        return nullptr;
    }
  }

  // Records each numeric form the literal can take exactly or as a float, leaving the choice to
  // the user of the node. So 1e3 is usable as an integer, an unsigned integer and a float.
  NumberNode* Number(const Token& t) {
    auto* n = New<NumberNode>(t.pos, t.val);
    std::string_view text = t.val;
    if (t.type == Tok::kCharConstant) {
      std::string_view body = text.substr(1);
      std::string decoded;
      if (body.empty() || !UnquoteChar(body, '\'', decoded)) Fail("invalid syntax");
      // One character has been consumed, so only the closing quote may remain; 'ab' fails here.
      if (body != "'") Fail(Sprintf("malformed character constant: %s", text));
      auto [r, w] = utf8::DecodeRune(decoded);
      // A lone byte is taken by value. '\xff' decodes to the byte FF, which is not valid UTF-8 by
      // itself, and this makes it 255.
      if (decoded.size() == 1) r = static_cast<unsigned char>(decoded[0]);
      n->is_char = n->is_int = n->is_uint = n->is_float = true;
      n->int64 = r;
      n->uint64 = r;
      n->float64 = r;
      return n;
    }
    if (!text.empty() && text.back() == 'i') Fail("complex numbers are not supported");
    if (const auto u = number::ParseUint(text, 0)) {
      n->is_uint = true;
      n->uint64 = *u;
    }
    if (const auto i = number::ParseInt(text, 0)) {
      n->is_int = true;
      n->int64 = *i;
      // Covers a signed zero such as -0, which is also a valid unsigned value.
      if (*i == 0) {
        n->is_uint = true;
        n->uint64 = 0;
      }
    }
    if (n->is_int) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->int64);
    } else if (n->is_uint) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->uint64);
    } else {
      if (const auto parsed = number::ParseFloat(text)) {
        const double f = *parsed;
        // Text that parses as a float but has no point or exponent was meant as an integer, and it
        // got here because it fits neither 64-bit type. 20000000000000000000 is such a case, being
        // above 18446744073709551615.
        if (text.find_first_of(".eEpP") == std::string_view::npos) {
          Fail(Sprintf("integer overflow: %q", text));
        }
        n->is_float = true;
        n->float64 = f;
        // Converting a double outside the target range is undefined behaviour, so the range is
        // tested before the cast. The lower bound, -2^63, is itself representable; the upper one,
        // 2^63, is not and is excluded.
        if (std::isfinite(f) && std::trunc(f) == f && f >= -9.2233720368547758e18 &&
            f < 9.2233720368547758e18) {
          n->is_int = true;
          n->int64 = static_cast<int64_t>(f);
        }
        if (std::isfinite(f) && std::trunc(f) == f && f >= 0 && f < 1.8446744073709552e19) {
          n->is_uint = true;
          n->uint64 = static_cast<uint64_t>(f);
        }
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) {
      Fail(Sprintf("illegal number syntax: %q", text));
    }
    return n;
  }

  TreeSet& set_;
  const ParseOptions& options_;
  const std::vector<Token>& tokens_;
  size_t i_ = 0;
  // Highest token index looked at so far; it never goes down and serves only to find the line for
  // errors.
  size_t furthest_ = 0;
  // Line of the action being parsed, or 0 outside one.
  int action_line_ = 0;
  // Number of range bodies around the current position within the current template; break and
  // continue need at least one.
  int range_depth_ = 0;
  int depth_ = 0;
  // Names in scope, innermost last. "$" is present from the start in each template, and Control
  // cuts the list back to its earlier length.
  std::vector<std::string> vars_ = {"$"};
};

// Declared ahead because AppendPipe and AppendNodeString call each other.
void AppendNodeString(std::string& out, const Node* n);

// Fields are stored without their dots, so the leading one is put back for them: "a", "b" prints
// as .a.b. A variable's first part has its own dollar sign and gets no dot.
void AppendIdents(std::string& out, const std::vector<std::string>& idents, bool leading_dot) {
  for (size_t i = 0; i < idents.size(); ++i) {
    if (i > 0 || leading_dot) out.push_back('.');
    out.append(idents[i]);
  }
}

void AppendPipe(std::string& out, const PipeNode* p) {
  if (!p->decl.empty()) {
    for (size_t i = 0; i < p->decl.size(); ++i) {
      if (i > 0) out.append(", ");
      AppendNodeString(out, p->decl[i]);
    }
    out.append(p->is_assign ? " = " : " := ");
  }
  for (size_t i = 0; i < p->cmds.size(); ++i) {
    if (i > 0) out.append(" | ");
    AppendNodeString(out, p->cmds[i]);
  }
}

void AppendNodeString(std::string& out, const Node* n) {
  switch (n->type) {
    case NodeType::kText:
      out.append(Sprintf("%q", static_cast<const TextNode*>(n)->text));
      break;
    case NodeType::kAction:
      out.append("{{");
      AppendPipe(out, static_cast<const ActionNode*>(n)->pipe);
      out.append("}}");
      break;
    case NodeType::kBool:
      out.append(static_cast<const BoolNode*>(n)->value ? "true" : "false");
      break;
    case NodeType::kChain: {
      auto* c = static_cast<const ChainNode*>(n);
      if (c->node->type == NodeType::kPipe) {
        out.push_back('(');
        AppendNodeString(out, c->node);
        out.push_back(')');
      } else {
        AppendNodeString(out, c->node);
      }
      for (const auto& f : c->field) {
        out.push_back('.');
        out.append(f);
      }
      break;
    }
    case NodeType::kCommand: {
      auto* c = static_cast<const CommandNode*>(n);
      for (size_t i = 0; i < c->args.size(); ++i) {
        if (i > 0) out.push_back(' ');
        // Term returns a parenthesized pipeline as a bare pipe node, so the parentheses have to be
        // added again or its words would read as further arguments.
        if (c->args[i]->type == NodeType::kPipe) {
          out.push_back('(');
          AppendNodeString(out, c->args[i]);
          out.push_back(')');
        } else {
          AppendNodeString(out, c->args[i]);
        }
      }
      break;
    }
    case NodeType::kDot:
      out.push_back('.');
      break;
    case NodeType::kField:
      AppendIdents(out, static_cast<const FieldNode*>(n)->ident, true);
      break;
    case NodeType::kIdentifier:
      out.append(static_cast<const IdentifierNode*>(n)->ident);
      break;
    case NodeType::kList:
      for (const Node* c : static_cast<const ListNode*>(n)->nodes) AppendNodeString(out, c);
      break;
    case NodeType::kNil:
      out.append("nil");
      break;
    case NodeType::kNumber:
      out.append(static_cast<const NumberNode*>(n)->text);
      break;
    case NodeType::kPipe:
      AppendPipe(out, static_cast<const PipeNode*>(n));
      break;
    case NodeType::kString:
      out.append(static_cast<const StringNode*>(n)->quoted);
      break;
    case NodeType::kVariable:
      AppendIdents(out, static_cast<const VariableNode*>(n)->ident, false);
      break;
    case NodeType::kIf:
    case NodeType::kRange:
    case NodeType::kWith: {
      auto* b = static_cast<const BranchNode*>(n);
      std::string_view word = n->type == NodeType::kIf      ? "if"
                              : n->type == NodeType::kRange ? "range"
                                                            : "with";
      out.append("{{").append(word).push_back(' ');
      AppendPipe(out, b->pipe);
      out.append("}}");
      AppendNodeString(out, b->list);
      // A chained else prints in its nested form, {{else}}{{if b}}...{{end}}{{end}}, because that
      // is how Control stores it.
      if (b->else_list != nullptr) {
        out.append("{{else}}");
        AppendNodeString(out, b->else_list);
      }
      out.append("{{end}}");
      break;
    }
    case NodeType::kTemplate: {
      auto* t = static_cast<const TemplateNode*>(n);
      out.append("{{template ").append(Sprintf("%q", t->name));
      if (t->pipe != nullptr) {
        out.push_back(' ');
        AppendPipe(out, t->pipe);
      }
      out.append("}}");
      break;
    }
    case NodeType::kComment:
      out.append("{{/* */}}");
      break;
    case NodeType::kBreak:
      out.append("{{break}}");
      break;
    case NodeType::kContinue:
      out.append("{{continue}}");
      break;
    case NodeType::kElse:
      out.append("{{else}}");
      break;
    case NodeType::kEnd:
      out.append("{{end}}");
      break;
  }
}

}  // namespace

std::string NodeString(const Node* n) {
  std::string out;
  AppendNodeString(out, n);
  return out;
}

// A tree is blank if it holds nothing but white space and comments, at whatever depth of lists. An
// action counts as content even if it prints nothing. Add uses this to decide which of two
// definitions to keep.
bool IsEmptyTree(const Node* n) {
  switch (n->type) {
    case NodeType::kList:
      for (const Node* c : static_cast<const ListNode*>(n)->nodes) {
        if (!IsEmptyTree(c)) return false;
      }
      return true;
    case NodeType::kText: {
      const std::string& t = static_cast<const TextNode*>(n)->text;
      return std::all_of(t.begin(), t.end(), ascii::IsTemplateSpace);
    }
    case NodeType::kComment:
      return true;
    default:
      return false;
  }
}

// Takes the literal with its quotes. Backquoted text is raw: escapes are not decoded and carriage
// returns are dropped. In double quotes a raw line break is refused, and single quotes hold no
// more than one character.
Result<std::string> Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != quoted.back()) return Error("invalid syntax");
  char quote = quoted.front();
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return Error("invalid syntax");
    for (char c : body) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return Error("invalid syntax");
  while (!body.empty()) {
    if (quote == '"' && body[0] == '\n') return Error("invalid syntax");
    if (!UnquoteChar(body, quote, out)) return Error("invalid syntax");
    if (quote == '\'' && !body.empty()) return Error("invalid syntax");
  }
  return out;
}

// Expects set.text to be filled in. On failure both trees and nodes are emptied, since the trees
// point into the nodes; the name and text stay.
Result<void> Parse(TreeSet& set, const ParseOptions& options) {
  set.name = options.name;
  Lexed lexed = Lex(set.text, options.left_delim, options.right_delim);
  try {
    Parser parser(set, options, lexed);
    parser.ParseAll();
  } catch (const ParseFailure& f) {
    set.trees.clear();
    set.nodes.clear();
    return Error(f.message);
  }
  return Ok();
}

}  // namespace fq::expr::tmpl::internal
