// Watch lines through the fast parser and through Boost.JSON alone give the same event or the
// same error: well-formed objects, fields of wrong types and null ones, repeated keys (the last
// counts), documents too deep, invalid JSON and numbers beyond 64 bits, which the fast parser
// leaves to Boost.JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/platform/kubernetes/internal/decode.h"

namespace fq::platform::kubernetes {
namespace {

// An absent time becomes the word "none", so an event with no time set never reads the same as one
// whose time was decoded.
std::string Time(const std::optional<std::chrono::system_clock::time_point>& t) {
  return t ? codec::FormatTime(*t) : std::string("none");
}

// The Describe overloads decide what the comparison can see: a field not printed here may differ
// between the parsers and no test will notice. A newly decoded field therefore needs its place in
// this text. Strings are quoted so that an empty value and the border between two values stay
// visible.
std::string Describe(const ObjectMeta& m) {
  std::string out = Sprintf("name=%q ns=%q uid=%q rv=%q created=%s", m.Name, m.Namespace, m.UID,
                            m.ResourceVersion, Time(m.CreationTimestamp));
  // Printed in the container's own order, without sorting, so two events match only if their maps
  // also iterate alike.
  for (const auto& [k, v] : m.Labels) out += Sprintf(" label %q=%q", k, v);
  for (const auto& [k, v] : m.Annotations) out += Sprintf(" annotation %q=%q", k, v);
  for (const auto& o : m.OwnerReferences) {
    out += Sprintf(" owner %q %q %q %v", o.Kind, o.Name, o.UID, o.Controller);
  }
  return out;
}

// Builds on the metadata overload, then adds the pod's own fields, so a difference in either part
// shows up in one string.
std::string Describe(const Pod& p) {
  std::string out = Describe(p.Metadata) + Sprintf(" node=%q", p.NodeName);
  for (const auto& c : p.ContainerStatuses) {
    // The ended flag and the finish time are printed apart: a container that ended without a
    // usable time still reads differently from one that is running, though both show "none" for
    // the time.
    out += Sprintf(" container %q %q %q %v %s", c.Name, c.ContainerID, c.Image, c.Terminated,
                   Time(c.FinishedAt));
  }
  return out;
}

std::string Describe(const Lease& l) {
  // The duration is optional and prints as "none" when unset, which keeps a missing or null
  // duration apart from a real 0.
  return Describe(l.Metadata) +
         Sprintf(" holder=%q duration=%v acquired=%s renewed=%s transitions=%d",
                 l.Spec.HolderIdentity,
                 l.Spec.LeaseDurationSeconds ? std::to_string(*l.Spec.LeaseDurationSeconds) : "none",
                 Time(l.Spec.AcquireTime), Time(l.Spec.RenewTime), l.Spec.LeaseTransitions);
}

std::string Describe(const Node& n) {
  std::string out = Describe(n.Metadata);
  for (const auto& a : n.Addresses) out += Sprintf(" address %q %q", a.Type, a.Address);
  return out;
}

// Folds success and failure into one string so that both kinds of result can be compared with a
// plain equality. The word "things" is what the decoder puts into its messages, as in "watch of
// things: malformed ADDED event". The status is printed for all event types, not just ERROR, so
// one left filled by a single parser on an ordinary event would show.
template <class T>
std::string Outcome(internal::WatchLineDecoder& d, std::string_view line) {
  auto ev = d.Decode<T>(line, "things");
  if (!ev) return "error: " + ev.error().message();
  return Sprintf("%s status=%d/%q/%q %s", ev->Type, ev->status.Code, ev->status.Reason,
                 ev->status.Message, Describe(ev->Object));
}

// Checks agreement, not correctness: two decoders that are wrong in the same way pass here, and
// the exact wording is pinned only by the last test in this file. One pair of decoders serves the
// whole list, so each line also runs after whatever the lines before it, including refused ones,
// left in the decoder.
template <class T>
void ExpectSameOutcomes(const std::vector<std::string>& lines) {
  internal::WatchLineDecoder fast;
  // Passing false leaves the fast parser out, which makes this decoder the reference for the
  // other.
  internal::WatchLineDecoder boost_only(false);
  for (const std::string& line : lines) {
    // Pod lines are long, so the trace keeps the first 200 characters; substr simply stops at the
    // end of a shorter line.
    SCOPED_TRACE(line.substr(0, 200));
    EXPECT_EQ(Outcome<T>(fast, line), Outcome<T>(boost_only, line));
  }
}

// Nested(3) gives "[[[]]]". The tests put the result under three objects (the line, "object" and
// "spec"), so Nested(30) makes a document 33 levels deep and Nested(40) one of 43.
std::string Nested(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "[";
  for (int i = 0; i < depth; ++i) out += "]";
  return out;
}

// Starts from one complete pod and changes a single thing per line, so a mismatch points at the
// field or syntax that caused it.
TEST(WatchLines, PodsDecodeAlikeThroughEitherParser) {
  // The pod holds both forms of each optional part: an owner with "controller" and one without, a
  // terminated container and a running one with no ID or image. The pieces are joined into one
  // line with no break inside.
  const std::string pod =
      R"({"metadata":{"name":"web-0","namespace":"shop","uid":"u-1","resourceVersion":"7",)"
      R"("creationTimestamp":"2024-05-01T10:00:00Z","labels":{"app":"web","tier":"front"},)"
      R"("annotations":{"a/b":"c"},"ownerReferences":[{"kind":"ReplicaSet","name":"web-rs",)"
      R"("uid":"rs-1","controller":true},{"kind":"Other","name":"x","uid":"o-1"}]},)"
      R"("spec":{"nodeName":"node-1","containers":[{"name":"app"}]},)"
      R"("status":{"containerStatuses":[{"name":"app","containerID":"containerd://abc",)"
      R"("image":"img:1","state":{"terminated":{"finishedAt":"2024-05-01T11:00:00Z"}}},)"
      R"({"name":"side","state":{"running":{}}}]}})";
  auto with = [&](std::string_view type, const std::string& object) {
    return Sprintf(R"({"type":"%s","object":%s})", type, object);
  };
  // Swaps the first match only and wraps the result as a MODIFIED event. Replacements that open a
  // brace or bracket must leave it open for the old closing one: turning "metadata":{ into
  // "metadata":null,"x":{ moves the old fields under the unknown key x and keeps the document
  // balanced.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = pod;
    const size_t at = out.find(from);
    // A lambda that returns a value can't use ASSERT. If the text isn't found, the replace below
    // throws std::out_of_range for npos, so a mistyped pattern can't quietly test the unchanged
    // pod.
    EXPECT_NE(at, std::string::npos) << from;
    out.replace(at, from.size(), to);
    return with("MODIFIED", out);
  };
  ExpectSameOutcomes<Pod>({
      with("ADDED", pod),
      with("ADD\\u0045D", pod),
      R"({"object":)" + pod + R"(,"type":"DELETED"})",
      with("BOOKMARK", R"({"metadata":{"resourceVersion":"12"}})"),
      R"({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired","message":"too old"}})",
      R"({"type":"ERROR","object":{"code":"410"}})",
      R"({"type":"ERROR","object":{"code":410.9,"reason":null}})",
      "[1,2]",
      R"("text")",
      R"({"object":{}})",
      R"({"type":1,"object":{}})",
      R"({"type":null,"object":{}})",
      R"({"type":"ADDED"})",
      R"({"type":"ADDED","object":[]})",
      R"({"type":"ADDED","object":null})",
      R"({"type":"ADDED","object":{}})",
      replaced(R"("name":"web-0")", R"("name":5)"),
      replaced(R"("name":"web-0")", R"("name":null)"),
      replaced(R"("name":"web-0")", R"("name":"we\u0000b")"),
      replaced(R"("labels":{"app":"web","tier":"front"})", R"("labels":["app"])"),
      replaced(R"("labels":{"app":"web","tier":"front"})", R"("labels":null)"),
      replaced(R"("labels":{"app":"web","tier":"front"})", R"("labels":{"app":1})"),
      // Repeated keys: the last counts, for a field, an object and a map's entry.
      replaced(R"("labels":{"app":"web","tier":"front"})", R"("labels":{"app":1,"app":"web"})"),
      replaced(R"("labels":{"app":"web","tier":"front"})", R"("labels":{"app":"web","app":2})"),
      replaced(R"("labels":{"app":"web","tier":"front"})",
               R"("labels":{"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7","h":"8","i":"9","a":"10"})"),
      replaced(R"("name":"web-0")", R"("name":"first","name":"web-0")"),
      replaced(R"("metadata":{)", R"("metadata":{"name":"ignored"},"metadata":{)"),
      replaced(R"("metadata":{)", R"("metadata":7,"metadata":{)"),
      replaced(R"("metadata":{)", R"("metadata":null,"x":{)"),
      replaced(R"("spec":{)", R"("spec":[],"other":{)"),
      replaced(R"("containerStatuses":[)", R"("containerStatuses":{"a":[)"),
      replaced(R"("containerStatuses":[)", R"("containerStatuses":null,"x":[)"),
      replaced(R"("controller":true)", R"("controller":"yes")"),
      replaced(R"("ownerReferences":[)", R"("ownerReferences":[7,)"),
      replaced(R"("finishedAt":"2024-05-01T11:00:00Z")", R"("finishedAt":"yesterday")"),
      replaced(R"("creationTimestamp":"2024-05-01T10:00:00Z")", R"("creationTimestamp":"")"),
      replaced(R"("terminated":{)", R"("terminated":null,"y":{)"),
      // Documents Boost.JSON takes and ones it refuses: nesting, numbers, text.
      replaced(R"("containers":[{"name":"app"}])", R"("deep":)" + Nested(30)),
      replaced(R"("containers":[{"name":"app"}])", R"("deep":)" + Nested(40)),
      replaced(R"("containers":[{"name":"app"}])", R"("n":1e400)"),
      replaced(R"("containers":[{"name":"app"}])", R"("n":18446744073709551616)"),
      replaced(R"("containers":[{"name":"app"}])", R"("n":-0,"m":1.5e3)"),
      replaced(R"("name":"web-0")", "\"name\":\"web\xff\""),
      replaced(R"("name":"web-0")", R"("name":"\ud800")"),
      replaced(R"("name":"web-0")", R"("name":"\ud83d\ude00")"),
      with("ADDED", pod) + " x",
      with("ADDED", pod).substr(0, 100),
      R"({"type":"ADDED","object":{},})",
  });
}

TEST(WatchLines, NumbersAndOtherObjectsDecodeAlike) {
  // Takes the spec as a whole JSON value rather than its fields, so a case can also give one of
  // the wrong type, such as [].
  auto lease = [](std::string_view spec) {
    return Sprintf(R"({"type":"MODIFIED","object":{"metadata":{"name":"l"},"spec":%s}})", spec);
  };
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit integer. The zeros with huge
  // exponents are still zero in value, so only the reading of the exponent is at stake. The holder
  // "1e999 \" 2e888" holds text that looks like such numbers around an escaped quote, and must be
  // taken as a plain string.
  ExpectSameOutcomes<Lease>({
      lease(R"({"holderIdentity":"a","leaseDurationSeconds":15,"leaseTransitions":3,)"
            R"("renewTime":"2024-05-01T10:00:00.123456Z"})"),
      lease(R"({"leaseDurationSeconds":15.9})"),
      lease(R"({"leaseDurationSeconds":-3})"),
      lease(R"({"leaseDurationSeconds":9223372036854775808})"),
      // Exponents the parsers read differently: the line goes to Boost.JSON.
      lease(R"({"leaseDurationSeconds":0e400})"),
      lease(R"({"leaseDurationSeconds":0.0E+0400})"),
      lease(R"({"leaseDurationSeconds":0e8077777768})"),
      lease(R"({"leaseDurationSeconds":0e-8077777768})"),
      lease(R"({"leaseDurationSeconds":15e0, "holderIdentity":"1e999 \" 2e888"})"),
      lease(R"({"leaseDurationSeconds":"15"})"),
      lease(R"({"leaseDurationSeconds":null})"),
      lease(R"({"leaseTransitions":true})"),
      lease(R"({"acquireTime":5})"),
      lease(R"([])"),
  });
  // Covers a good list with two addresses, an entry whose type is a number, and a string where the
  // list belongs.
  ExpectSameOutcomes<Node>({
      R"({"type":"ADDED","object":{"metadata":{"name":"n"},"status":{"addresses":[)"
      R"({"type":"InternalIP","address":"10.0.0.1"},{"type":"Hostname","address":"n"}]}}})",
      R"({"type":"ADDED","object":{"metadata":{"name":"n"},"status":{"addresses":[{"type":1}]}}})",
      R"({"type":"ADDED","object":{"metadata":{"name":"n"},"status":{"addresses":"x"}}})",
  });
}

// A number no signed 64-bit integer holds is refused by name, by both parsers, where it once
// became whatever the conversion gave (2e51 is past what a double converts to).
TEST(WatchLines, NumbersPastSixtyFourBitsAreRefusedByName) {
  internal::WatchLineDecoder fast;
  internal::WatchLineDecoder boost_only(false);
  struct Case {
    std::string count;
    std::string want;
  };
  // A fraction is cut off, so 2.9 counts as 2. The smallest signed 64-bit value, -2^63, is no
  // error, and the count wanted for it is 0, while 2^63 is already refused. A quoted "2" gets the
  // shorter message because it is no number at all, whatever its size.
  const std::vector<Case> cases = {
      {"2", "ADDED count=2"},
      {"2.9", "ADDED count=2"},
      {"-9223372036854775808", "ADDED count=0"},
      {"2e51", "error: watch of things: malformed ADDED event: count: expected a number of at "
               "most 64 bits"},
      {"-1e300", "error: watch of things: malformed ADDED event: count: expected a number of at "
                 "most 64 bits"},
      {"9223372036854775808", "error: watch of things: malformed ADDED event: count: expected a "
                              "number of at most 64 bits"},
      {"\"2\"", "error: watch of things: malformed ADDED event: count: expected a number"},
  };
  for (const auto& c : cases) {
    const std::string line = Sprintf(
        R"({"type":"ADDED","object":{"metadata":{"name":"e"},"reason":"Killing","count":%s}})",
        c.count);
    SCOPED_TRACE(line);
    // Each decoder is held to the literal text, so unlike in the tests above the two can't pass by
    // being wrong alike.
    for (auto* d : {&fast, &boost_only}) {
      auto ev = d->Decode<model::K8sEventObject>(line, "things");
      const std::string got =
          ev ? Sprintf("%s count=%d", ev->Type, ev->Object.Count) : "error: " + ev.error().message();
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace fq::platform::kubernetes
