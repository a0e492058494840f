/*
 * Checks a registry that maps names to factories: registering, looking up, listing, and replacing
 * an entry for a while. Lookups give a result holding a pointer to the factory, hence the double
 * dereference before a call. Failures come back as errors whose text is built from the kind given
 * to the constructor, or by a function given in its place.
 */
#include "fq/base/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fq {
namespace {

using ::testing::ElementsAre;
using Factory = std::function<std::string()>;

TEST(Registry, DuplicateAndUnknownNamesAreErrors) {
  Registry<Factory> inputs("input");
  ASSERT_TRUE(inputs.Register("file", [] { return std::string("file input"); }));
  auto twice = inputs.Register("file", [] { return std::string("other"); });
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "input type \"file\" is already registered");
  EXPECT_EQ((**inputs.Find("file"))(), "file input") << "the first registration stays";

  auto unknown = inputs.Find("kafka");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown input type \"kafka\"");

  Registry<Factory> outputs("output", [](std::string_view name) {
    return "output type " + std::string(name) + " is not supported";
  });
  EXPECT_EQ(outputs.Find("x").error().message(), "output type x is not supported");
}

TEST(Registry, ReplacementLastsForItsScope) {
  Registry<Factory> r("processor");
  ASSERT_TRUE(r.Register("b", [] { return std::string("real b"); }));
  ASSERT_TRUE(r.Register("a", [] { return std::string("real a"); }));
  // Taken before the replacement, to show that swapping the entry doesn't disturb a factory
  // someone already holds.
  auto held = *r.Find("b");
  {
    // The returned objects must be kept in named variables: the replacement ends when they are
    // destroyed, at the closing brace.
    auto fake_b = r.Replace("b", [] { return std::string("fake b"); });
    auto fake_c = r.Replace("c", [] { return std::string("fake c"); });
    EXPECT_EQ((**r.Find("b"))(), "fake b");
    EXPECT_EQ((**r.Find("a"))(), "real a") << "other names are untouched";
    // Names come sorted, not in the order of registration, which was "b" before "a".
    EXPECT_THAT(r.Names(), ElementsAre("a", "b", "c"));
    EXPECT_EQ((*held)(), "real b") << "a factory found earlier stays usable";
  }
  EXPECT_EQ((**r.Find("b"))(), "real b");
  EXPECT_FALSE(r.Contains("c")) << "a name that was not registered goes again";
  EXPECT_THAT(r.Names(), ElementsAre("a", "b"));
}

}  // namespace
}  // namespace fq
