/*
 * Takes one registry through registering, visiting, unregistering and reuse. The steps build on
 * each other, so the expected sizes depend on what earlier steps stored or removed.
 */
#include "fq/metrics/metricreg.h"

#include <gtest/gtest.h>

#include "fq/metrics/instruments.h"

namespace fq::metrics::metricreg {
namespace {

// A kind of metric the registry has no handling for.
struct OtherKind final : Metric {};

TEST(StandardRegistry, DuplicatesUnsupportedKindsAndStopping) {
  auto reg = NewRegistry();
  auto first = std::make_shared<StandardCounter>();
  first->Inc(3);
  ASSERT_TRUE(reg->Register("c", first));
  auto dup = reg->Register("c", std::make_shared<StandardCounter>());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate metric: c");
  EXPECT_TRUE(dup.error().Is(ErrDuplicateMetric()));

  EXPECT_TRUE(reg->Register("other", std::make_shared<OtherKind>()));  // neither stored nor refused
  // Succeeds because the call above left the name free; a stored OtherKind would make this a
  // duplicate.
  EXPECT_TRUE(reg->Register("other", std::make_shared<StandardCounter>()));

  auto gauge = std::make_shared<StandardGaugeFloat64>();
  gauge->Update(2.5);
  ASSERT_TRUE(reg->Register("g", gauge));
  EXPECT_EQ(reg->Size(), 3u);

  std::map<std::string, Metric*> seen;
  reg->Each([&](const std::string& name, const std::shared_ptr<Metric>& m) {
    seen[name] = m.get();
    // Would hang if Each held a non-recursive lock while it calls the visitor.
    reg->Size();  // the visitor may use the registry
  });
  EXPECT_EQ(seen.at("c"), first.get());

  reg->Unregister("c");
  EXPECT_EQ(first->Count(), 0);  // stopped
  first->Inc(1);                 // the owner's reference still counts
  EXPECT_EQ(first->Count(), 1);
  reg->Unregister("g");
  EXPECT_EQ(gauge->Value(), 2.5);  // gauges are only removed
  // Removing an unknown name does nothing, so only "other" is left.
  reg->Unregister("absent");
  EXPECT_EQ(reg->Size(), 1u);

  reg->UnregisterAll();
  EXPECT_EQ(reg->Size(), 0u);
  int visits = 0;
  reg->Each([&](const std::string&, const std::shared_ptr<Metric>&) { ++visits; });
  EXPECT_EQ(visits, 0);
  EXPECT_TRUE(reg->Register("c", first));  // usable again
}

}  // namespace
}  // namespace fq::metrics::metricreg
