/*
 * Checks small runtime helpers: attribute name lookup, host name and IP resolution, the choice of
 * a virtual network device, and errors that carry a separate user message. Table tests name the
 * failing row through SCOPED_TRACE. The host IP and the environment are process-wide, so the tests
 * that change them clear them again before returning. The device tests build their own link tree
 * and read warnings from a capture logger.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fq/runtime/attribute_names.h"
#include "fq/runtime/host.h"
#include "fq/runtime/internal/host_testing.h"
#include "fq/runtime/user_error.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::runtime {
namespace {

TEST(AttributeNameConversion, ExactCaseSensitiveLookup) {
  // Pins the size of the table, so an added or dropped name is noticed even when no row below
  // covers it.
  EXPECT_EQ(AttributeNameConversion().size(), 23u);
  struct Case {
    const char* older;
    std::optional<std::string_view> dotted;
  };
  // Lookup does not fold case: "sourcetype" matches as a spelling of its own, while "SourceType"
  // gives nullopt. "target" maps to itself, so a hit may return the very text it was given.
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
  // An absent OS name and an empty one end the same way.
  EXPECT_EQ(ResolveHostname("", std::nullopt), "unknown");
  EXPECT_EQ(ResolveHostname("", std::string()), "unknown");
  EXPECT_FALSE(Hostname().empty());
}

TEST(Host, HostIPIsFetchedUntilKnownThenKept) {
  internal::ResetHostIPForTesting();  // what earlier tests in this process kept
  EXPECT_EQ(GetHostIP(), "");
  EXPECT_EQ(GetHostIP(), "");

  int calls = 0;
  // The lambda refers to the local calls, so it must not stay installed once this test returns;
  // the second SetHostIPFetchFn replaces it.
  SetHostIPFetchFn([&calls] {
    ++calls;
    // An empty string means not known yet, so calls 1 and 2 keep nothing and the third GetHostIP
    // gets the address.
    return calls < 3 ? std::string() : std::string("10.1.2.3");
  });
  EXPECT_EQ(GetHostIP(), "");
  EXPECT_EQ(GetHostIP(), "");
  EXPECT_EQ(GetHostIP(), "10.1.2.3");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(GetHostIP(), "10.1.2.3");
  EXPECT_EQ(calls, 3);

  // A kept address wins over a newly set fetch function.
  SetHostIPFetchFn([] { return std::string("192.168.0.9"); });
  EXPECT_EQ(GetHostIP(), "10.1.2.3");
  internal::ResetHostIPForTesting();
}

TEST(Host, RunningAsContainerByPresence) {
  ::setenv("FERNQUILL_AS_DOCKER", "", 1);
  // Set but empty counts, as does "0" below: the value is not read as a yes or no.
  EXPECT_TRUE(IsAgentRunningAsContainer());
  ::setenv("FERNQUILL_AS_DOCKER", "0", 1);
  EXPECT_TRUE(IsAgentRunningAsContainer());
  ::unsetenv("FERNQUILL_AS_DOCKER");
  EXPECT_FALSE(IsAgentRunningAsContainer());
}

// A /sys/class/net of links, as the kernel makes it: virtual devices resolve under
// devices/virtual, physical ones under their bus.
class VirtualNICSample : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    for (const char* dev : {"virtual/net/veth1", "virtual/net/docker0", "pci0/net/ens3"}) {
      fs::create_directories(dir_.path() / "devices" / dev);
    }
    fs::create_directories(dir_.path() / "class/net");
    Link("veth1", "virtual/net/veth1");
    Link("docker0", "virtual/net/docker0");
    Link("ens3", "pci0/net/ens3");
    Link("gone", "pci0/net/gone");  // a link whose target is missing cannot be resolved
  }
  void Link(const char* name, const char* target) {
    // create_symlink does not need its target to exist, which lets "gone" become a dangling link.
    std::filesystem::create_symlink(dir_.path() / "devices" / target,
                                    dir_.path() / "class/net" / name);
  }
  std::string Sample(const Result<std::vector<std::string>>& names) {
    return internal::VirtualNICNameSample(log_, names, (dir_.path() / "class/net/").string());
  }

  test::TempDir dir_{"nic"};
  test::CaptureLogger log_;
};

TEST_F(VirtualNICSample, FirstVirtualElseLastLookedAt) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    Names names;
    std::string want;
  };
  // In the third row lo is skipped, ens3 resolves under pci0, and veth1 is the first to resolve
  // under virtual, so it wins over docker0. In the fourth, gone cannot be resolved but still
  // counts as looked at, so it is returned.
  const Case cases[] = {
      {"only skipped names", {"lo", "eth0", "cbr0"}, "unknown"},
      {"nothing listed", {}, "unknown"},
      {"the first virtual one wins", {"lo", "ens3", "veth1", "docker0"}, "veth1"},
      {"none virtual: the last looked at", {"ens3", "eth0", "gone"}, "gone"},
      {"all unresolvable: the last listed", {"gone", "missing"}, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sample(c.names), c.want);
  }
  EXPECT_TRUE(log_.Has("Can't determine if missing is virtual, symlink evaluation failed, err: "));
  EXPECT_FALSE(log_.Has("Can't determine if ens3")) << "a resolved link is no warning";
  EXPECT_FALSE(log_.Has("Can't determine if eth0")) << "skipped names are not looked at";
}

TEST_F(VirtualNICSample, AFailedListingIsUnknown) {
  EXPECT_EQ(Sample(Errorf("netlink: permission denied")), "unknown");
  EXPECT_THAT(log_.Lines(), ::testing::Contains("ERROR Failed to list network devices, err: "
                                                "netlink: permission denied"));
  EXPECT_FALSE(GetVirtualNICNameSample(log_).empty()) << "this host's own interfaces";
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

  // The error takes the raw text as its message and carries the user object as a detail, so the
  // user message stays reachable.
  fq::Error err = AsError(user);
  EXPECT_EQ(err.message(), "timeout");
  const auto* detail = err.Find<UserErrorDetail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->user()->Message(), "Check the endpoint");
}

}  // namespace
}  // namespace fq::runtime
