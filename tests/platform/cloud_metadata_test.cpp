// The EC2 and GCP instance-metadata clients against loopback fakes: the EC2 tag table, the
// cache and its forgetting, failures never cached; the GCP base fetch, attributes by name,
// failed attributes read empty afterwards, the process's shared names; credential keys refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "fakes/aws/fakes.h"
#include "fq/net/http_server.h"
#include "fq/platform/cloud/ec2.h"
#include "fq/platform/cloud/gcp.h"
#include "support/capture_logger.h"

namespace fq::platform::cloud {
namespace {

using ::testing::HasSubstr;

// ---- EC2 -----------------------------------------------------------------------------------

class EC2 : public ::testing::Test {
 protected:
  // The client asks the metadata fake for the region while it is being built, so the fakes must
  // run and placement/region must be set before a test calls NewClient. The key pair added here
  // has to equal the one that NewClient's environment hands out, or the signatures would not match
  // for AllSigned.
  void SetUp() override {
    keys_->Add("AKIDCLOUD", "cloud-secret");
    ASSERT_TRUE(imds_.Start());
    ASSERT_TRUE(ec2_.Start());
    imds_.Set("placement/region", "eu-west-1");
    imds_.Set("instance-id", "i-1");
    imds_.Set("local-hostname", "ip-10-0-0-1");
  }

  // Builds a client that talks to both loopback fakes. A failure is recorded here and comes back
  // as nullptr, so callers check the pointer with an ASSERT before using it.
  std::shared_ptr<EC2Client> NewClient() {
    EC2Settings s;
    s.metadata_endpoint = imds_.URL();
    s.ec2_endpoint = ec2_.URL();
    // Stands in for the process environment: a name missing from the map reads as unset, whatever
    // the machine running the test has exported. The disabled flag is for the SDK-style credential
    // lookup; the tests still read metadata from imds_ with it set.
    s.session.getenv = [](const char* name) -> std::optional<std::string> {
      const std::map<std::string, std::string> vars = {{"AWS_ACCESS_KEY_ID", "AKIDCLOUD"},
                                                       {"AWS_SECRET_ACCESS_KEY", "cloud-secret"},
                                                       {"AWS_EC2_METADATA_DISABLED", "true"}};
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto c = NewEC2Client(log_, s);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  // Counts the GETs whose path ends with the given text, so a test need not spell the prefix that
  // the client puts before "instance-id". Requests with another method are left out of the count.
  size_t Gets(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : imds_.Requests()) n += r.method == "GET" && r.path.ends_with(path);
    return n;
  }

  test::CaptureLogger log_;
  // Declared before ec2_, whose initializer takes this pointer; members are initialized in the
  // order of declaration.
  std::shared_ptr<test::aws::KeyRing> keys_ = std::make_shared<test::aws::KeyRing>();
  test::aws::ImdsFake imds_;
  test::aws::Ec2Fake ec2_{keys_};
};

TEST_F(EC2, TagTableCacheAndStop) {
  ec2_.SetTags("i-1", {{"kubernetes.io/cluster/prod-eu", "owned"},
                       {"aws:autoscaling:groupName", "web-asg"},
                       {"eks:nodegroup-name", "ng-1"},
                       {"k8s.io/cluster-autoscaler/enabled", "true"},
                       {"local-hostname", "from-a-tag"},
                       {"team", "payments"}});
  auto client = NewClient();
  ASSERT_NE(client, nullptr);

  // Before the tags are loaded an unknown key is a metadata path.
  auto team = client->Get(Background(), "team");
  // This miss must leave nothing behind: the same key is looked up again in the table below and
  // has to give the tag's value "payments".
  EXPECT_FALSE(team);

  struct Case {
    const char* key;
    const char* want;
  };
  // The order matters. "cluster-name" comes first because a name from the tag table is what makes
  // the client load the tags; "team" and the tag form of "local-hostname" can be found only after
  // that.
  const Case cases[] = {
      {"cluster-name", "prod-eu"},
      {"autoscaling-groupName", "web-asg"},
      {"nodegroup-name", "ng-1"},
      {"cluster-autoscaler-enabled", "true"},
      {"team", "payments"},
      {"instance-id", "i-1"},
      {"local-hostname", "from-a-tag"},  // a tag named like a path replaces its cached value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = client->Get(Background(), c.key);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Tags matched by the table are kept under the table's names only.
  EXPECT_FALSE(client->Get(Background(), "kubernetes.io/cluster/prod-eu"));
  // A table name whose tag the instance lacks. It is answered from the tags already loaded, which
  // is why the DescribeTags count below is still 1 after all these lookups.
  auto missing = client->Get(Background(), "ec2-fleet-id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to find tag ec2-fleet-id");
  EXPECT_EQ(ec2_.Count("DescribeTags"), 1u);
  EXPECT_EQ(Gets("instance-id"), 1u);  // loading the tags cached it
  EXPECT_TRUE(ec2_.AllSigned());

  // Stop forgets the cached values but leaves the client usable. The next instance-id lookup goes
  // to the server again (1 becomes 2), and the next tag name loads the tags again (1 becomes 2).
  client->Stop();
  ASSERT_TRUE(client->Get(Background(), "instance-id"));
  EXPECT_EQ(Gets("instance-id"), 2u);
  ASSERT_TRUE(client->Get(Background(), "cluster-name"));
  EXPECT_EQ(ec2_.Count("DescribeTags"), 2u);
}

TEST_F(EC2, FailuresAreReturnedAndNeverCached) {
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  // The value is absent at the first lookup and set before the second. Had the failure been
  // cached, the second lookup would fail too, although the server now knows the path.
  auto absent = client->Get(Background(), "placement/availability-zone");
  ASSERT_FALSE(absent);
  imds_.Set("placement/availability-zone", "eu-west-1a");
  auto now = client->Get(Background(), "placement/availability-zone");
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(*now, "eu-west-1a");

  // Only the next EC2 request is refused, so the same client gets an answer on its second try
  // without any reset in between.
  ec2_.FailNext({403, "UnauthorizedOperation", "denied"});
  auto tags = client->Get(Background(), "nodegroup-name");
  ASSERT_FALSE(tags);
  EXPECT_THAT(tags.error().message(), HasSubstr("failed to get ec2 tags: "));
  // The failed load runs again on the next tag lookup.
  ec2_.SetTags("i-1", {{"eks:nodegroup-name", "ng-2"}});
  auto again = client->Get(Background(), "nodegroup-name");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "ng-2");

  // The check has to see through the spelling: dots in place of slashes and capital letters name
  // the same credential path and are refused as well.
  for (const char* key : {"iam/security-credentials/role", "IAM.Security-Credentials.role",
                          "identity-credentials/ec2/info"}) {
    SCOPED_TRACE(key);
    auto refused = client->Get(Background(), key);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("refusing to read the credential"));
  }
  // The refusal comes before any request is made, so the fake has seen no GET for the role.
  EXPECT_EQ(Gets("security-credentials/role"), 0u);
}

TEST_F(EC2, ConstructionNeedsTheRegion) {
  EC2Settings s;
  s.metadata_endpoint = imds_.URL();
  imds_.Set("placement/region", "");
  // A running server with no values at all: the region lookup gets an answer, but not a region.
  // This separates a missing region from an endpoint that cannot be used, which is tried next with
  // its own message.
  test::aws::ImdsFake empty;
  ASSERT_TRUE(empty.Start());
  s.metadata_endpoint = empty.URL();
  auto c = NewEC2Client(log_, s);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("failed to get region for ec2 tags: "));
  s.metadata_endpoint = "::not a url";
  c = NewEC2Client(log_, s);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("failed to create ec2 metadata client: "));
}

// ---- GCP -----------------------------------------------------------------------------------

// The metadata server: values by path below /computeMetadata/v1/; a request without
// "Metadata-Flavor: Google" is refused with 403, an unknown path answers 404.
class GCPFake {
 public:
  // One handler on "/" serves every path. It strips the root, so
  // "/computeMetadata/v1/instance/zone" is stored and looked up as "instance/zone", while a path
  // outside the root keeps its full form. The server has two threads, hence the lock around both
  // containers.
  GCPFake() : server_({.address = "127.0.0.1", .threads = 2}) {
    server_.Handle("GET", "/", [this](const net::ServerRequest& req, net::ServerResponse& resp) {
      std::lock_guard lock(mu_);
      const std::string_view root = "/computeMetadata/v1/";
      std::string path = req.path.starts_with(root) ? req.path.substr(root.size()) : req.path;
      // Recorded before the header and the value are checked, so requests answered with 403 or 404
      // are counted too. The tests on failed attributes rely on this.
      paths_.push_back(path);
      if (req.header.Get("Metadata-Flavor") != "Google") {
        resp.status = 403;
        return;
      }
      auto it = values_.find(path);
      if (it == values_.end()) {
        resp.status = 404;
        return;
      }
      resp.body = it->second;
    });
    // An ASSERT cannot be used in a constructor, since it returns from the function; a failed
    // start is only recorded here.
    EXPECT_TRUE(server_.Start());
  }
  // The handler uses the mutex and both containers, which are destroyed before server_ because
  // they are declared after it. The server therefore has to stop here, while they still exist.
  ~GCPFake() { server_.Stop(std::chrono::seconds(5)); }
  void Set(std::string path, std::string value) {
    std::lock_guard lock(mu_);
    values_[std::move(path)] = std::move(value);
  }
  void Remove(const std::string& path) {
    std::lock_guard lock(mu_);
    values_.erase(path);
  }
  // Matches the whole path below the root, not its ending: "instance/zone" counts, "zone" alone
  // would not.
  size_t Count(std::string_view path) const {
    std::lock_guard lock(mu_);
    return std::count(paths_.begin(), paths_.end(), path);
  }
  size_t Total() const {
    std::lock_guard lock(mu_);
    return paths_.size();
  }
  // Ends with the slash that the handler strips, so a relative path can be appended directly.
  std::string Root() const { return server_.URL() + "/computeMetadata/v1/"; }

 private:
  net::HttpServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> paths_;
};

class GCP : public ::testing::Test {
 protected:
  // These seven values are what a client fetches as its base, so a test that finds exactly seven
  // requests has seen one complete base fetch. Removing one makes that fetch fail.
  GCP() {
    fake_.Set("project/project-id", "shop-prod");
    fake_.Set("instance/hostname", "vm-1.c.shop-prod.internal");
    fake_.Set("instance/zone", "projects/123/zones/europe-west1-b");
    fake_.Set("instance/id", "4242");
    fake_.Set("instance/name", "vm-1");
    fake_.Set("instance/tags", R"(["http-server","db"])");
    fake_.Set("instance/attributes/cluster-name", "gke-eu");
  }
  // Each client gets a map of its own; only the set of names is shared, and only when the same
  // object is passed in.
  std::shared_ptr<GCPClient> NewClient(std::shared_ptr<AttributeNames> names) {
    return std::make_shared<GCPClient>(NewGCPMetadataServer({.endpoint = fake_.Root()}),
                                       std::move(names));
  }
  GCPFake fake_;
  std::shared_ptr<AttributeNames> names_ = std::make_shared<AttributeNames>();
};

TEST_F(GCP, BaseFetchOnceAndKeysInEitherForm) {
  auto client = NewClient(names_);
  struct Case {
    const char* key;
    const char* want;
  };
  // The values are reshaped on the way: "projects/123/zones/europe-west1-b" keeps only its last
  // segment, and the JSON list ["http-server","db"] becomes "http-server,db". Keys work with or
  // without the leading "instance.".
  const Case cases[] = {
      {"zone", "europe-west1-b"},
      {"instance.zone", "europe-west1-b"},
      {"project.project-id", "shop-prod"},
      {"tags", "http-server,db"},
      {"attributes.cluster-name", "gke-eu"},
      {"instance.hostname", "vm-1.c.shop-prod.internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = client->Get(Background(), c.key);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Seven base requests, once; nothing for the base names afterwards.
  EXPECT_EQ(fake_.Total(), 7u);
  EXPECT_EQ(fake_.Count("instance/zone"), 1u);

  // A name outside the base is fetched on first use, then kept: the short form "machine-type"
  // finds the same entry, so the count stays at 1. Unlike the zone, its value is left as a full
  // path.
  fake_.Set("instance/machine-type", "projects/123/machineTypes/e2-small");
  auto machine = client->Get(Background(), "instance.machine-type");
  ASSERT_TRUE(machine) << machine.error().message();
  EXPECT_EQ(*machine, "projects/123/machineTypes/e2-small");
  EXPECT_EQ(fake_.Count("instance/machine-type"), 1u);
  ASSERT_TRUE(client->Get(Background(), "machine-type"));
  EXPECT_EQ(fake_.Count("instance/machine-type"), 1u);

  client->Stop();
  ASSERT_TRUE(client->Get(Background(), "zone"));
  EXPECT_EQ(fake_.Count("instance/zone"), 2u);
  EXPECT_EQ(fake_.Count("instance/machine-type"), 2u);  // every known name again on a new map

  // A project key other than the id is not an instance attribute: nothing is fetched for it.
  const size_t before = fake_.Total();
  auto number = client->Get(Background(), "project.numeric-project-id");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(),
            "value of GCP metadata attribute project.numeric-project-id was not found in the "
            "metadata map");
  EXPECT_EQ(fake_.Total(), before);

  auto refused = client->Get(Background(), "service-accounts/default/token");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("refusing to read the credential"));
  EXPECT_EQ(fake_.Count("instance/service-accounts/default/token"), 0u);
}

TEST_F(GCP, FailedAttributesAndBaseItems) {
  auto client = NewClient(names_);
  // The first lookup fails but leaves an empty entry in the map. The second one finds that entry
  // and succeeds with "", and the single counted request shows that the server was not asked
  // again.
  auto absent = client->Get(Background(), "attributes.owner");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message(),
              HasSubstr("failed to get value of instance attribute \"attributes.owner\""));
  auto later = client->Get(Background(), "attributes.owner");
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(*later, "");
  EXPECT_EQ(fake_.Count("instance/attributes/owner"), 1u);

  // A base item that fails: present and empty, the call fails, the next call fetches the base
  // again.
  client->Stop();
  // The attribute is a known name by now and is fetched with the new map. Giving it a value leaves
  // instance/name as the only item that can fail.
  fake_.Set("instance/attributes/owner", "ops");
  fake_.Remove("instance/name");
  auto got = client->GetInstanceMetadata(Background(), {});
  ASSERT_TRUE(got.error);
  EXPECT_THAT(got.error->message(), HasSubstr("failed to get instance name, err: "));
  ASSERT_TRUE(got.metadata.contains("instance.name"));
  EXPECT_EQ(got.metadata.at("instance.name"), "");
  EXPECT_EQ(got.metadata.at("instance.id"), "4242");
  fake_.Set("instance/name", "vm-1");
  got = client->GetInstanceMetadata(Background(), {});
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.metadata.at("instance.name"), "vm-1");
  // One fetch for the first lookup, one for the call that failed after Stop, and one for the
  // retry. A failed base is thus fetched whole again, not just the missing item.
  EXPECT_EQ(fake_.Count("project/project-id"), 3u);
}

TEST_F(GCP, NamesAskedOfOneClientAreFetchedByEveryOther) {
  fake_.Set("instance/cpu-platform", "Intel Broadwell");
  auto first = NewClient(names_);
  auto second = NewClient(names_);
  ASSERT_TRUE(first->Get(Background(), "cpu-platform"));
  // The second client was never asked for cpu-platform itself; it learns the name from the shared
  // names_. The count of 2 is one fetch by each client, as values are not shared.
  auto got = second->GetInstanceMetadata(Background(), {});
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.metadata["instance.cpu-platform"], "Intel Broadwell");
  EXPECT_EQ(fake_.Count("instance/cpu-platform"), 2u);
}

TEST_F(GCP, AnswersLargerThanTheCapAreRefused) {
  // 4096 bytes against a cap of 1024. The base values are all far shorter, so only this attribute
  // runs into the cap.
  fake_.Set("instance/attributes/big", std::string(4096, 'x'));
  auto client = std::make_shared<GCPClient>(
      NewGCPMetadataServer({.endpoint = fake_.Root(), .max_answer_bytes = 1024}), names_);
  auto got = client->Get(Background(), "attributes.big");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("larger than 1024 bytes"));
}

}  // namespace
}  // namespace fq::platform::cloud
