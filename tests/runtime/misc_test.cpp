#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "fq/runtime/attribute_names.h"
#include "fq/runtime/host.h"
#include "fq/runtime/internal/host_testing.h"
#include "fq/runtime/user_error.h"

namespace fq::runtime {
namespace {

TEST(AttributeNameConversion, ExactCaseSensitiveLookup) {
  EXPECT_EQ(AttributeNameConversion().size(), 23u);
  struct Case {
    const char* older;
    std::optional<std::string_view> dotted;
  };
  const Case cases[] = {
      {"sourceType", "source.type"},
      {"sourcetype", "source.type"},
      {"source_type", "source.type"},
      {"SourceType", std::nullopt},
      {"target", "target"},
      {"reason", "reason"},
      {"file_glob_path", "fq.filepath"},
      {"k8s_controller_kind", "k8s.controller.kind"},
      {"name", "metric.name"},
      {"Name", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.older);
    EXPECT_EQ(ConvertAttributeName(c.older), c.dotted);
  }
}

TEST(Host, HostnameRule) {
  EXPECT_EQ(ResolveHostname("override-name", std::string("os-name")), "override-name");
  EXPECT_EQ(ResolveHostname("", std::string("os-name")), "os-name");
  EXPECT_EQ(ResolveHostname("", std::nullopt), "unknown");
  EXPECT_EQ(ResolveHostname("", std::string()), "unknown");
  EXPECT_FALSE(Hostname().empty());
}

TEST(Host, HostIPIsFetchedUntilKnownThenKept) {
  internal::ResetHostIPForTesting();  // what earlier tests in this process kept
  EXPECT_EQ(GetHostIP(), "");
  EXPECT_EQ(GetHostIP(), "");

  int calls = 0;
  SetHostIPFetchFn([&calls] {
    ++calls;
    return calls < 3 ? std::string() : std::string("10.1.2.3");
  });
  EXPECT_EQ(GetHostIP(), "");
  EXPECT_EQ(GetHostIP(), "");
  EXPECT_EQ(GetHostIP(), "10.1.2.3");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(GetHostIP(), "10.1.2.3");
  EXPECT_EQ(calls, 3);

  SetHostIPFetchFn([] { return std::string("192.168.0.9"); });
  EXPECT_EQ(GetHostIP(), "10.1.2.3");
  internal::ResetHostIPForTesting();
}

TEST(Host, RunningAsContainerByPresence) {
  ::setenv("FERNQUILL_AS_DOCKER", "", 1);
  EXPECT_TRUE(IsAgentRunningAsContainer());
  ::setenv("FERNQUILL_AS_DOCKER", "0", 1);
  EXPECT_TRUE(IsAgentRunningAsContainer());
  ::unsetenv("FERNQUILL_AS_DOCKER");
  EXPECT_FALSE(IsAgentRunningAsContainer());
}

TEST(UserError, RawTextAndMessageAreSeparate) {
  auto user = NewUserError("dial tcp 10.0.0.1:443: connection refused", "Destination unreachable");
  EXPECT_EQ(user->Error(), "dial tcp 10.0.0.1:443: connection refused");
  EXPECT_EQ(user->Message(), "Destination unreachable");
  user->SetMessage("Check the endpoint");
  EXPECT_EQ(user->Message(), "Check the endpoint");
  EXPECT_EQ(user->Error(), "dial tcp 10.0.0.1:443: connection refused");
  user->SetError("timeout");
  EXPECT_EQ(user->Error(), "timeout");

  fq::Error err = AsError(user);
  EXPECT_EQ(err.message(), "timeout");
  const auto* detail = err.Find<UserErrorDetail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->user()->Message(), "Check the endpoint");
}

}  // namespace
}  // namespace fq::runtime
