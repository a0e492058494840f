/*
 * Checks a collector that joins several errors into one message. Append takes plain errors,
 * results and optional errors alike and skips those that hold no error, after which ErrorOrNil and
 * AsResult report the outcome. A table covers the wording, and the closing checks cover the count
 * and what the joined error keeps.
 */
#include "fq/base/multierr.h"

#include <gtest/gtest.h>

#include "fq/base/format.h"

namespace fq {
namespace {

TEST(Multierr, TextListsEveryPresentMember) {
  const Result<void> ok = Ok();
  const Result<int> failed = Error("bad port");
  const std::optional<Error> none;
  multierr::Error nested;
  nested.Append(Error("x"), Error("y"));

  struct Case {
    const char* name;
    multierr::Error list;
    std::optional<std::string_view> want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, std::nullopt});
  cases.push_back({"only successes", multierr::Error().Append(ok, none), std::nullopt});
  cases.push_back({"one", multierr::Error().Append(ok, Error("a")), "1 errors occurred:\n\t- a\n"});
  cases.push_back({"two", multierr::Error().Append(Error("a"), none, failed),
                   "2 errors occurred:\n\t- a\n\t- bad port\n"});
  // The nested list counts as one member, so the total is 2 and not 3. Its text already ends in a
  // newline, which causes the blank line before "z".
  cases.push_back({"nested list keeps its own lines",
                   multierr::Error().Append(*nested.ErrorOrNil(), Error("z")),
                   "2 errors occurred:\n\t- 2 errors occurred:\n\t- x\n\t- y\n\n\t- z\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.list.ErrorOrNil();
    // This must stop the test on a mismatch, since the wanted text is dereferenced below whenever
    // an error is present.
    ASSERT_EQ(err.has_value(), c.want.has_value());
    if (err) {
      EXPECT_EQ(err->message(), *c.want);
    }
    EXPECT_EQ(c.list.AsResult().has_value(), !c.want.has_value());
  }
  EXPECT_EQ(multierr::Error().Append(ok, none, Error("a"), failed).Len(), 2u);
  // The result is a plain error: the members are not behind it.
  Error sentinel = Error::Sentinel("gone");
  EXPECT_FALSE(multierr::Error().Append(sentinel).ErrorOrNil()->Is(sentinel));
}

}  // namespace
}  // namespace fq
