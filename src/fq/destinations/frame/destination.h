// How a workflow-generation destination is declared and made. A destination is a
// `frame::Destination` over its request type and its settings record: the frame holds the
// settings (`settings_`) and the standard construction, and the destination's header declares
// only what is its own.
//
//   class Pusher final : public frame::Destination<Request, Settings> {
//    public:
//     explicit Pusher(const Made& made);  // : Destination(made, Frame()), its own members
//     // The typed sender: Convert, Send; the alert: Alert.
//     // Optional: static Result<void> Check(frame::View&, const Settings&) before construction;
//     //           Result<void> Setup() override between construction and Init.
//   };
//   inline constexpr auto& NewPusher = frame::Make<Pusher>;
//
// `Made` can be had only from the frame, so a destination is made by `frame::New` (construction
// alone, for a factory of its own) or `frame::Make` (check, construction, setup, Init), and
// always into a pointer that stops it before deleting it: its streamer's workers and its
// `StopExtras` are done before its members go.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/destinations/frame/sender_pusher.h"

namespace fq::destinations::frame {

// What the frame hands a destination's constructor: the run's view, the features, the
// configured name and the decoded settings. Valid during the construction only.
template <class S>
class Made {
 public:
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;

  const View& view;
  const model::Features& features;
  std::string_view name;
  const S& settings;

 private:
  friend struct Access;
  Made(const View& v, const model::Features& f, std::string_view n, const S& s)
      : view(v), features(f), name(n), settings(s) {}
};

template <class T, class S>
class Destination : public SenderPusher<T> {
 public:
  using Settings = S;
  using Made = frame::Made<S>;

  // Whether the settings can make a destination, before anything is made; it may give the view
  // its base client. A destination with checks of its own declares its own Check.
  static Result<void> Check(View&, const S&) { return Ok(); }

 protected:
  Destination(const Made& made, Values values)
      : SenderPusher<T>(made.view, made.features, made.name, std::move(values)),
        settings_(made.settings) {}

  // What the settings give beyond the constructor (templates, more clients, an output buffer),
  // after construction and before Init; its error fails the making.
  virtual Result<void> Setup() { return Ok(); }

  // The settings' custom tags parsed into `into` (CustomTagTemplates).
  Result<void> ParseCustomTags(std::string_view kind, output::CustomTemplates& into) const {
    auto parsed = CustomTagTemplates(kind, settings_.CustomTags);
    if (!parsed) return std::unexpected(parsed.error());
    into = std::move(*parsed);
    return Ok();
  }

  S settings_;

 private:
  friend struct Access;
};

struct Access {
  template <class S>
  static Made<S> MadeOf(const View& view, const model::Features& features, std::string_view name,
                        const S& settings) {
    return Made<S>(view, features, name, settings);
  }
  template <class T, class S>
  static Result<void> Setup(Destination<T, S>& d) {
    return d.Setup();
  }
};

// The destination made from its constructor and `extra` arguments after the Made, and nothing
// more: its Init is the caller's.
template <class P, class... Extra>
std::shared_ptr<P> New(const View& view, const model::Features& features, std::string_view name,
                       const typename P::Settings& settings, Extra&&... extra) {
  return std::shared_ptr<P>(
      new P(Access::MadeOf(view, features, name, settings), std::forward<Extra>(extra)...),
      [](P* p) {
        (void)p->Stop(Background());
        delete p;
      });
}

// The destination checked, made, set up and initialised (its client and streamer built, nothing
// started); the first failure is the error.
template <class P>
Result<std::shared_ptr<P>> Make(const View& view, const model::Features& features,
                                std::string_view name, const typename P::Settings& settings) {
  View v = view;
  if (auto r = P::Check(v, settings); !r) return std::unexpected(r.error());
  auto p = New<P>(v, features, name, settings);
  if (auto r = Access::Setup(*p); !r) return std::unexpected(r.error());
  if (auto r = p->Init(); !r) return std::unexpected(r.error());
  return p;
}

}  // namespace fq::destinations::frame
