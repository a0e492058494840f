// A small builder of byte automata: Thompson fragments combined into an NFA, then turned into
// one deterministic table by subset construction. The timestamp scanner and the field locator
// are both compiled with it once, at start-up, from constant pattern data.
#pragma once

#include <bitset>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace fq::text::timestamp::internal {

using ByteSet = std::bitset<256>;

ByteSet Bytes(std::string_view chars);
ByteSet ByteRange(unsigned char first, unsigned char last);

inline constexpr int kNoAccept = std::numeric_limits<int>::max();

class NfaBuilder {
 public:
  struct Fragment {
    int start;
    int end;
  };

  // One byte out of `set`; `tags` marks the state reached after it.
  Fragment Set(const ByteSet& set, uint8_t tags = 0);
  Fragment Literal(std::string_view text, uint8_t tags = 0);
  Fragment Empty();
  Fragment Seq(Fragment a, Fragment b);
  Fragment Alt(const std::vector<Fragment>& options);
  Fragment Star(Fragment a);
  Fragment Plus(Fragment a);
  Fragment Opt(Fragment a);

  // Makes `state` a final state of the rule with the given priority (lower wins).
  void Accept(int state, int priority);
  void Connect(int from, int to) { states_[from].eps.push_back(to); }
  int NewState();

  struct State {
    ByteSet on;
    int next = -1;
    std::vector<int> eps;
    int accept = kNoAccept;
    uint8_t tags = 0;
  };
  const std::vector<State>& states() const { return states_; }

 private:
  std::vector<State> states_;
};

// The deterministic table. State 0 is the dead state, so a walk stops when it reaches 0.
class Dfa {
 public:
  static Dfa Build(const NfaBuilder& nfa, int start);

  int start() const { return start_; }
  int Next(int state, unsigned char byte) const {
    return table_[static_cast<size_t>(state) * classes_ + class_of_[byte]];
  }
  // The table of a walk over a text from its end towards its start, over the same byte classes,
  // that marks where the words `forward` accepts begin: after it has read text[n-1] down to
  // text[p] it is in a final state exactly when `forward` accepts some text[p, e) with e > p.
  // It never reaches the dead state; its final states accept with priority 0.
  static Dfa StartsOf(const Dfa& forward);
  // The table of a walk of starts (made by StartsOf) that cannot tell the bytes of `blind`
  // apart: after it has read text[n-1] down to text[p] it is in a final state exactly when
  // `starts` would be for some text with bytes of `blind`, any of them, in the places of those
  // of text. Over the same byte classes; it never reaches the dead state.
  static Dfa Blind(const Dfa& starts, const ByteSet& blind);

  // Priority of the best rule that ends in `state`, or kNoAccept.
  int Accept(int state) const { return accept_[state]; }
  uint8_t Tags(int state) const { return tags_[state]; }
  size_t StateCount() const { return accept_.size(); }
  size_t ClassCount() const { return classes_; }
  uint8_t ClassOf(unsigned char byte) const { return class_of_[byte]; }

 private:
  // The minimal form of `table` (rows of `classes` entries, state 0 the dead state) whose final
  // states accept with priority 0.
  static Dfa Minimised(const std::vector<uint8_t>& class_of, size_t classes,
                       const std::vector<int32_t>& table, const std::vector<bool>& final_states,
                       int start);

  std::vector<uint8_t> class_of_ = std::vector<uint8_t>(256, 0);
  size_t classes_ = 0;
  std::vector<int32_t> table_;
  std::vector<int> accept_;
  std::vector<uint8_t> tags_;
  int start_ = 0;
};

}  // namespace fq::text::timestamp::internal
