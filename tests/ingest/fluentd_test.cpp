/*
 * Tests a tcp listener with the "FluentdForward" schema by sending it MessagePack bytes over
 * loopback and checking the messages that arrive at an in-memory ingester. The helpers build the
 * wire from the inside out: a time and a record make an entry, entries make a stream, and a tag,
 * stream and options make a packet. A Fixture owns one running listener with its ingester and
 * captured log, and most tests create a new one for each case so that counts start from zero. The
 * usual order is to send, wait for the expected number of messages, then read them or the log. The
 * last test calls the codec functions directly, without a socket.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fq/codec/compress/sink.h"
#include "fq/codec/compress/stream.h"
#include "fq/codec/json.h"
#include "fq/codec/msgpack.h"
#include "fq/ingest/net/port_listener.h"
#include "fq/ingest/net/schema/forward_codec.h"
#include "ingest/net_fakes.h"
#include "support/peers.h"

namespace fq::ingest::net {
namespace fluentd_test {

using namespace std::chrono_literals;
using testing::Dial;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MessageIngester;
using testing::ReadToEnd;
using testing::SendAll;
using testing::SendAndClose;

// 2024-03-02T10:20:31.500Z
constexpr uint32_t kSec = 1709374831;
constexpr uint32_t kNsec = 500'000'000;

// An encoding failure is recorded with EXPECT_TRUE because gtest's ASSERT macros cannot be used in
// a function that returns a value. The caller then carries on with whatever bytes were written.
std::string Mp(const Value& v) {
  std::string out;
  EXPECT_TRUE(codec::AppendMsgPackWire(out, v));
  return out;
}

// An EventTime: extension 0 of big-endian seconds and nanoseconds.
std::string EventTime(uint32_t sec, uint32_t nsec, int8_t type = 0) {
  // 0xd7 is the fixext 8 header, which implies the payload length, so the type byte follows at
  // once and the whole value is ten bytes. Passing another type builds an extension that the
  // decoder has to refuse as a time.
  std::string out = {'\xd7', static_cast<char>(type)};
  for (uint32_t v : {sec, nsec}) {
    // The most significant byte goes first: 1709374831 is written as 65 e2 fd 6f.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  }
  return out;
}

std::string Str(std::string_view s) { return Mp(Value::Text(s)); }

// [time, record] with the time already encoded.
std::string Entry(const std::string& time, const ValueMap& record) {
  // 0x92 is an array header for two elements. Plain literals work for such headers because they
  // hold no zero byte; bytes that do contain one need a std::string with an explicit length.
  return "\x92" + time + Mp(Value(record));
}

// A str header for `n` bytes (str 32).
std::string StrHeader(size_t n) {
  // The four-byte length is used even for short streams, so one header form fits every test: n =
  // 300 gives db 00 00 01 2c.
  std::string out = "\xdb";
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  return out;
}

// Close has to come before out is returned, since the gzip stream is complete only once the writer
// has finished it. The sink writes straight into out.
std::string Gzip(std::string_view plain) {
  std::string out;
  codec::StringSink sink(&out);
  auto w = codec::compress::GzipWriter::New(&sink, {}, -1);
  EXPECT_TRUE(w);
  EXPECT_TRUE((*w)->Write(plain));
  EXPECT_TRUE((*w)->Close());
  return out;
}

const ValueMap kFirst{{"msg", Value::Text("a<b")}, {"@timestamp", Value::Text("old")}};
const ValueMap kSecond{{"n", Value::Int64(2)}, {"bin", Value::Text("raw")}};

// Builds [tag, stream, options] with two entries one second apart. The options map is written even
// when it is empty, so the outer array has three elements in every call. Setting compress only
// gzips the stream; the caller must also put "compressed" in the options.
std::string Packed(const ValueMap& options, bool compress = false) {
  std::string stream =
      Entry(EventTime(kSec, kNsec), kFirst) + Entry(EventTime(kSec + 1, 0), kSecond);
  // Compression comes before the header is built because the str length must count the gzipped
  // bytes, not the plain ones.
  if (compress) stream = Gzip(stream);
  return "\x93" + Str("app.log") + StrHeader(stream.size()) + stream + Mp(Value(options));
}

// The expected line has its keys in sorted order, three digits of fraction and a closing newline.
const char* const kFirstJson = R"({"@timestamp":"2024-03-02T10:20:31.500Z","msg":"a\u003cb"})"
                               "\n";
// A time on a whole second still prints its fraction, as .000.
const char* const kSecondJson = R"({"@timestamp":"2024-03-02T10:20:32.000Z","bin":"raw","n":2})"
                                "\n";

// Runs one listener for the life of the object: the constructor starts it and the destructor stops
// it. Members are destroyed in reverse order, so the listener reference is released before the
// ingester and the run it was built from; keep it declared last.
struct Fixture {
  testing::Run run;
  std::shared_ptr<MessageIngester> ingester = std::make_shared<MessageIngester>();
  std::shared_ptr<PortListener> listener;
  // An empty shared_key gives a listener that takes packets at once, while a set key makes it open
  // each connection with a handshake. No port is set here, so tests ask port() for the one that
  // was bound.
  explicit Fixture(std::string shared_key = "", Duration read_timeout = Duration::zero()) {
    model::SourceDef s;
    s.Type = "fluentd";
    s.Protocol = "tcp";
    s.Schema = "FluentdForward";
    s.Listen = "127.0.0.1";
    s.SharedKey = std::move(shared_key);
    s.ReadTimeout = read_timeout;
    auto made = NewPortTailer(RuntimeFrom(run.View()), ingester, nullptr, s);
    EXPECT_TRUE(made);
    listener = *made;
    EXPECT_TRUE(listener->Start(Context()));
  }
  ~Fixture() { (void)listener->Stop(Context()); }
  uint16_t port() const { return listener->BoundPort(); }
};

// All wire shapes carry the same two entries, so one set of expectations serves every case.
TEST(FluentdForward, EveryModeBecomesOneMessagePerEntry) {
  // The second entry is written by hand to give it an integer time: 0xce marks a uint32 and 65 e2
  // fd 70 is 1709374832, which is kSec + 1. It must therefore match the EventTime(kSec + 1, 0) of
  // the other cases.
  const std::string entries_array = "\x92" + Entry(EventTime(kSec, kNsec), kFirst) + "\x92\xce" +
                                    std::string("\x65\xe2\xfd\x70", 4) +
                                    Mp(Value(kSecond));  // integer seconds
  struct Case {
    std::string name, wire;
  };
  // "size" is accepted as a number or as decimal text. Without options the outer header drops to
  // 0x92 and the str length is the sum of both entries. The message pair is two complete arrays
  // back to back, so the listener must go on decoding after the first one ends.
  const Case cases[] = {
      {"packed", Packed({{"size", Value::Int64(2)}})},
      {"packed, size as text", Packed({{"size", Value::Text("2")}})},
      {"compressed",
       Packed({{"size", Value::Int64(2)}, {"compressed", Value::Text("gzip")}}, true)},
      {"packed without options", "\x92" + Str("app.log") +
                                     StrHeader(Entry(EventTime(kSec, kNsec), kFirst).size() +
                                               Entry(EventTime(kSec + 1, 0), kSecond).size()) +
                                     Entry(EventTime(kSec, kNsec), kFirst) +
                                     Entry(EventTime(kSec + 1, 0), kSecond)},
      {"forward", "\x93" + Str("app.log") + entries_array + Mp(Value(ValueMap{}))},
      {"message pair", "\x93" + Str("app.log") + EventTime(kSec, kNsec) + Mp(Value(kFirst)) +
                           "\x93" + Str("app.log") + EventTime(kSec + 1, 0) + Mp(Value(kSecond))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(SendAndClose(f.port(), c.wire), "");
    // This is an ASSERT so that a missing message ends the test before the indexing below.
    ASSERT_TRUE(f.ingester->Wait(2));
    auto messages = f.ingester->Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(std::string(messages[0].Data.begin(), messages[0].Data.end()), kFirstJson);
    EXPECT_EQ(std::string(messages[1].Data.begin(), messages[1].Data.end()), kSecondJson);
    EXPECT_EQ(messages[0].Fields.at("tag"), "app.log");
    // Timestamps are nanoseconds since the epoch. kSec is widened to 64 bits before multiplying,
    // as the product, 1709374831500000000 with kNsec added, does not fit in 32 bits.
    EXPECT_EQ(messages[0].Timestamp, int64_t{kSec} * 1'000'000'000 + kNsec);
    EXPECT_EQ(messages[0].ID, f.listener->settings().SourceName);
  }
}

// A sender that keeps each record's metadata (the standard forward sender does by default)
// writes an entry's time as [EventTime, {metadata}]: [[EventTime, {}], record]. The packet below
// is that sender's default Forward form as the protocol defines it (an array of entries, no
// options), then the same entries packed, gzip-packed and one per Message; every entry is
// delivered at its time, the metadata left out.
TEST(FluentdForward, EntryTimeWithMetadataInEveryMode) {
  constexpr int kEntries = 5;
  const std::string empty_map = "\x80";
  const std::string some_metadata = Mp(Value(ValueMap{{"otlp", Value(ValueMap{})}}));
  auto time_of = [](int i) { return EventTime(kSec + static_cast<uint32_t>(i), 250'000'000); };
  auto record = [](int i) { return ValueMap{{"log", Value::Text(Sprintf("line %d", i))}}; };
  auto entry = [&](int i, const std::string& metadata) {
    // The inner 0x92 wraps the time and its metadata, and the outer one wraps that pair and the
    // record.
    return "\x92" + ("\x92" + time_of(i) + metadata) + Mp(Value(record(i)));
  };
  std::string stream;
  // Entry 3 alone carries metadata that is not empty, so both kinds are mixed within one stream.
  for (int i = 0; i < kEntries; ++i) stream += entry(i, i == 3 ? some_metadata : empty_map);
  // The low four bits of 0x95 are the element count, so this byte has to change together with
  // kEntries, and the form holds at most 15.
  std::string array = "\x95";  // fixarray of the five entries
  array += stream;
  const std::string size5 = Mp(Value(ValueMap{{"size", Value::Int64(kEntries)}}));
  std::string messages;
  for (int i = 0; i < kEntries; ++i) {
    messages += "\x93" + Str("app.log") + ("\x92" + time_of(i) + empty_map) + Mp(Value(record(i)));
  }
  const std::string gzipped = Gzip(stream);
  struct Case {
    std::string name, wire;
  };
  const Case cases[] = {
      {"forward, no options (the sender's default packet)", "\x92" + Str("app.log") + array},
      {"forward with options", "\x93" + Str("app.log") + array +
                                   Mp(Value(ValueMap{{"size", Value::Int64(kEntries)},
                                                     {"fluent_signal", Value::Int64(0)}}))},
      {"packed forward", "\x93" + Str("app.log") + StrHeader(stream.size()) + stream + size5},
      {"compressed packed forward", "\x93" + Str("app.log") + StrHeader(gzipped.size()) + gzipped +
                                        Mp(Value(ValueMap{{"size", Value::Int64(kEntries)},
                                                          {"compressed", Value::Text("gzip")}}))},
      {"message", messages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(SendAndClose(f.port(), c.wire), "");
    ASSERT_TRUE(f.ingester->Wait(kEntries)) << ::testing::PrintToString(f.run.run.log.Lines());
    auto messages_in = f.ingester->Messages();
    ASSERT_EQ(messages_in.size(), static_cast<size_t>(kEntries));
    for (int i = 0; i < kEntries; ++i) {
      const auto& m = messages_in[static_cast<size_t>(i)];
      EXPECT_EQ(
          std::string(m.Data.begin(), m.Data.end()),
          Sprintf(R"({"@timestamp":"2024-03-02T10:20:%02d.250Z","log":"line %d"})", 31 + i, i) +
              "\n");
      EXPECT_EQ(m.Timestamp, (int64_t{kSec} + i) * 1'000'000'000 + 250'000'000);
      EXPECT_EQ(m.Fields.at("tag"), "app.log");
    }
    // An error after the last entry would leave the message count right, so the log is checked as
    // well.
    EXPECT_FALSE(f.run.run.log.Has("failed to msgpack decode"));
  }
}

// The socket is driven by hand because the ack must be read while the connection is still open for
// a second packet.
TEST(FluentdForward, ManyMessagesOnOneConnectionAndAcksOnceQueued) {
  Fixture f;
  int fd = Dial(f.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, Packed({{"size", Value::Int64(2)}, {"chunk", Value::Text("c1")}}));
  std::string ack(64, '\0');
  ssize_t n = ::recv(fd, ack.data(), ack.size(), 0);
  ASSERT_GT(n, 0);
  // Cuts off the unused zero fill, so that the decoder sees only the bytes received.
  ack.resize(static_cast<size_t>(n));
  auto decoded = codec::DecodeMsgPack(ack);
  ASSERT_TRUE(decoded);
  ASSERT_NE(decoded->AsMap(), nullptr);
  EXPECT_EQ(*decoded->AsMap()->Find("ack"), Value::Text("c1"));
  // This packet has no "chunk", so nothing more may come back. Shutting down just the write side
  // tells the listener the input is over and still lets the test read until the other end closes.
  SendAll(fd, Packed({}));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
  // Two entries from each of the two packets.
  ASSERT_TRUE(f.ingester->Wait(4));
}

// Each case sends one bad packet, then a good one on a new connection to the same listener, and
// looks for the cause in the log.
TEST(FluentdForward, BadInputEndsItsConnectionWithAnErrorNamingPeerAndCause) {
  struct Case {
    std::string name, wire, error;
  };
  // The 20 bytes of "truncated" end inside the stream whose full length was already announced.
  // 0xc1 is the one byte MessagePack leaves unassigned. "time nested twice" has the right outer
  // length of two, but its first element is itself an array, so counting elements is not enough.
  // "huge count" announces 0x7fffffff elements and sends none of them, so the header alone has to
  // be refused.
  const Case cases[] = {
      {"not an array", Str("hello"), "failed to msgpack decode data with remote addr: 127.0.0.1:"},
      {"truncated", Packed({}).substr(0, 20), "unexpected EOF"},
      {"invalid byte", "\xc1", "invalid MessagePack byte 0xc1"},
      {"time of another extension",
       "\x93" + Str("t") + StrHeader(Entry(EventTime(1, 0, 5), kFirst).size()) +
           Entry(EventTime(1, 0, 5), kFirst) + Mp(Value(ValueMap{})),
       "entry 1: event time is an extension of type 5"},
      {"float time", "\x93" + Str("t") + Mp(Value(1.5)) + Mp(Value(kFirst)),
       "entries are neither an array nor a packed stream"},
      {"time as an array of one",
       "\x92" + Str("t") + "\x91\x92" + ("\x91" + EventTime(1, 0)) + Mp(Value(kFirst)),
       "entry 1: event time is an array of 1 elements, not [time, metadata map]"},
      {"time with a text beside it",
       "\x92" + Str("t") + "\x91\x92" + ("\x92" + EventTime(1, 0) + Str("meta")) +
           Mp(Value(kFirst)),
       "entry 1: event time is an array of 2 elements, not [time, metadata map]"},
      {"time nested twice",
       "\x92" + Str("t") + "\x91\x92" + ("\x92\x92" + EventTime(1, 0) + "\x80\x80") +
           Mp(Value(kFirst)),
       "entry 1: event time is an array of 2 elements, not [time, metadata map]"},
      {"size not a number", Packed({{"size", Value::Text("abc")}}),
       "failed to get size from options, err: failed to convert size to int"},
      {"huge count", "\x93" + Str("t") + std::string("\xdd\x7f\xff\xff\xff", 5),
       "exceed the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(SendAndClose(f.port(), c.wire), "");
    // A good sender is still served.
    EXPECT_EQ(SendAndClose(f.port(), Packed({})), "");
    ASSERT_TRUE(f.ingester->Wait(2));
    // Exactly two means the bad packet added nothing. That matters for the "size" case, whose
    // entries are well formed: the packet is refused as a whole.
    EXPECT_EQ(f.ingester->size(), 2u);
    EXPECT_TRUE(f.run.run.log.Has(c.error)) << ::testing::PrintToString(f.run.run.log.Lines());
  }
}

// Senders write each integer in the smallest form that holds it: "size" and integer times come
// as positive fixints, unsigned or signed integers of any width, and EventTime as fixext 8 or
// ext 8; every form is read.
TEST(FluentdForward, EveryIntegerFormOfSizeAndTime) {
  // Writes the low bytes of v, highest first: be(30000, 2) is 75 30.
  auto be = [](uint64_t v, int bytes) {
    std::string out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
      out += static_cast<char>((v >> shift) & 0xff);
    }
    return out;
  };
  struct Form {
    const char* name;
    std::string head;
    // Width of the number after head; 0 marks the fixint, where the value is its own single byte.
    int bytes;
  };
  const Form forms[] = {
      {"positive fixint", "", 0},      {"uint8", "\xcc", 1}, {"uint16", "\xcd", 2},
      {"uint32", "\xce", 4},           {"uint64", "\xcf", 8}, {"int8", "\xd0", 1},
      {"int16", "\xd1", 2},           {"int32", "\xd2", 4}, {"int64", "\xd3", 8},
  };
  auto encode = [&](const Form& f, uint64_t v) {
    // A positive fixint reaches only 127, so callers must pass a smaller value or one equal to it
    // for that form.
    return f.bytes == 0 ? std::string(1, static_cast<char>(v)) : f.head + be(v, f.bytes);
  };
  const std::string record = Mp(Value(ValueMap{{"m", Value::Text("x")}}));
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    // "size" 1 in this form, beside a packed stream of one entry.
    const std::string entry = "\x92" + EventTime(kSec, kNsec) + record;
    // The options map is spelled out, 0x81 being a map of one pair, because Mp takes a Value and
    // would leave the test no say over the integer's form.
    const std::string packed = "\x93" + Str("t") + StrHeader(entry.size()) + entry + "\x81" +
                               Str("size") + encode(f, 1);
    // An entry whose time is integer seconds in this form (small enough for every width).
    const uint64_t secs = f.bytes <= 1 ? 100 : f.bytes == 2 ? 30000 : kSec;
    const std::string forward =
        "\x93" + Str("t") + "\x91\x92" + encode(f, secs) + record + "\x81" + Str("size") +
        encode(f, 1);
    Fixture fx;
    EXPECT_EQ(SendAndClose(fx.port(), packed), "");
    EXPECT_EQ(SendAndClose(fx.port(), forward), "");
    ASSERT_TRUE(fx.ingester->Wait(2)) << ::testing::PrintToString(fx.run.run.log.Lines());
    // The two packets travel on separate connections, so their arrival order is not relied on. A
    // set compares the times without order, and the two values always differ.
    std::set<int64_t> times;
    for (const auto& m : fx.ingester->Messages()) times.insert(m.Timestamp);
    EXPECT_EQ(times, (std::set<int64_t>{int64_t{kSec} * 1'000'000'000 + kNsec,
                                        static_cast<int64_t>(secs) * 1'000'000'000}));
    EXPECT_FALSE(fx.run.run.log.Has("failed to get size from options"));
  }
  // EventTime as ext 8 of 8 bytes is the same value as fixext 8.
  std::string ext8 = EventTime(kSec, kNsec);
  // Swaps the two header bytes d7 00 for three: c7, the length 08 and the type 00. The explicit
  // length of 3 keeps the final zero byte, which would otherwise end the C string.
  ext8.replace(0, 2, std::string("\xc7\x08\x00", 3));
  Fixture fx;
  EXPECT_EQ(SendAndClose(fx.port(), "\x93" + Str("t") + ext8 + record), "");
  ASSERT_TRUE(fx.ingester->Wait(1));
  EXPECT_EQ(fx.ingester->Messages()[0].Timestamp, int64_t{kSec} * 1'000'000'000 + kNsec);
}

// fluent-logger, as an application runs it, in each mode it speaks (and Forward mode written
// with its codec, since it has no such mode), with and without acks, and after its shared-key
// handshake: every record arrives once, under its tag and at its time, and every asked-for ack
// is answered with its chunk.
TEST(FluentdForward, FluentLoggerEveryModeWithAndWithoutAcks) {
  FQ_REQUIRE_PEER(test::FindNodePeer("fluent-logger"), "node with fluent-logger (tests/peers)");
  constexpr int kCount = 24;
  // The sending script has to count from this same second, as record seq is expected at kBase +
  // seq.
  constexpr int64_t kBase = 1709374831;
  struct Case {
    const char* mode;
    bool ack;
    std::string shared_key;  // the handshake first when set
  };
  // Four modes with and without acks make eight cases, and two more run after a handshake.
  std::vector<Case> cases;
  for (const char* mode : {"Message", "Forward", "PackedForward", "CompressedPackedForward"}) {
    for (bool ack : {false, true}) cases.push_back({mode, ack, ""});
  }
  cases.push_back({"Message", true, "s3cret"});
  cases.push_back({"CompressedPackedForward", true, "s3cret"});
  for (const auto& [mode, ack, shared_key] : cases) {
    SCOPED_TRACE(Sprintf("%s, ack %v, shared key %q", mode, ack, shared_key));
    Fixture f(shared_key);
    // The key is set as a shell assignment in front of the command and is not quoted, so it must
    // be free of spaces and shell characters.
    const std::string env = shared_key.empty() ? "" : "FLUENT_SHARED_KEY=" + shared_key + " ";
    auto sent = test::RunShell(Sprintf("%snode %s/tests/peers/fluent_send.js %d %s %d %d", env,
                                       FQ_SOURCE_DIR, f.port(), mode, ack ? 1 : 0, kCount));
    EXPECT_EQ(sent.exit_code, 0) << sent.output;
    EXPECT_THAT(sent.output, HasSubstr(Sprintf("DONE %d\n", kCount)));
    EXPECT_THAT(sent.output, ::testing::Not(HasSubstr("ERROR")));
    ASSERT_TRUE(f.ingester->Wait(kCount)) << ::testing::PrintToString(f.run.run.log.Lines());
    std::map<int64_t, int> seen;
    for (const auto& m : f.ingester->Messages()) {
      auto doc = codec::ParseJson(std::string(m.Data.begin(), m.Data.end()));
      ASSERT_TRUE(doc && doc->AsMap()) << std::string(m.Data.begin(), m.Data.end());
      const auto seq = static_cast<int64_t>(*doc->AsMap()->Find("seq")->WidenFloat());
      ++seen[seq];
      EXPECT_EQ(*doc->AsMap()->Find("msg")->AsText(), Sprintf("line %d", seq));
      // Even records go to app.a on the half second and odd ones to app.b on the whole second: seq
      // 4 is due at kBase + 4.5 s, seq 3 at kBase + 3 s. A mix-up of tags or times between records
      // would show here.
      EXPECT_EQ(m.Fields.at("tag"), seq % 2 == 0 ? "app.a" : "app.b");
      EXPECT_EQ(m.Timestamp, (kBase + seq) * 1'000'000'000 + (seq % 2 == 0 ? 500'000'000 : 0))
          << seq;
    }
    // Both counts are needed: 24 distinct seq values show that none is lost, and a total of 24
    // messages shows that none is repeated.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
    EXPECT_EQ(f.ingester->size(), static_cast<size_t>(kCount)) << "no record twice";
  }
}

// The client's side of the handshake; the PONG it got.
Value Handshake(int fd, const std::string& key) {
  std::string buf(4096, '\0');
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  EXPECT_GT(n, 0);
  auto helo = codec::DecodeMsgPack(std::string_view(buf.data(), static_cast<size_t>(n)));
  EXPECT_TRUE(helo);
  const auto& list = *helo->AsList();
  EXPECT_EQ(list[0], Value::Text("HELO"));
  const std::string nonce(*list[1].AsMap()->Find("nonce")->AsText());
  const std::string salt = "s4lt";
  // The key itself is not sent, only a SHA-512 over salt, host name, nonce and key in that order.
  // The salt and host name also travel in the clear and must equal the hashed ones, or the
  // listener's own digest will differ.
  SendAll(fd, Mp(Value(ValueList{Value::Text("PING"), Value::Text("client-host"), Value::Text(salt),
                                 Value::Text(forward::HexSha512({salt, "client-host", nonce, key})),
                                 Value::Text(""), Value::Text("")})));
  n = ::recv(fd, buf.data(), buf.size(), 0);
  EXPECT_GT(n, 0);
  auto pong = codec::DecodeMsgPack(std::string_view(buf.data(), static_cast<size_t>(n)));
  EXPECT_TRUE(pong);
  return *pong;
}

TEST(FluentdForward, SharedKeyHandshake) {
  Fixture f("secret");
  {
    int fd = Dial(f.port());
    Value pong = Handshake(fd, "secret");
    const auto& list = *pong.AsList();
    EXPECT_EQ(list[0], Value::Text("PONG"));
    EXPECT_EQ(list[1], Value(true));
    // Once the PONG is in, packets are sent just as on a listener without a key.
    SendAll(fd, Packed({}));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadToEnd(fd), "");
    ::close(fd);
    ASSERT_TRUE(f.ingester->Wait(2));
  }
  {
    int fd = Dial(f.port());
    Value pong = Handshake(fd, "wrong");
    // A wrong key is still answered, with false in the PONG, before the connection closes.
    EXPECT_EQ((*pong.AsList())[1], Value(false));
    EXPECT_EQ(ReadToEnd(fd), "") << "the connection is closed";
    ::close(fd);
    EXPECT_TRUE(f.run.run.log.Has("failed to do server handshake with remote addr: 127.0.0.1:"));
    EXPECT_TRUE(f.run.run.log.Has("ok: false, err: shared key mismatch"));
  }
}

TEST(ForwardCodec, TimestampsAndSizeHints) {
  // The fraction is cut to milliseconds, not rounded: 500'999'999 ns prints as .500, where
  // rounding would give .501.
  EXPECT_EQ(forward::FormatTimestamp(int64_t{kSec} * 1'000'000'000 + 500'999'999),
            "2024-03-02T10:20:31.500Z");
  EXPECT_EQ(*forward::SizeHint({{"size", Value::Int64(1)}}), 1u);
  // The hint is capped at 65536, so a huge claimed size cannot ask for a matching amount. A
  // missing size gives 0 and a float is an error.
  EXPECT_EQ(*forward::SizeHint({{"size", Value::Int64(int64_t{1} << 40)}}), 65536u);
  EXPECT_EQ(*forward::SizeHint({}), 0u);
  EXPECT_FALSE(forward::SizeHint({{"size", Value(1.5)}}));
  EXPECT_EQ(*forward::SizeHint({{"size", Value::Uint64(3)}}), 3u);
  EXPECT_EQ(*forward::SizeHint({{"size", Value::Uint8(3)}}), 3u);
  // The largest uint64 must hit the cap too; read as a signed number it would be -1 and give 0, as
  // the negative value below does.
  EXPECT_EQ(*forward::SizeHint({{"size", Value::Uint64(~uint64_t{0})}}), 65536u);
  EXPECT_EQ(*forward::SizeHint({{"size", Value::Int8(-3)}}), 0u);
}

}  // namespace fluentd_test
}  // namespace fq::ingest::net
