/*
 * Registers two components from one source: the v1 pusher with a working and a failing start, and
 * the v2 pusher with a working one only. Their makers call different constructors and fill
 * different settings.
 */
#include "fq/destinations/influxdb/influxdb.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::influxdb {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto v1 = [](std::string endpoint) {
    return [endpoint](const frame::View& v, const model::Features& f) {
      Settings s;
      s.Endpoint = endpoint;
      s.Port = 9;
      s.DB = "sample";
      return NewPusher(v, f, "sample", s);
    };
  };
  auto v2 = [](const frame::View& v, const model::Features& f) {
    Settings s;
    s.Endpoint = "http://127.0.0.1";
    s.Port = 9;
    s.Organization = "org";
    s.Bucket = "bucket";
    s.Token = "sample-token";
    return NewPusherV2(v, f, "sample", s);
  };
  if (auto r = registry.Register(
          "influxdb_pusher",
          {.minimal = frame::Sample("Influx-Pusher:sample", "metric", v1("http://127.0.0.1")),
           .failing_start = frame::Sample("Influx-Pusher:sample", "metric", v1("http://[::1"))});
      !r) {
    // An error here leaves influxdb2_pusher unregistered.
    return r;
  }
  return registry.Register("influxdb2_pusher",
                           {.minimal = frame::Sample("InfluxV2-Pusher:sample", "metric", v2)});
}

}  // namespace fq::destinations::influxdb
