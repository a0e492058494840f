#include "fq/text/timestamp/automaton.h"

#include <algorithm>
#include <cstdlib>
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
           std::vector<uint32_t>& mark, uint32_t stamp, std::vector<int>& stack) {
  stack.assign(set.begin(), set.end());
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

  std::vector<int> stack;
  // `set` is closed in place; most closed sets are known already and are copied only when new.
  auto add_state = [&](std::vector<int>& set) -> int {
    if (set.empty()) return 0;
    Close(states, set, mark, ++stamp, stack);
    if (auto known = ids.find(set); known != ids.end()) return known->second;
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
      pending.push_back(set);
    }
    return it->second;
  };

  dfa.accept_.push_back(kNoAccept);  // the dead state
  dfa.tags_.push_back(0);
  dfa.table_.resize(dfa.classes_, 0);
  pending.emplace_back();
  std::vector<int> first{start};
  dfa.start_ = add_state(first);

  // The classes each state moves on, so that a set's successors are gathered per class from its
  // members' moves instead of asking every member about every class.
  std::vector<std::vector<uint8_t>> moves_on(states.size());
  for (size_t s = 0; s < states.size(); ++s) {
    if (states[s].next < 0) continue;
    for (size_t c = 0; c < dfa.classes_; ++c) {
      if (states[s].on.test(representative[c])) moves_on[s].push_back(static_cast<uint8_t>(c));
    }
  }
  std::vector<std::vector<int>> next(dfa.classes_);
  std::vector<int> set;
  for (size_t id = 1; id < pending.size(); ++id) {
    set.assign(pending[id].begin(), pending[id].end());  // pending grows below
    for (auto& n : next) n.clear();
    for (int s : set) {
      for (uint8_t c : moves_on[s]) next[c].push_back(states[s].next);
    }
    for (size_t c = 0; c < dfa.classes_; ++c) {
      std::sort(next[c].begin(), next[c].end());
      next[c].erase(std::unique(next[c].begin(), next[c].end()), next[c].end());
      int target = add_state(next[c]);
      dfa.table_[id * dfa.classes_ + c] = target;
    }
  }
  return dfa;
}

namespace {

// Moore's refinement: states stay together while they agree on being final and on the groups of
// all their successors. Returns the group of every state, the dead state's group being 0.
// Groups are numbered in the order their first state comes; a state's signature (its group and
// its successors' groups) is found by its hash and checked against the first state that had it.
std::vector<int> MinimalGroups(const std::vector<int32_t>& table, size_t classes,
                               const std::vector<bool>& final_states) {
  const size_t n = final_states.size();
  std::vector<int> group(n);
  for (size_t s = 0; s < n; ++s) group[s] = s == 0 ? 0 : (final_states[s] ? 2 : 1);
  size_t cap = 16;
  while (cap < 2 * n) cap *= 2;
  std::vector<int32_t> slots(cap);
  std::vector<int32_t> first_of;  // the first state of each new group
  std::vector<int> next(n);
  size_t count = 0;
  for (;;) {
    std::fill(slots.begin(), slots.end(), -1);
    first_of.clear();
    for (size_t s = 0; s < n; ++s) {
      const int32_t* row = table.data() + s * classes;
      uint64_t h = static_cast<uint64_t>(group[s]) * 0x9e3779b97f4a7c15ull;
      for (size_t c = 0; c < classes; ++c) {
        h = (h ^ static_cast<uint64_t>(group[row[c]])) * 0x100000001b3ull;
      }
      h ^= h >> 29;
      size_t i = static_cast<size_t>(h) & (cap - 1);
      for (;; i = (i + 1) & (cap - 1)) {
        const int32_t g = slots[i];
        if (g < 0) {
          slots[i] = static_cast<int32_t>(first_of.size());
          next[s] = static_cast<int>(first_of.size());
          first_of.push_back(static_cast<int32_t>(s));
          break;
        }
        const size_t r = static_cast<size_t>(first_of[g]);
        if (group[r] != group[s]) continue;
        const int32_t* other = table.data() + r * classes;
        size_t c = 0;
        while (c < classes && group[other[c]] == group[row[c]]) ++c;
        if (c == classes) {
          next[s] = g;
          break;
        }
      }
    }
    if (first_of.size() == count) break;
    count = first_of.size();
    group.swap(next);
  }
  // Numbered again so that the dead state's group comes first.
  std::vector<int> order(n, -1);
  int numbered = 0;
  order[group[0]] = numbered++;
  for (size_t s = 1; s < n; ++s) {
    if (order[group[s]] < 0) order[group[s]] = numbered++;
  }
  for (auto& g : group) g = order[g];
  return group;
}

// A fixed random key per forward state: a set's hash is the exclusive or of its members' keys,
// kept up to date as members are added.
std::vector<uint64_t> StateKeys(size_t states) {
  std::vector<uint64_t> keys(states);
  uint64_t x = 0;
  for (auto& k : keys) {
    x += 0x9e3779b97f4a7c15ull;
    uint64_t y = x;
    y = (y ^ (y >> 30)) * 0xbf58476d1ce4e5b9ull;
    y = (y ^ (y >> 27)) * 0x94d049bb133111ebull;
    k = y ^ (y >> 31);
  }
  return keys;
}

}  // namespace

Dfa Dfa::StartsOf(const Dfa& forward) {
  const size_t states = forward.StateCount();
  const size_t classes = forward.classes_;
  const size_t words = (states + 63) / 64;
  // Where each state is entered from: for k in [offset[t], offset[t + 1]), state pred[k] moves
  // to t on class pred_class[k]. Only the moves that exist are listed, so that a set's
  // successors cost one step per move into its members.
  std::vector<uint32_t> offset(states + 1, 0);
  for (size_t s = 1; s < states; ++s) {
    for (size_t c = 0; c < classes; ++c) ++offset[forward.table_[s * classes + c] + 1];
  }
  for (size_t i = 1; i < offset.size(); ++i) offset[i] += offset[i - 1];
  std::vector<uint32_t> pred(offset.back());
  std::vector<uint8_t> pred_class(offset.back());
  {
    std::vector<uint32_t> fill(offset.begin(), offset.end() - 1);
    for (size_t s = 1; s < states; ++s) {
      for (size_t c = 0; c < classes; ++c) {
        const uint32_t k = fill[forward.table_[s * classes + c]]++;
        pred[k] = static_cast<uint32_t>(s);
        pred_class[k] = static_cast<uint8_t>(c);
      }
    }
  }
  // The walk's set holds the forward states from which the text read so far (from its current
  // byte on) has a prefix that is accepted; every position may end a word, so the final states
  // are always in it. Sets are bit rows of `words` words, kept one after the other in `sets`.
  const std::vector<uint64_t> key = StateKeys(states);
  std::vector<uint64_t> finals(words, 0);
  uint64_t finals_hash = 0;
  for (size_t s = 1; s < states; ++s) {
    if (forward.accept_[s] != kNoAccept) {
      finals[s / 64] |= uint64_t{1} << (s % 64);
      finals_hash ^= key[s];
    }
  }
  const size_t start_word = static_cast<size_t>(forward.start_) / 64;
  const uint64_t start_bit = uint64_t{1} << (forward.start_ % 64);
  if (finals[start_word] & start_bit) std::abort();  // the empty text is no word

  // Every successor holds the final states and their predecessors on its class: that part is
  // the same for every set, so it is made once per class, and a set adds the predecessors of
  // its other members.
  std::vector<uint64_t> base(classes * words);
  std::vector<uint64_t> base_hash(classes, finals_hash);
  for (size_t c = 0; c < classes; ++c) std::copy(finals.begin(), finals.end(), &base[c * words]);
  auto add = [&](uint64_t* rows, uint64_t* hashes, uint32_t k) {
    const size_t c = pred_class[k];
    uint64_t& w = rows[c * words + pred[k] / 64];
    const uint64_t bit = uint64_t{1} << (pred[k] % 64);
    if (w & bit) return;
    w |= bit;
    hashes[c] ^= key[pred[k]];
  };
  for (size_t t = 1; t < states; ++t) {
    if (forward.accept_[t] == kNoAccept) continue;
    for (uint32_t k = offset[t]; k < offset[t + 1]; ++k) add(base.data(), base_hash.data(), k);
  }

  std::vector<uint64_t> sets(words, 0);  // the dead state, never entered
  std::vector<uint64_t> hashes(1, 0);
  size_t cap = 1024;
  std::vector<int32_t> slots(cap, -1);
  // Most sets are met again: they are copied only when new.
  auto id_of = [&](const uint64_t* set, uint64_t hash) {
    if (2 * hashes.size() > cap) {
      cap *= 2;
      slots.assign(cap, -1);
      for (size_t id = 1; id < hashes.size(); ++id) {
        size_t i = hashes[id] & (cap - 1);
        while (slots[i] >= 0) i = (i + 1) & (cap - 1);
        slots[i] = static_cast<int32_t>(id);
      }
    }
    size_t i = hash & (cap - 1);
    for (; slots[i] >= 0; i = (i + 1) & (cap - 1)) {
      const auto id = static_cast<size_t>(slots[i]);
      if (hashes[id] == hash && std::equal(set, set + words, &sets[id * words])) {
        return static_cast<int>(id);
      }
    }
    const int id = static_cast<int>(hashes.size());
    slots[i] = id;
    hashes.push_back(hash);
    sets.insert(sets.end(), set, set + words);
    return id;
  };
  const int first = id_of(finals.data(), finals_hash);
  std::vector<int32_t> table;
  std::vector<uint64_t> next(classes * words);
  std::vector<uint64_t> next_hash(classes);
  std::vector<uint8_t> touched(classes);
  std::vector<int> base_id(classes, -1);
  std::vector<uint32_t> members;
  for (size_t id = 1; id < hashes.size(); ++id) {
    members.clear();
    for (size_t w = 0; w < words; ++w) {
      for (uint64_t bits = sets[id * words + w] & ~finals[w]; bits != 0; bits &= bits - 1) {
        members.push_back(static_cast<uint32_t>(w * 64 + __builtin_ctzll(bits)));
      }
    }
    std::fill(touched.begin(), touched.end(), 0);
    for (uint32_t t : members) {
      for (uint32_t k = offset[t]; k < offset[t + 1]; ++k) {
        const size_t c = pred_class[k];
        if (!touched[c]) {
          touched[c] = 1;
          std::copy(&base[c * words], &base[c * words] + words, &next[c * words]);
          next_hash[c] = base_hash[c];
        }
        add(next.data(), next_hash.data(), k);
      }
    }
    for (size_t c = 0; c < classes; ++c) {
      int target;
      if (touched[c]) {
        target = id_of(&next[c * words], next_hash[c]);
      } else {
        if (base_id[c] < 0) base_id[c] = id_of(&base[c * words], base_hash[c]);
        target = base_id[c];
      }
      table.resize(hashes.size() * classes, 0);
      table[id * classes + c] = target;
    }
  }
  std::vector<bool> final_states(hashes.size(), false);
  for (size_t id = 1; id < hashes.size(); ++id)
    final_states[id] = (sets[id * words + start_word] & start_bit) != 0;

  return Minimised(forward.class_of_, classes, table, final_states, first);
}

Dfa Dfa::Minimised(const std::vector<uint8_t>& class_of, size_t classes,
                   const std::vector<int32_t>& table, const std::vector<bool>& final_states,
                   int start) {
  const std::vector<int> group = MinimalGroups(table, classes, final_states);
  const int groups = *std::max_element(group.begin(), group.end()) + 1;
  Dfa out;
  out.class_of_ = class_of;
  out.classes_ = classes;
  out.table_.assign(static_cast<size_t>(groups) * classes, 0);
  out.accept_.assign(groups, kNoAccept);
  out.tags_.assign(groups, 0);
  for (size_t s = 1; s < final_states.size(); ++s) {
    for (size_t c = 0; c < classes; ++c) {
      out.table_[group[s] * classes + c] = group[table[s * classes + c]];
    }
    if (final_states[s]) out.accept_[group[s]] = 0;
  }
  out.start_ = group[start];
  return out;
}

Dfa Dfa::Blind(const Dfa& starts, const ByteSet& blind) {
  const size_t classes = starts.classes_;
  std::vector<bool> blind_class(classes, false);
  for (int b = 0; b < 256; ++b) {
    if (blind.test(static_cast<size_t>(b))) blind_class[starts.class_of_[b]] = true;
  }
  // Each state is a set of states of `starts`: those some text of the same bytes outside
  // `blind` leaves it in. A class of `blind` moves each member to every state a class of
  // `blind` moves it to; another class moves it as in `starts`.
  std::map<std::vector<int>, int> ids;
  std::vector<std::vector<int>> sets;
  sets.emplace_back();  // the dead state, never entered
  auto id_of = [&](std::vector<int> set) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    auto [it, added] = ids.try_emplace(set, static_cast<int>(sets.size()));
    if (added) sets.push_back(std::move(set));
    return it->second;
  };
  const int first = id_of({starts.start_});
  std::vector<int32_t> table;
  std::vector<int> next;
  for (size_t id = 1; id < sets.size(); ++id) {
    table.resize(sets.size() * classes, 0);
    next.clear();
    for (const int s : sets[id]) {
      for (size_t c = 0; c < classes; ++c) {
        if (blind_class[c]) next.push_back(starts.table_[static_cast<size_t>(s) * classes + c]);
      }
    }
    const int blind_target = next.empty() ? 0 : id_of(next);
    for (size_t c = 0; c < classes; ++c) {
      int target = blind_target;
      if (!blind_class[c]) {
        next.clear();
        for (const int s : sets[id]) {
          next.push_back(starts.table_[static_cast<size_t>(s) * classes + c]);
        }
        target = id_of(next);
      }
      table.resize(sets.size() * classes, 0);
      table[id * classes + c] = target;
    }
  }
  std::vector<bool> final_states(sets.size(), false);
  for (size_t id = 1; id < sets.size(); ++id) {
    for (const int s : sets[id]) {
      if (starts.accept_[s] != kNoAccept) final_states[id] = true;
    }
  }
  return Minimised(starts.class_of_, classes, table, final_states, first);
}

}  // namespace fq::text::timestamp::internal
