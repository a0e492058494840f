// A destination's constructor only builds it; the run that owns it starts it. Tests that build
// a destination and push through it start it the run's way:
//
//   auto p = test::Started(loggly::NewPusher(view, features, "prod", settings));
//   ASSERT_TRUE(p) << p.error().message();   // a build or a start that failed
//   (*p)->BatchPush(batch);
#pragma once

#include <utility>

#include "fq/base/context.h"
#include "fq/base/error.h"

namespace fq::test {

// What `made` holds, started with `ctx`; the build's error, or the start's.
template <class P>
Result<P> Started(Result<P> made, const Context& ctx = Context()) {
  if (made && *made) {
    if (auto started = (*made)->Start(ctx); !started) return std::unexpected(started.error());
  }
  return made;
}

}  // namespace fq::test
