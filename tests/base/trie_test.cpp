/*
 * Builds tries with different options and looks words up in them, with and without a parameter for
 * the stored condition. One table runs the lookups over shared tries, and a second test adds the
 * same word twice.
 */
#include "fq/base/trie.h"

#include <gtest/gtest.h>

namespace fq {
namespace {

TEST(Trie, FindsStoredWordsWithConditionsAndWildcards) {
  Trie words({Trie::WithWords({"cpu", "cpu_total", "héllo", "中文"})});
  Trie prefixed({Trie::WithPrefixSearch(), Trie::WithWords({"host.*"})});
  // With prefix search a trailing star is a wildcard; without it, as in the next trie, the star is
  // an ordinary character.
  Trie star({Trie::WithPrefixSearch(), Trie::WithWords({"*"})});
  Trie plain_star({Trie::WithWords({"*"})});
  Trie drop({Trie::WithPrefixSearch(),
             Trie::WithRecords({{"k8s_namespace", [](std::string_view p) { return p == "k8s"; }}}),
             Trie::WithWords({"any_category"})});
  Trie empty;

  struct Case {
    const Trie* trie;
    std::string_view word;
    // Passed to the condition stored with the word. With no parameter the condition does not
    // reject, so k8s_namespace is found; "processor" makes it fail.
    std::optional<std::string_view> param;
    bool want;
  };
  // "host.*" needs something after the dot, so "host." is not found. The empty word is found even
  // in an empty trie.
  const Case cases[] = {
      {&words, "cpu", {}, true},
      {&words, "cpu_total", {}, true},
      {&words, "cp", {}, false},
      {&words, "cpu_t", {}, false},
      {&words, "héllo", {}, true},
      {&words, "hèllo", {}, false},
      {&words, "中文", {}, true},
      {&words, "中", {}, false},
      {&prefixed, "host.name", {}, true},
      {&prefixed, "host.", {}, false},
      {&prefixed, "hos", {}, false},
      {&star, "anything", {}, true},
      {&star, "", {}, true},
      {&plain_star, "x", {}, false},
      {&plain_star, "*", {}, true},
      {&drop, "k8s_namespace", "k8s", true},
      {&drop, "k8s_namespace", "processor", false},
      {&drop, "k8s_namespace", {}, true},
      {&drop, "any_category", "processor", true},
      {&empty, "", {}, true},
      {&empty, "a", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    EXPECT_EQ(c.trie->Has({c.word, c.param}), c.want);
  }
}

TEST(Trie, LatestAdditionReplacesCondition) {
  Trie t;
  t.Add({"w", [](std::string_view) { return false; }});
  EXPECT_FALSE(t.Has({"w", "p"}));
  t.Add({"w", [](std::string_view) { return true; }});
  EXPECT_TRUE(t.Has({"w", "p"}));
}

}  // namespace
}  // namespace fq
