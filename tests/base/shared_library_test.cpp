#include "fq/base/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace fq {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A library opened at its first use: the functions it has are bound and callable, and what
// keeps it from serving (the library or one of its functions missing) is one error naming it.
TEST(SharedLibrary, BindsWhatItHasAndNamesWhatIsMissing) {
  struct Case {
    const char* soname;
    std::vector<const char*> names;
    const char* error;  // the error's start; empty: none
  };
  const Case cases[] = {
      {"libc.so.6", {"strlen"}, ""},
      {"libc.so.6",
       {"strlen", "fq_no_such_function", "fq_nor_this"},
       "libc.so.6 has no fq_no_such_function"},
      {"libfq-no-such-library.so.0", {"strlen"}, "cannot load libfq-no-such-library.so.0: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    SharedLibrary lib(c.soname);
    using Length = size_t (*)(const char*);
    std::vector<Length> bound(c.names.size());
    for (size_t i = 0; i < c.names.size(); ++i) lib.Bind(bound[i], c.names[i]);
    auto done = lib.Done();
    if (*c.error == '\0') {
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(bound[0]("four"), 4u);
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().message(), StartsWith(c.error));
    EXPECT_THAT(done.error().message(), ::testing::Not(HasSubstr("fq_nor_this")))
        << "the first failure is the one told";
  }
}

}  // namespace
}  // namespace fq
