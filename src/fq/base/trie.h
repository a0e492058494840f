// A set of words stored one Unicode character per node, with an optional match condition per
// word and an optional "*" that stands for any non-empty continuation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fq {

class Trie {
 public:
  using Condition = std::function<bool(std::string_view)>;

  struct Record {
    std::string Word;
    Condition MatchCondition;  // may be empty
  };
  struct SearchOption {
    std::string_view Word;
    std::optional<std::string_view> MatchConditionParam;  // nullopt: conditions are not asked
  };

  using Option = std::function<void(Trie&)>;
  static Option WithPrefixSearch();
  static Option WithWords(std::vector<std::string> words);
  static Option WithRecords(std::vector<Record> records);

  explicit Trie(std::initializer_list<Option> options = {});
  Trie(Trie&&) noexcept;
  Trie& operator=(Trie&&) noexcept;
  ~Trie();

  // Adds one word; adding a stored word again replaces its condition.
  void Add(Record record);
  // Safe from several threads once the trie is filled.
  bool Has(const SearchOption& option) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  bool prefix_search_enabled_ = false;
};

}  // namespace fq
