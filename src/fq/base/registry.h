// A table of factories keyed by type name: inputs, processors, destinations and notifiers
// register their constructors here, through the one explicit Register(...) of each module's
// register.cpp.
//
//   Registry<InputFactory> inputs("input");
//   if (auto r = inputs.Register("file", NewFileInput); !r) return r;
//   auto factory = inputs.Find(config.Type);   // Error for an unknown type
//   if (!factory) return std::unexpected(factory.error());
//   auto input = (**factory)(view, config);
//
// Tests replace one name's factory for their scope with Replace(), leaving the rest untouched.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/format.h"

namespace fq {

template <class Factory>
class Registry {
 public:
  // Renders the error for a name nobody registered; gets the name looked up.
  using UnknownText = std::function<std::string(std::string_view name)>;

  // `kind` names what the table holds in the default texts ("input", "processor").
  explicit Registry(std::string kind, UnknownText unknown = nullptr)
      : kind_(std::move(kind)), unknown_(std::move(unknown)) {}

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Result<void> Register(std::string name, Factory factory) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = entries_.try_emplace(std::move(name), nullptr);
    if (!inserted) {
      return std::unexpected(Errorf("%s type %q is already registered", kind_, it->first));
    }
    it->second = std::make_shared<const Factory>(std::move(factory));
    return {};
  }

  // The factory registered for `name`. The pointer stays valid while it is registered, even
  // if a test replaces it meanwhile.
  Result<std::shared_ptr<const Factory>> Find(std::string_view name) const {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(name); it != entries_.end()) return it->second;
    if (unknown_) return std::unexpected(Error(unknown_(name)));
    return std::unexpected(Errorf("unknown %s type %q", kind_, name));
  }

  bool Contains(std::string_view name) const {
    std::lock_guard lock(mu_);
    return entries_.find(name) != entries_.end();
  }

  // Registered names in byte order.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& [name, factory] : entries_) names.push_back(name);
    return names;
  }

  const std::string& kind() const { return kind_; }

  // Restores the replaced factory when it goes out of scope.
  class [[nodiscard]] Replacement {
   public:
    Replacement(Replacement&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)),
          name_(std::move(other.name_)),
          previous_(std::move(other.previous_)) {}
    Replacement& operator=(Replacement&&) = delete;
    ~Replacement() {
      if (registry_ != nullptr) registry_->Restore(name_, std::move(previous_));
    }

   private:
    friend class Registry;
    Replacement(Registry* registry, std::string name, std::shared_ptr<const Factory> previous)
        : registry_(registry), name_(std::move(name)), previous_(std::move(previous)) {}
    Registry* registry_;
    std::string name_;
    std::shared_ptr<const Factory> previous_;  // null when the name was not registered
  };

  // Installs `factory` under `name` (registered or not) until the result is destroyed.
  Replacement Replace(std::string name, Factory factory) {
    std::lock_guard lock(mu_);
    auto& slot = entries_[name];
    auto previous = std::exchange(slot, std::make_shared<const Factory>(std::move(factory)));
    return Replacement(this, std::move(name), std::move(previous));
  }

 private:
  void Restore(const std::string& name, std::shared_ptr<const Factory> previous) {
    std::lock_guard lock(mu_);
    if (previous) {
      entries_[name] = std::move(previous);
    } else {
      entries_.erase(name);
    }
  }

  std::string kind_;
  UnknownText unknown_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Factory>, std::less<>> entries_;
};

}  // namespace fq
