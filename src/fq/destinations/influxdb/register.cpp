/*
 * Hands the destination table a factory that decodes the raw settings, puts the streamer's view
 * into a frame view and builds one of two pushers, returned through their shared StoppablePusher
 * base. A decoding error passes through unchanged, while a constructor's error gets a prefix
 * telling which generation refused its settings.
 */
#include "fq/destinations/influxdb/register.h"

#include "fq/destinations/influxdb/influxdb.h"

namespace fq::destinations::influxdb {

Result<void> Register(const DestinationTables& types) {
  return types.AddWorkflow(
      "influxdb",
      [](const output::StreamerView& rt, const model::Features& features, std::string_view name,
         const Value& settings) -> Result<std::shared_ptr<model::StoppablePusher>> {
        auto s = frame::DecodeSettings<Settings>(settings);
        if (!s) return std::unexpected(s.error());
        frame::View view;
        view.output = rt;
        if (s->Version == "1.x") {
          auto p = NewPusher(view, features, name, *s);
          if (!p) return Errorf("invalid influxdb config, err: %v", p.error());
          return std::shared_ptr<model::StoppablePusher>(std::move(*p));
        }
        // An empty version counts as 2.x. The match is exact, so "1" or "2" ends in the error
        // below.
        if (s->Version == "2.x" || s->Version.empty()) {
          auto p = NewPusherV2(view, features, name, *s);
          if (!p) return Errorf("invalid influxdb v2 config, err: %v", p.error());
          return std::shared_ptr<model::StoppablePusher>(std::move(*p));
        }
        return Errorf("unsupported version. use '1.x' or '2.x' for selecting influxdb version");
      });
}

}  // namespace fq::destinations::influxdb
