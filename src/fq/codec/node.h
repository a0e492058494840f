// codec::Node: the document tree that the YAML and JSON readers produce for described records,
// and that record rendering produces for the YAML writer. It keeps what strict decoding needs
// and the libraries hide behind their own types: scalar text with its quoting, explicit tags,
// key order and line numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fq::codec {

struct NodeEntry;

struct Node {
  enum class Type : uint8_t { kNull, kScalar, kSequence, kMapping };
  // Read: kPlain for a plain YAML scalar or a JSON number/bool, kQuoted for a quoted YAML scalar
  // or a JSON string. Written: kQuoted marks a text (quoted when it would read back as another
  // kind), kPlain a token written as is (numbers, booleans).
  enum class Style : uint8_t { kPlain, kQuoted };

  Type type = Type::kNull;
  Style style = Style::kPlain;
  int line = 0;                    // 1-based; 0 when unknown
  std::string text;                // scalar text
  std::string tag;                 // explicit YAML tag ("!!str"), empty when none
  std::vector<Node> items;         // sequence
  std::vector<NodeEntry> entries;  // mapping, in document order

  bool IsNull() const { return type == Type::kNull; }
  bool IsScalar() const { return type == Type::kScalar; }
  bool IsSequence() const { return type == Type::kSequence; }
  bool IsMapping() const { return type == Type::kMapping; }

  // Defined below NodeEntry: building a Node needs the complete entry type.
  static Node Null();
  static Node Text(std::string_view s);
  static Node Token(std::string_view s);
  static Node Sequence();
  static Node Mapping();
  void Add(std::string_view key, Node value);
  // The entry for `key`, or nullptr.
  const Node* Find(std::string_view key) const;
};

struct NodeEntry {
  std::string key;
  int line = 0;
  Node value;
};

inline Node Node::Null() { return Node(); }
inline Node Node::Text(std::string_view s) {
  Node n;
  n.type = Type::kScalar;
  n.style = Style::kQuoted;
  n.text = s;
  return n;
}
inline Node Node::Token(std::string_view s) {
  Node n;
  n.type = Type::kScalar;
  n.style = Style::kPlain;
  n.text = s;
  return n;
}
inline Node Node::Sequence() {
  Node n;
  n.type = Type::kSequence;
  return n;
}
inline Node Node::Mapping() {
  Node n;
  n.type = Type::kMapping;
  return n;
}
inline void Node::Add(std::string_view key, Node value) {
  entries.push_back(NodeEntry{std::string(key), value.line, std::move(value)});
}
inline const Node* Node::Find(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

}  // namespace fq::codec
