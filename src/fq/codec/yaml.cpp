/*
 * Turns YAML text into a Node tree and the tree into a Value, and takes the same two steps back
 * for writing. ParseYamlNode checks the bytes, then lets yaml-cpp send its events to a
 * TreeBuilder, which stacks the open collections, counts what it stores and throws StopParse for
 * errors of its own. YamlNodeToValue picks a type for a scalar through ResolveScalar; ValueToNode
 * and EmitYaml do the reverse. Reader and writer share ResolvePlainScalar, so the writer quotes
 * just those texts that the reader would otherwise take for a null, a bool or a number.
 */
#include "fq/codec/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/utf8.h"
#include "fq/codec/json.h"

namespace fq::codec {

namespace {

// Thrown inside the event handler to stop the parse; never leaves this file.
struct StopParse {
  // Becomes the result of ParseYamlNode. The struct has no std::exception base, so it needs the
  // handler of its own there.
  Error error;
};

// The parser hands over tags in expanded form, so a scalar written with !!str or !!binary arrives
// with these texts and is compared against them.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

// The line (1-based) of byte `offset` of `text`.
int LineAt(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// YAML text is printable Unicode: the reader sees bytes, so text that is not UTF-8 (binary
// files, other encodings) and C0 control characters fail here, with the line they are on. DEL
// is let through: the writer leaves it unescaped.
std::optional<Error> CheckText(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the test
    // below would refuse them as control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      return Errorf("yaml: line %d: control character 0x%02x is not allowed in a document",
                    LineAt(text, i), static_cast<int>(c));
    }
  }
  if (!utf8::Valid(text)) {
    size_t at = 0;
    while (at < text.size()) {
      auto [rune, width] = utf8::DecodeRune(text.substr(at));
      // The error rune can also be a character that the text really holds, and then it is wider
      // than one byte. A width of at most 1 marks the failed decode, and stopping there also keeps
      // a width of 0 from looping forever.
      if (rune == utf8::kRuneError && width <= 1) break;
      at += width;
    }
    return Errorf("yaml: line %d: the document is not valid UTF-8", LineAt(text, at));
  }
  return std::nullopt;
}

// yaml-cpp reads an opening quote without its closing one to the end of the text and accepts
// the rest of the document as the scalar's content. The reader reports where each scalar
// starts: from there, past the node's properties (anchor, tag), a quoted scalar must close.
bool QuoteCloses(std::string_view text, size_t at) {
  // The caller must pass the offset of a quote character; the kind of quote found there decides
  // which escapes count below.
  const char quote = text[at];
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (quote == '"') {
      if (text[i] == '\\') {
        // A backslash escapes only inside double quotes: "a\"b" goes on past the inner quote,
        // while 'a\' ends at its second quote.
        ++i;
      } else if (text[i] == '"') {
        return true;
      }
    } else if (text[i] == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' is a quote inside the scalar
      } else {
        return true;
      }
    }
  }
  return false;
}

// The offset of the scalar's first character after its properties, or npos.
size_t ScalarStart(std::string_view text, size_t at) {
  // Each pass moves forward or returns. For &a !!str "x" from offset 0 it passes the anchor, the
  // tag and the blanks between them and returns 9, the offset of the quote.
  while (at < text.size()) {
    const char c = text[at];
    if (c == '&' || c == '!') {
      // A verbatim tag such as !<tag:x,y> may hold a comma, at which the general branch would stop
      // too early, so it is read up to its closing bracket.
      if (c == '!' && at + 1 < text.size() && text[at + 1] == '<') {
        at = text.find('>', at);
        if (at == std::string_view::npos) return at;
        ++at;
      } else {
        while (at < text.size() && !ascii::IsSpace(text[at]) && text[at] != ',') ++at;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++at;
    } else if (c == '#') {
      // Without a further line feed this yields npos, which ends the loop and is then the result.
      at = text.find('\n', at);
    } else {
      return at;
    }
  }
  return std::string_view::npos;
}

// A node takes the same path whatever its kind: it is counted against the limits, stored under its
// anchor if it has one, and delivered to the innermost open collection or, with none open, to
// root_. The text given must be the very bytes the parser reads, since marks are used as offsets
// into it, and it must outlive the builder, which keeps only a view.
class TreeBuilder : public YAML::EventHandler {
 public:
  TreeBuilder(std::string_view text, const YamlLimits& limits) : text_(text), limits_(limits) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // The type is left alone because a default Node is a null node; a document without any content
    // relies on the same default in root_.
    Node n;
    n.line = mark.line + 1;
    Count(n.line, Stats{1, 0, 1});
    Add(std::move(n), Stats{1, 0, 1}, anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An anchor is entered once its node is complete. An alias inside its own collection, as in &a
    // [*a], therefore finds nothing and fails here instead of referring to itself without end.
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) Fail(mark.line + 1, "unknown anchor");
    const Stats stats = it->second.stats;
    // Checked before the copy is made: the copy is what the limits keep small.
    if (static_cast<int>(stack_.size()) + stats.height > limits_.max_depth) FailDepth(mark);
    // The stats hold the expanded size, so nesting multiplies: if a is a list of 9 scalars it has
    // 10 nodes, a list b of 9 aliases to a has 1 + 9 * 10 = 91, and one alias to b adds 91 here.
    alias_nodes_ += stats.nodes;
    alias_bytes_ += stats.bytes;
    if (alias_nodes_ > limits_.max_alias_nodes) {
      Fail(mark.line + 1, Sprintf("the aliases of the document expand to more than %d nodes",
                                  limits_.max_alias_nodes));
    }
    if (alias_bytes_ > limits_.max_alias_bytes) {
      Fail(mark.line + 1, Sprintf("the aliases of the document expand to more than %d bytes of "
                                  "text",
                                  limits_.max_alias_bytes));
    }
    Count(mark.line + 1, stats);
    Node n = it->second.node;
    // Only the top node of the copy gets the line of the alias; the nodes below it keep the lines
    // where they were written.
    n.line = mark.line + 1;
    Add(std::move(n), stats, 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n;
    n.type = Node::Type::kScalar;
    n.line = mark.line + 1;
    // yaml-cpp marks plain scalars "?" and quoted or block scalars "!"
    if (tag != "?" && mark.pos >= 0) {
      size_t start = ScalarStart(text_, static_cast<size_t>(mark.pos));
      if (start != std::string_view::npos && (text_[start] == '"' || text_[start] == '\'') &&
          !QuoteCloses(text_, start)) {
        // The line is taken from the quote and not from the mark, because an anchor or tag may
        // stand on an earlier line than the quote.
        Fail(LineAt(text_, start),
             Sprintf("%s scalar is not closed before the end of the document",
                     text_[start] == '"' ? "double-quoted" : "single-quoted"));
      }
    }
    const Stats stats{1, value.size(), 1};
    Count(n.line, stats);
    n.text = value;
    if (tag == "?") {
      n.style = Node::Style::kPlain;
    } else if (tag == "!") {
      n.style = Node::Style::kQuoted;
    } else {
      // An explicit tag takes the place of the quoting marker, so !!str "5" and !!str 5 arrive
      // alike. The style says nothing about quotes in this case, and ResolveScalar goes by the
      // tag.
      n.style = Node::Style::kPlain;
      n.tag = tag;
    }
    Add(std::move(n), stats, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Node::Sequence(), mark, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Node::Mapping(), mark, anchor);
  }
  void OnMapEnd() override { Close(); }

  // Moves the tree out, so it is to be called once, after the parse has ended without an
  // exception.
  Node Take() { return std::move(root_); }

 private:
  // What a subtree expands to: its nodes, its scalar bytes and its height.
  struct Stats {
    // A scalar has height 1, and a collection is one higher than its tallest child.
    size_t nodes = 0;
    size_t bytes = 0;
    int height = 0;
  };
  // A collection whose end has not been seen yet. For a mapping, have_key tells whether the next
  // node delivered is a key or the value that belongs to the key held here.
  struct Frame {
    Node node;
    YAML::anchor_t anchor = 0;
    Stats stats{1, 0, 1};
    bool have_key = false;
    std::string key;
    int key_line = 0;
    std::unordered_map<std::string, int> seen;  // key -> line, for repeated keys
  };
  struct Anchored {
    Node node;
    Stats stats;
  };

  [[noreturn]] void Fail(int line, std::string_view message) {
    throw StopParse{Errorf("yaml: line %d: %s", line, message)};
  }
  [[noreturn]] void FailDepth(const YAML::Mark& mark) {
    Fail(mark.line + 1, Sprintf("the document nests more than %d levels deep", limits_.max_depth));
  }

  // Runs before the node or the copy is stored, so a document over a limit stops before it takes
  // the memory. The limits are inclusive: a total equal to the maximum still passes.
  void Count(int line, const Stats& s) {
    nodes_ += s.nodes;
    bytes_ += s.bytes;
    if (nodes_ > limits_.max_nodes) {
      Fail(line, Sprintf("the document expands to more than %d nodes (aliases counted as what "
                         "they stand for)",
                         limits_.max_nodes));
    }
    if (bytes_ > limits_.max_text_bytes) {
      Fail(line, Sprintf("the document expands to more than %d bytes of text (aliases counted "
                         "as what they stand for)",
                         limits_.max_text_bytes));
    }
  }

  void Open(Node n, const YAML::Mark& mark, YAML::anchor_t anchor) {
    n.line = mark.line + 1;
    // With a limit of 100 the hundredth nested collection still opens and the next one fails.
    if (static_cast<int>(stack_.size()) >= limits_.max_depth) FailDepth(mark);
    Count(n.line, Stats{1, 0, 1});
    // The new collection is not on the stack yet, so the top is its parent. Checking now refuses a
    // collection used as a key at its start, before its contents are read.
    if (!stack_.empty()) CheckNotKey(n);
    Frame f;
    f.node = std::move(n);
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }
  void Close() {
    Frame f = std::move(stack_.back());
    // The frame has to be off the stack before Deliver runs, which adds the node to whatever is on
    // top; otherwise the collection would be added to itself.
    stack_.pop_back();
    // Stores a copy of the finished subtree for later aliases. This must come before the next
    // line, which moves the node away.
    if (f.anchor != 0) anchors_[f.anchor] = Anchored{f.node, f.stats};
    Deliver(std::move(f.node), f.stats);
  }
  void CheckNotKey(const Node& n) {
    Frame& top = stack_.back();
    if (top.node.IsMapping() && !top.have_key) Fail(n.line, "mapping keys must be scalars");
  }
  void Add(Node n, const Stats& stats, YAML::anchor_t anchor) {
    if (anchor != 0) anchors_[anchor] = Anchored{n, stats};
    Deliver(std::move(n), stats);
  }
  void Deliver(Node n, const Stats& stats) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    Frame& top = stack_.back();
    // Keys count like values: {a: 1} ends with 1 + 1 + 1 = 3 nodes, 2 bytes and height 2. An alias
    // later adds these totals without walking the tree.
    top.stats.nodes += stats.nodes;
    top.stats.bytes += stats.bytes;
    top.stats.height = std::max(top.stats.height, stats.height + 1);
    if (top.node.IsSequence()) {
      top.node.items.push_back(std::move(n));
      return;
    }
    if (!top.have_key) {
      // Open has already refused a collection written out as a key; this catches an alias that
      // stands for one.
      if (!n.IsScalar() && !n.IsNull()) Fail(n.line, "mapping keys must be scalars");
      // Keys are compared by text alone, so 1 and "1" in one mapping are a repeat. When the key is
      // present, emplace leaves the old entry in place, and the message can name the line of the
      // first one.
      auto [it, fresh] = top.seen.emplace(n.text, n.line);
      if (!fresh) {
        Fail(n.line, Sprintf("mapping key %q already defined at line %d", n.text, it->second));
      }
      top.key = std::move(n.text);
      top.key_line = n.line;
      top.have_key = true;
      return;
    }
    top.node.entries.push_back(NodeEntry{std::move(top.key), top.key_line, std::move(n)});
    // The string was moved from and its content is unspecified; clearing it makes the frame ready
    // for the next key.
    top.key.clear();
    top.have_key = false;
  }

  std::string_view text_;
  YamlLimits limits_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  size_t nodes_ = 0;
  size_t bytes_ = 0;
  size_t alias_nodes_ = 0;
  size_t alias_bytes_ = 0;
  Node root_;
};

// A key written without "?" before it (an implicit key) is at most this long, as YAML has it;
// a longer one leaves the ':' after it without a key.
constexpr size_t kMaxImplicitKeyBytes = 1024;

// yaml-cpp's messages for a tab in the indentation and for a key too long to be implicit name
// what it saw instead ("illegal map value"); the line itself says why. `column` is where the
// failure was found on the line.
std::string SyntaxMessage(std::string_view text, int line, size_t column,
                          const std::string& message) {
  size_t at = 0;
  for (int l = 1; l < line && at != std::string_view::npos; ++l) {
    at = text.find('\n', at);
    if (at != std::string_view::npos) ++at;
  }
  if (at == std::string_view::npos) return message;
  const size_t line_start = at;
  for (; at < text.size() && (text[at] == ' ' || text[at] == '\t'); ++at) {
    // A tab here is taken as the reason for the syntax error on this line; the parser's own
    // message stays in parentheses in case the cause is another.
    if (text[at] == '\t') {
      return Sprintf("found a tab character in the indentation, which YAML does not allow (%s)",
                     message);
    }
  }
  // The key runs from the line's first character (after any "- " of a sequence entry) to the
  // ':' the failure was found at.
  while (at + 1 < text.size() && text[at] == '-' && text[at + 1] == ' ') {
    at += 2;
    while (at < text.size() && text[at] == ' ') ++at;
  }
  // The column counts from zero at the start of the line. For "- " followed by a key of 1100
  // bytes, the key starts at 2 and the colon is at 1102, so the length compared is 1100.
  const size_t colon = line_start + column;
  if (message == YAML::ErrorMsg::MAP_VALUE && colon < text.size() && text[colon] == ':' &&
      colon > at && colon - at > kMaxImplicitKeyBytes &&
      text.substr(at, colon - at).find(": ") == std::string_view::npos) {
    return Sprintf(
        "a mapping key of %d bytes is longer than the %d bytes a key may have on its own line; "
        "a longer key is written after \"? \" with its value on the next line after \": \"",
        colon - at, kMaxImplicitKeyBytes);
  }
  return message;
}

// Works for base 16 and for bases up to 10: with base 8 the upper bound is '8', so 8 and 9 are
// refused. An empty text is no number, which rules out a lone sign.
bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? ascii::IsHexDigit(c) : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// Splits "-0x1F" into sign, base and digits.
struct IntText {
  bool negative = false;
  int base = 10;
  std::string_view digits;
};
// Checks the form and not the range, so an integer of any length passes. The digits are a view
// into the caller's text. A leading zero does not mean octal: 010 is read in base 10.
std::optional<IntText> SplitInt(std::string_view t) {
  IntText out;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    out.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // At least one character must follow the prefix; a bare 0x falls through to the decimal check,
  // which fails on the x.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    out.base = 16;
    t.remove_prefix(2);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
    out.base = 8;
    t.remove_prefix(2);
  }
  if (!IsDigits(t, out.base)) return std::nullopt;
  out.digits = t;
  return out;
}

bool IsFloatText(std::string_view t) {
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && ascii::IsDigit(t[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < t.size() && t[i] == '.') {
    dot = true;
    ++i;
    while (i < t.size() && ascii::IsDigit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  bool exp = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    exp = true;
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t e = 0;
    while (i < t.size() && ascii::IsDigit(t[i])) ++i, ++e;
    if (e == 0) return false;
  }
  // Requiring the end of the text refuses leftovers such as the second dot of 1.2.3.
  return i == t.size() && (dot || exp);
}

}  // namespace

Result<Node> ParseYamlNode(std::string_view text, const YamlLimits& limits) {
  // yaml-cpp skips a byte-order mark without counting it in its positions.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (auto bad = CheckText(text)) return *bad;
  std::istringstream in{std::string(text)};
  TreeBuilder builder(text, limits);
  try {
    YAML::Parser parser(in);
    // Called once, so just the first document becomes a tree. Text without a document sends no
    // node events, and root_ stays as it was constructed.
    parser.HandleNextDocument(builder);
  } catch (const StopParse& stop) {
    return stop.error;
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: line %d: %s", e.mark.line + 1,
                  SyntaxMessage(text, e.mark.line + 1,
                                static_cast<size_t>(std::max(0, e.mark.column)), e.msg));
  } catch (const std::exception& e) {
    return Errorf("yaml: %s", e.what());
  }
  return builder.Take();
}

// ---- scalars -------------------------------------------------------------------------------

std::optional<bool> ParseYamlBool(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

std::optional<uint64_t> ParseYamlUint(std::string_view t) {
  auto split = SplitInt(t);
  // The sign alone decides, so -0 is refused here although ParseYamlInt reads it as 0.
  if (!split || split->negative) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(split->digits.data(), split->digits.data() + split->digits.size(), v,
                           split->base);
  if (r.ec != std::errc() || r.ptr != split->digits.data() + split->digits.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<int64_t> ParseYamlInt(std::string_view t) {
  auto split = SplitInt(t);
  if (!split) return std::nullopt;
  // The magnitude is read unsigned because that of the lowest int64, 9223372036854775808, is one
  // more than an int64 can hold.
  uint64_t mag = 0;
  auto r = std::from_chars(split->digits.data(), split->digits.data() + split->digits.size(), mag,
                           split->base);
  if (r.ec != std::errc() || r.ptr != split->digits.data() + split->digits.size()) {
    return std::nullopt;
  }
  if (split->negative) {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    // Subtracting in unsigned arithmetic wraps by definition, so a magnitude of 2^63 converts to
    // the lowest int64; negating a signed value would overflow there.
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::optional<double> ParseYamlFloat(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Compares the whole text and not the part after the sign, so -.nan is not a number.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // Integers come first because the decimal reading below does not know the 0x and 0o forms: 0x10
  // gives 16.0 here.
  if (auto i = ParseYamlInt(t)) return static_cast<double>(*i);
  if (auto u = ParseYamlUint(t)) return static_cast<double>(*u);
  if (!IsFloatText(t)) return std::nullopt;
  // from_chars takes a leading minus but no plus. The text is not empty here, since IsFloatText
  // asks for at least one digit.
  std::string s(t[0] == '+' ? t.substr(1) : t);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

ScalarKind ResolvePlainScalar(std::string_view t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return ScalarKind::kNull;
  if (ParseYamlBool(t)) return ScalarKind::kBool;
  // Form decides here, so an integer too big for 64 bits is still kInt, and YamlNodeToValue has to
  // deal with its range.
  if (SplitInt(t)) return ScalarKind::kInt;
  if (t == ".nan" || t == ".NaN" || t == ".NAN" || IsFloatText(t)) return ScalarKind::kFloat;
  return ScalarKind::kText;
}

ScalarKind ResolveScalar(const Node& node) {
  if (node.IsNull()) return ScalarKind::kNull;
  if (node.style == Node::Style::kQuoted || node.tag == kStrTag || node.tag == kBinaryTag) {
    return ScalarKind::kText;
  }
  return ResolvePlainScalar(node.text);
}

// ---- trees and values ----------------------------------------------------------------------

Result<Value> YamlNodeToValue(const Node& node) {
  switch (node.type) {
    case Node::Type::kNull:
      return Value();
    case Node::Type::kScalar:
      if (node.tag == kBinaryTag) {
        std::string compact;
        // Base64 is often folded over several lines; the blanks and line breaks go before
        // decoding.
        for (char c : node.text) {
          if (c != '\n' && c != ' ' && c != '\r' && c != '\t') compact.push_back(c);
        }
        auto bytes = DecodeBase64(compact);
        if (!bytes) return Errorf("yaml: line %d: invalid !!binary value", node.line);
        return Value::Bytes(*bytes);
      }
      switch (ResolveScalar(node)) {
        case ScalarKind::kNull:
          return Value();
        case ScalarKind::kBool:
          // The dereference holds because kBool is returned only when ParseYamlBool has accepted
          // this same text.
          return Value(*ParseYamlBool(node.text));
        case ScalarKind::kInt: {
          if (auto i = ParseYamlInt(node.text)) return Value::Int(*i);
          if (auto u = ParseYamlUint(node.text)) return Value::Uint64(*u);
          // Beyond 64 bits a decimal integer reads as the nearest float; other bases stay text.
          auto f = ParseYamlFloat(node.text + ".0");
          return f ? Value(*f) : Value(node.text);
        }
        case ScalarKind::kFloat: {
          auto f = ParseYamlFloat(node.text);
          return f ? Value(*f) : Value(node.text);
        }
        case ScalarKind::kText:
          return Value(node.text);
      }
      return Value(node.text);
    case Node::Type::kSequence: {
      ValueList list;
      list.reserve(node.items.size());
      for (const auto& item : node.items) {
        auto v = YamlNodeToValue(item);
        if (!v) return v.error();
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case Node::Type::kMapping: {
      ValueMap::Entries entries;
      entries.reserve(node.entries.size());
      for (const auto& e : node.entries) {
        auto v = YamlNodeToValue(e.value);
        if (!v) return v.error();
        // The key is kept as text whatever it would resolve to, so the entry 1: x has the key "1".
        entries.emplace_back(e.key, std::move(*v));
      }
      return Value(ValueMap(std::move(entries)));
    }
  }
  return Value();
}

Result<Value> JsonNodeToValue(const Node& node) {
  switch (node.type) {
    case Node::Type::kNull:
      return Value();
    case Node::Type::kScalar: {
      if (node.style == Node::Style::kQuoted) return Value(node.text);
      if (auto b = ParseYamlBool(node.text)) return Value(*b);
      double d = 0;
      auto r = std::from_chars(node.text.data(), node.text.data() + node.text.size(), d);
      // A number outside the range of a double, such as 1e999, is an error here and does not
      // become infinity.
      if (r.ec != std::errc()) return Errorf("json: invalid number %s", node.text);
      return Value(d);
    }
    case Node::Type::kSequence: {
      ValueList list;
      for (const auto& item : node.items) {
        auto v = JsonNodeToValue(item);
        if (!v) return v.error();
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case Node::Type::kMapping: {
      ValueMap::Entries entries;
      for (const auto& e : node.entries) {
        auto v = JsonNodeToValue(e.value);
        if (!v) return v.error();
        entries.emplace_back(e.key, std::move(*v));
      }
      return Value(ValueMap(std::move(entries)));
    }
  }
  return Value();
}

// The json flag goes down through the recursion and changes two things: bytes carry no tag, and a
// float that JSON cannot express is an error. One failing element fails the whole conversion.
Result<Node> ValueToNode(const Value& v, bool json) {
  auto number = [&](const std::string& text) { return Node::Token(text); };
  switch (v.Kind()) {
    case ValueKind::kNull:
      return Node::Null();
    case ValueKind::kText:
      return Node::Text(*v.AsText());
    case ValueKind::kTagged:
      return Node::Text(*v.AsTagged(v.Tag()));
    case ValueKind::kBytes: {
      // Tagged in YAML so that the text reads back as the same bytes rather than as text.
      Node n = Node::Text(EncodeBase64(*v.AsBytesView()));
      if (!json) n.tag = kBinaryTag;
      return n;
    }
    case ValueKind::kBool:
      return Node::Token(*v.AsBool() ? "true" : "false");
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
    case ValueKind::kInt:
      return number(std::to_string(*v.WidenSigned()));
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
    case ValueKind::kUint:
      return number(std::to_string(*v.WidenUnsigned()));
    case ValueKind::kFloat32:
    case ValueKind::kFloat64: {
      int bits = v.Kind() == ValueKind::kFloat32 ? 32 : 64;
      double d = *v.WidenFloat();
      if (json) {
        std::string out;
        if (!AppendJsonFloat(out, d, bits)) {
          return Errorf("json: unsupported value: %s", FormatFloatShortest(d, bits));
        }
        return number(out);
      }
      if (std::isnan(d)) return number(".nan");
      if (std::isinf(d)) return number(d > 0 ? ".inf" : "-.inf");
      std::string text = FormatFloatShortest(d, bits);
      // keep a float a float when read back
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return number(text);
    }
    case ValueKind::kTextList: {
      Node n = Node::Sequence();
      for (const auto& s : *v.AsTextList()) n.items.push_back(Node::Text(s));
      return n;
    }
    case ValueKind::kList: {
      Node n = Node::Sequence();
      for (const auto& e : *v.AsList()) {
        auto c = ValueToNode(e, json);
        if (!c) return c.error();
        n.items.push_back(std::move(*c));
      }
      return n;
    }
    case ValueKind::kMap: {
      Node n = Node::Mapping();
      for (const auto& [k, e] : *v.AsMap()) {
        auto c = ValueToNode(e, json);
        if (!c) return c.error();
        n.Add(k, std::move(*c));
      }
      return n;
    }
    case ValueKind::kTextMap: {
      Node n = Node::Mapping();
      for (const auto& [k, e] : *v.AsTextMap()) n.Add(k, Node::Text(e));
      return n;
    }
    case ValueKind::kObject: {
      // The object is replaced by its plain value, which goes through this switch again with the
      // same json flag.
      auto plain = v.AsObject()->ToValue();
      if (!plain) return Errorf("cannot encode a value of type %s", v.TypeName());
      return ValueToNode(*plain, json);
    }
  }
  return Node::Null();
}

Result<Value> ParseYaml(std::string_view text) {
  // Runs under the default YamlLimits.
  auto node = ParseYamlNode(text);
  if (!node) return node.error();
  return YamlNodeToValue(*node);
}

// ---- writing -------------------------------------------------------------------------------

namespace {

// The emitter decides quoting and escapes only for valid UTF-8: given invalid bytes it writes
// the text plain, and a trailing line break or a ": " inside it then reads back as something
// else. Invalid sequences are written as U+FFFD, as the JSON writer does.
std::string ValidText(std::string_view text) {
  return utf8::Valid(text) ? std::string(text) : utf8::ToValid(text);
}

// The emitter writes a carriage return or another control byte into a plain scalar as is, where
// the reader drops or rejects it: such texts are double-quoted, which escapes them.
bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A text with a double quote or a backslash is single-quoted rather than double-quoted when it
// is quoted at all, so that both stay as written: documents that are expanded as templates
// again after they are written back ({{ Param "p" }}) read the same actions.
void EmitText(YAML::Emitter& e, std::string_view text) {
  // Control characters are tested first because single quotes have no escapes: a text with both a
  // line feed and a backslash needs double quotes. The quoting manipulator applies to the next
  // scalar, so nothing may be written between it and the text.
  if (HasControl(text)) {
    e << YAML::DoubleQuoted;
  } else if (text.find_first_of("\"\\") != std::string_view::npos) {
    e << YAML::SingleQuoted;
  }
  e << ValidText(text);
}

void EmitNode(YAML::Emitter& e, const Node& n) {
  switch (n.type) {
    case Node::Type::kNull:
      e << YAML::Null;
      return;
    case Node::Type::kScalar:
      if (n.tag == kBinaryTag) {
        e << YAML::SecondaryTag("binary") << n.text;
      } else if (n.style == Node::Style::kPlain && (n.text == "true" || n.text == "false")) {
        // Written as a bool, so it comes out bare, in the spelling that EmitYaml sets with
        // SetBoolFormat.
        e << (n.text == "true");
      } else if (n.style == Node::Style::kQuoted &&
                 ResolvePlainScalar(n.text) != ScalarKind::kText) {
        e << YAML::DoubleQuoted << n.text;
      } else {
        EmitText(e, n.text);
      }
      return;
    case Node::Type::kSequence:
      if (n.items.empty()) {
        // Block style has no form for an empty sequence, so it is written as [].
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      e << YAML::BeginSeq;
      for (const auto& item : n.items) EmitNode(e, item);
      e << YAML::EndSeq;
      return;
    case Node::Type::kMapping:
      if (n.entries.empty()) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      e << YAML::BeginMap;
      for (const auto& entry : n.entries) {
        e << YAML::Key;
        // Deliver keeps just the text of a key, so whether it was quoted is unknown here. A key
        // such as 1 or true is written in quotes, and reading it gives the same key text.
        if (ResolvePlainScalar(entry.key) != ScalarKind::kText) {
          e << YAML::DoubleQuoted << entry.key;
        } else {
          EmitText(e, entry.key);
        }
        e << YAML::Value;
        EmitNode(e, entry.value);
      }
      e << YAML::EndMap;
      return;
  }
}

}  // namespace

std::string EmitYaml(const Node& node) {
  YAML::Emitter e;
  // The formats must be set before the tree is written, as they affect only what is emitted after
  // them.
  e.SetNullFormat(YAML::LowerNull);
  e.SetBoolFormat(YAML::TrueFalseBool);
  EmitNode(e, node);
  std::string out = e.c_str();
  out.push_back('\n');
  return out;
}

}  // namespace fq::codec
