// A Kubernetes watch event held in a value: the object of an event input's messages and of the
// Kubernetes event items made from them, which take their raw size from the event.
//
//   message.Object = Value::MakeObject<WatchedEventObject<WatchedEvent>>(std::move(ev));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "fq/base/value.h"

namespace fq::model {

class K8sEventRecord : public ValueObject {
 public:
  // The byte length of the watch type, all texts of the event and 4 for its count.
  virtual int64_t EventSize() const = 0;
};

// A watch event record (Type, Object and Size()) held in a value.
template <class W>
class WatchedEventObject final : public K8sEventRecord {
 public:
  explicit WatchedEventObject(W event) : event_(std::move(event)) {}
  const W& event() const { return event_; }
  std::unique_ptr<ValueObject> Clone() const override {
    return std::make_unique<WatchedEventObject>(event_);
  }
  std::string_view TypeName() const override { return "*v1.WatchedEvent"; }
  int64_t EventSize() const override { return event_.Size(); }
  // The event's plain form, where its record type has a ToPlainValue, so it travels in encoded
  // items.
  std::optional<Value> ToValue() const override {
    if constexpr (requires(const W& w) { ToPlainValue(w); }) {
      return ToPlainValue(event_);
    } else {
      return std::nullopt;
    }
  }

 private:
  W event_;
};

}  // namespace fq::model
