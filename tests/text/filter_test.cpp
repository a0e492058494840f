// Include and exclude rules: building, deciding and validating rule texts.
#include "fq/text/filter/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fq::text::filter {
namespace {

using Attrs = std::map<std::string, std::string, std::less<>>;

// An in-memory rule source that hands its two lists to NewFilter through the Filterer interface.
// The accessors return copies, and both lists have to be filled before NewFilter is called.
struct Lists final : Filterer {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::vector<std::string> Excludes() const override { return exclude; }
  std::vector<std::string> Includes() const override { return include; }
};

// Terms joined by a comma inside one text must all hold, while separate texts are alternatives. So
// image=nginx,name=db fails on web, whose name is web-1, but the texts name=db and name=web pass
// it through the second.
TEST(Filter, Decisions) {
  struct Case {
    std::string_view name;
    std::string_view source_type;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    Attrs attrs;
    bool included;
  };
  // Keys here are attribute names, which can differ from the labels used in rules: under K8s the
  // label namespace is looked up as namespace_name, while labels.app is found under its own full
  // key.
  const Attrs web{{"image", "registry.example/team/nginx:1.25"}, {"name", "web-1"}};
  const Attrs pod{{"namespace_name", "prod"}, {"pod_name", "api-7"}, {"labels.app", "api"}};
  const Case cases[] = {
      {"a bare word matches anywhere in the value", "Docker", {"image=nginx"}, {}, web, true},
      {"labels are case-insensitive", "Docker", {"Image=nginx"}, {}, web, true},
      {"patterns are case-sensitive", "Docker", {"image=NGINX"}, {}, web, false},
      {"two terms must both hold", "Docker", {"image=nginx,name=db"}, {}, web, false},
      {"two texts are alternatives", "Docker", {"name=db", "name=web"}, {}, web, true},
      {"exclusion wins", "Docker", {"image=nginx"}, {"name=^web"}, web, false},
      {"no include texts include nothing", "Docker", {}, {"name=db"}, web, false},
      {"a missing attribute fails the rule", "K8s", {"kind=Deployment"}, {}, pod, false},
      {"pod label terms", "K8s", {"namespace=prod,labels.app=api"}, {}, pod, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lists lists;
    lists.include = c.include;
    lists.exclude = c.exclude;
    auto f = NewFilter(lists, c.source_type);
    // Guards the dereference below. A failed assertion leaves the whole test, so later cases do
    // not run.
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ((*f)->ShouldInclude(c.attrs), c.included);
  }
}

// Each text goes through both entry points, which must agree on whether it is valid. NewFilter
// reports the bare cause, while Validate wraps the same cause with the rule kind, source type and
// quoted text.
TEST(Filter, BuildAndValidateErrors) {
  struct Case {
    std::string_view source_type;
    std::string_view text;
    std::string_view cause;  // empty: valid
  };
  // Blanks after a comma are kept as part of the label, so the second term of "image=nginx,
  // name=web" is looked up as " name" and refused. A second equals sign, as in image=a=b, gives
  // the same error as having none.
  const Case cases[] = {
      {"Docker", "image=nginx", ""},
      {"Docker", "image=nginx, name=web",
       " name is not a supported filter for source type: Docker"},
      {"Docker", "image", "no label provided"},
      {"Docker", "image=a=b", "no label provided"},
      {"Docker", "", "no label provided"},
      {"Docker", "image=(", "error parsing regexp: missing ): ("},
      {"ECS", "task-family=web", ""},
      {"K8s", "labels.App=x", ""},
      {"K8sTraffic", "labels.app=x",
       "labels.app is not a supported filter for source type: K8sTraffic"},
      {"K8sTraffic", "namespace=prod", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Validate("include", c.source_type, c.text);
    Lists lists;
    lists.include = {std::string(c.text)};
    auto f = NewFilter(lists, c.source_type);
    if (c.cause.empty()) {
      EXPECT_TRUE(v) << v.error().message();
      EXPECT_TRUE(f);
      // A valid text has no error to read, so the message checks below are skipped.
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "invalid include filter provided for " +
                                       std::string(c.source_type) + " as \"" + std::string(c.text) +
                                       "\" err: " + std::string(c.cause));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.cause);
  }
}

TEST(Filter, OptionsReplaceTheTableAndThePrefix) {
  LabelMap table = {{"K8s", {{"k8s_namespace", "namespace_name"}}}};
  std::vector<Option> options = {WithConversionLabelMap(table),
                                 WithK8sPodLabelsFilterPrefix("k8s_labels.")};
  // One text exercises both options: the first term needs the replaced table and the second the
  // replaced prefix, so losing either makes the whole text invalid.
  EXPECT_TRUE(Validate("exclude", "K8s", "k8s_namespace=x,k8s_labels.app=y", options));
  // The label namespace is accepted for K8s by default, as the pod case in Decisions shows. Its
  // refusal here proves that the given table replaces the default one and is not merged into it.
  auto v = Validate("exclude", "K8s", "namespace=x", options);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "invalid exclude filter provided for K8s as \"namespace=x\" err: namespace is not a "
            "supported filter for source type: K8s");
}

}  // namespace
}  // namespace fq::text::filter
