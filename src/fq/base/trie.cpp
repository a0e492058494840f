/*
 * Stores words as paths of decoded characters below a root node and looks them up by walking the
 * same path. Options run inside the constructor, in list order, and fill the trie through Add. Has
 * follows the searched word and, with prefix search on, tries a "*" child before it takes the next
 * character.
 */
#include "fq/base/trie.h"

#include "fq/base/utf8.h"

namespace fq {

struct Trie::Node {
  std::unordered_map<uint32_t, std::unique_ptr<Node>> children;
  // Stays empty on a node that is merely passed through, which is how Has tells "ab" from a stored
  // "abc".
  std::string word;
  Condition condition;

  const Node* Child(uint32_t rune) const {
    auto it = children.find(rune);
    return it == children.end() ? nullptr : it->second.get();
  }
};

namespace {
constexpr uint32_t kWildcard = '*';
}  // namespace

Trie::Option Trie::WithPrefixSearch() {
  return [](Trie& t) { t.prefix_search_enabled_ = true; };
}

Trie::Option Trie::WithWords(std::vector<std::string> words) {
  return [words = std::move(words)](Trie& t) {
    for (const auto& w : words) t.Add(Record{w, nullptr});
  };
}

Trie::Option Trie::WithRecords(std::vector<Record> records) {
  return [records = std::move(records)](Trie& t) {
    for (const auto& r : records) t.Add(r);
  };
}

Trie::Trie(std::initializer_list<Option> options) : root_(std::make_unique<Node>()) {
  for (const auto& option : options) option(*this);
}
Trie::Trie(Trie&&) noexcept = default;
Trie& Trie::operator=(Trie&&) noexcept = default;
Trie::~Trie() = default;

void Trie::Add(Record record) {
  Node* node = root_.get();
  std::string_view word = record.Word;
  size_t i = 0;
  while (i < word.size()) {
    auto [rune, width] = utf8::DecodeRune(word.substr(i));
    i += width;
    auto& child = node->children[rune];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  // The view walked above points into record.Word, so the string may be moved only after the loop.
  node->word = std::move(record.Word);
  node->condition = std::move(record.MatchCondition);
}

bool Trie::Has(const SearchOption& option) const {
  auto decide = [&](const Node* node) {
    if (!option.MatchConditionParam || !node->condition) return true;
    return node->condition(*option.MatchConditionParam);
  };
  const Node* node = root_.get();
  std::string_view word = option.Word;
  size_t i = 0;
  while (i < word.size()) {
    if (prefix_search_enabled_) {
      // With "ab*" stored, "abx" is decided at the star below "b", while "ab" ends the loop first
      // and matches only if stored itself.
      if (const Node* star = node->Child(kWildcard)) return decide(star);
    }
    auto [rune, width] = utf8::DecodeRune(word.substr(i));
    i += width;
    node = node->Child(rune);
    if (node == nullptr) return false;
  }
  if (node->word != word) return false;
  return decide(node);
}

}  // namespace fq
