#include "fq/destinations/port/encoder.h"

#include "fq/codec/json.h"
#include "fq/codec/msgpack.h"
#include "fq/codec/record.h"

namespace fq::destinations::port::encoder {
namespace {

Error NotInitialized() {
  return Errorf("encoder is not initialized, please call GetEncoder first");
}

Result<std::string> JsonOf(const Encodable& value) {
  if (auto* r = std::get_if<const model::FlattenedObservation*>(&value)) {
    return codec::EncodeJson(**r);
  }
  if (auto* rs = std::get_if<std::span<const model::FlattenedObservation>>(&value)) {
    std::string out = "[";
    bool first = true;
    for (const auto& r : *rs) {
      auto one = codec::EncodeJson(r);
      if (!one) return one.error();
      if (!first) out.push_back(',');
      first = false;
      out += *one;
    }
    out.push_back(']');
    return out;
  }
  return codec::ToJson(**std::get_if<const Value*>(&value));
}

Result<std::string> MsgPackOf(const Encodable& value) {
  std::string out;
  Result<void> r = Ok();
  if (auto* one = std::get_if<const model::FlattenedObservation*>(&value)) {
    r = codec::AppendMsgPackWire(out, FlattenedWireValue(**one));
  } else if (auto* rs = std::get_if<std::span<const model::FlattenedObservation>>(&value)) {
    ValueList list;
    list.reserve(rs->size());
    for (const auto& e : *rs) list.push_back(FlattenedWireValue(e));
    r = codec::AppendMsgPackWire(out, Value::List(std::move(list)));
  } else {
    r = codec::AppendMsgPackWire(out, **std::get_if<const Value*>(&value));
  }
  if (!r) return r.error();
  return out;
}

class JsonEncoder final : public Encoder {
 public:
  explicit JsonEncoder(output::Writer* w = nullptr) : w_(w) {}
  std::string_view DataFormat() const override { return "json"; }
  std::unique_ptr<Encoder> GetEncoder(output::Writer& w) const override {
    return std::make_unique<JsonEncoder>(&w);
  }
  Result<void> Encode(const Encodable& value) override {
    if (w_ == nullptr) return NotInitialized();
    auto text = JsonOf(value);
    if (!text) return text.error();
    text->push_back('\n');
    if (auto n = w_->Write(*text); !n) return n.error();
    return Ok();
  }
  Result<std::string> Marshal(const Encodable& value) const override { return JsonOf(value); }

 private:
  output::Writer* w_;
};

class MsgPackEncoder final : public Encoder {
 public:
  explicit MsgPackEncoder(output::Writer* w = nullptr) : w_(w) {}
  std::string_view DataFormat() const override { return "msgpack"; }
  std::unique_ptr<Encoder> GetEncoder(output::Writer& w) const override {
    return std::make_unique<MsgPackEncoder>(&w);
  }
  Result<void> Encode(const Encodable& value) override {
    if (w_ == nullptr) return NotInitialized();
    auto bytes = MsgPackOf(value);
    if (!bytes) return bytes.error();
    if (auto n = w_->Write(*bytes); !n) return n.error();
    return Ok();
  }
  Result<std::string> Marshal(const Encodable& value) const override { return MsgPackOf(value); }

 private:
  output::Writer* w_;
};

}  // namespace

std::unique_ptr<Encoder> JSON() { return std::make_unique<JsonEncoder>(); }
std::unique_ptr<Encoder> MessagePack() { return std::make_unique<MsgPackEncoder>(); }

Result<std::unique_ptr<Encoder>> ForDataFormat(std::string_view format) {
  if (format == "json") return JSON();
  if (format == "msgpack") return MessagePack();
  return Errorf("data format %s not supported as encoder by fqport pusher", format);
}

Value FlattenedWireValue(const model::FlattenedObservation& r) {
  ValueMap m;
  m["Name"] = Value(r.Name);
  m["SourceType"] = Value(r.SourceType);
  m["SourceName"] = Value(r.SourceName);
  m["StatType"] = Value(r.StatType);
  m["LogType"] = Value(r.LogType);
  m["Host"] = Value(r.Host);
  m["Tag"] = Value(r.Tag);
  m["ConfigID"] = Value(r.ConfigID);
  m["Timestamp"] = Value::Int64(r.Timestamp);
  ValueMap tags;
  for (const auto& [k, v] : r.CustomTags) tags[k] = Value(v);
  m["CustomTags"] = r.CustomTags.empty() ? Value() : Value::Map(std::move(tags));
  m["LogMessage"] = r.LogMessage ? Value(*r.LogMessage) : Value();
  m["MetricValue"] = r.MetricValue ? Value::Float64(*r.MetricValue) : Value();
  ValueMap health;
  for (const auto& [k, v] : r.HealthData) health[k] = v;
  m["HealthData"] = r.HealthData.empty() ? Value() : Value::Map(std::move(health));
  m["FQAC"] = Value(r.FQAC);
  return Value::Map(std::move(m));
}

}  // namespace fq::destinations::port::encoder
