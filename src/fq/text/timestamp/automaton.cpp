#include "fq/text/timestamp/automaton.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace fq::text::timestamp::internal {

ByteSet Bytes(std::string_view chars) {
  ByteSet set;
  for (char c : chars) set.set(static_cast<unsigned char>(c));
  return set;
}

ByteSet ByteRange(unsigned char first, unsigned char last) {
  ByteSet set;
  for (unsigned c = first; c <= last; ++c) set.set(c);
  return set;
}

int NfaBuilder::NewState() {
  states_.emplace_back();
  return static_cast<int>(states_.size()) - 1;
}

NfaBuilder::Fragment NfaBuilder::Set(const ByteSet& set, uint8_t tags) {
  int s = NewState();
  int e = NewState();
  states_[s].on = set;
  states_[s].next = e;
  states_[e].tags = tags;
  return {s, e};
}

NfaBuilder::Fragment NfaBuilder::Literal(std::string_view text, uint8_t tags) {
  Fragment f = Empty();
  for (char c : text) f = Seq(f, Set(Bytes(std::string_view(&c, 1)), tags));
  return f;
}

NfaBuilder::Fragment NfaBuilder::Empty() {
  int s = NewState();
  return {s, s};
}

NfaBuilder::Fragment NfaBuilder::Seq(Fragment a, Fragment b) {
  Connect(a.end, b.start);
  return {a.start, b.end};
}

NfaBuilder::Fragment NfaBuilder::Alt(const std::vector<Fragment>& options) {
  int s = NewState();
  int e = NewState();
  for (const Fragment& f : options) {
    Connect(s, f.start);
    Connect(f.end, e);
  }
  return {s, e};
}

NfaBuilder::Fragment NfaBuilder::Star(Fragment a) {
  int s = NewState();
  int e = NewState();
  Connect(s, a.start);
  Connect(s, e);
  Connect(a.end, a.start);
  Connect(a.end, e);
  return {s, e};
}

NfaBuilder::Fragment NfaBuilder::Plus(Fragment a) {
  int s = NewState();
  int e = NewState();
  Connect(s, a.start);
  Connect(a.end, a.start);
  Connect(a.end, e);
  return {s, e};
}

NfaBuilder::Fragment NfaBuilder::Opt(Fragment a) {
  int s = NewState();
  int e = NewState();
  Connect(s, a.start);
  Connect(s, e);
  Connect(a.end, e);
  return {s, e};
}

void NfaBuilder::Accept(int state, int priority) {
  states_[state].accept = std::min(states_[state].accept, priority);
}

namespace {

struct VectorHash {
  size_t operator()(const std::vector<int>& v) const {
    size_t h = v.size();
    for (int x : v) h = h * 1000003u ^ static_cast<size_t>(x);
    return h;
  }
};

void Close(const std::vector<NfaBuilder::State>& states, std::vector<int>& set,
           std::vector<uint32_t>& mark, uint32_t stamp) {
  std::vector<int> stack = set;
  for (int s : set) mark[s] = stamp;
  while (!stack.empty()) {
    int s = stack.back();
    stack.pop_back();
    for (int t : states[s].eps) {
      if (mark[t] != stamp) {
        mark[t] = stamp;
        set.push_back(t);
        stack.push_back(t);
      }
    }
  }
  std::sort(set.begin(), set.end());
}

}  // namespace

Dfa Dfa::Build(const NfaBuilder& nfa, int start) {
  const auto& states = nfa.states();
  Dfa dfa;

  // Bytes that every transition treats alike share one column of the table.
  std::map<std::vector<bool>, uint8_t> classes;
  std::vector<ByteSet> sets;
  {
    std::unordered_set<ByteSet> distinct;
    for (const auto& s : states) {
      if (s.next >= 0 && distinct.insert(s.on).second) sets.push_back(s.on);
    }
  }
  std::vector<int> representative;
  for (unsigned b = 0; b < 256; ++b) {
    std::vector<bool> signature(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) signature[i] = sets[i].test(b);
    auto [it, added] = classes.emplace(std::move(signature), static_cast<uint8_t>(classes.size()));
    if (added) representative.push_back(static_cast<int>(b));
    dfa.class_of_[b] = it->second;
  }
  dfa.classes_ = classes.size();

  std::vector<uint32_t> mark(states.size(), 0);
  uint32_t stamp = 0;
  std::unordered_map<std::vector<int>, int, VectorHash> ids;
  std::vector<std::vector<int>> pending;

  auto add_state = [&](std::vector<int> set) -> int {
    if (set.empty()) return 0;
    Close(states, set, mark, ++stamp);
    auto [it, added] = ids.emplace(set, static_cast<int>(dfa.accept_.size()));
    if (added) {
      int accept = kNoAccept;
      uint8_t tags = 0;
      for (int s : set) {
        accept = std::min(accept, states[s].accept);
        tags |= states[s].tags;
      }
      dfa.accept_.push_back(accept);
      dfa.tags_.push_back(tags);
      dfa.table_.resize(dfa.accept_.size() * dfa.classes_, 0);
      pending.push_back(std::move(set));
    }
    return it->second;
  };

  dfa.accept_.push_back(kNoAccept);  // the dead state
  dfa.tags_.push_back(0);
  dfa.table_.resize(dfa.classes_, 0);
  pending.emplace_back();
  dfa.start_ = add_state({start});

  std::vector<int> next;
  for (size_t id = 1; id < pending.size(); ++id) {
    std::vector<int> set = pending[id];
    for (size_t c = 0; c < dfa.classes_; ++c) {
      next.clear();
      for (int s : set) {
        if (states[s].next >= 0 && states[s].on.test(representative[c])) {
          next.push_back(states[s].next);
        }
      }
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      int target = add_state(next);
      dfa.table_[id * dfa.classes_ + c] = target;
    }
  }
  return dfa;
}

}  // namespace fq::text::timestamp::internal
