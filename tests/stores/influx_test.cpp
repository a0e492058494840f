// The InfluxDB client: the line protocol (accepted by a real InfluxDB 1.6 behind the v2 front and
// read back with InfluxQL), annotated-CSV decoding, endpoints, retries and stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <random>

#include "fakes/influx/influx_fakes.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/stores/influx/client.h"
#include "fq/stores/metric/repo.h"
#include "stores/test_util.h"
#include "support/capture_logger.h"
#include "support/peers.h"

namespace fq::stores::influx {
namespace {

using namespace std::chrono_literals;
using fq::test::influx::InfluxFront;
using test::ErrorHas;

// Checks the InfluxDB client from the lines it writes to the tables it reads. The line writer is
// compared with fixed lines and then, on random texts, with a second implementation of the
// escapes, while the CSV reader works on literal answers. Client tests talk to a local HTTP front
// that records calls and can fail writes, answer queries or forward writes. The last test sends
// points through that front into a running influxd and reads them back.
TEST(LineProtocol, Lines) {
  const struct {
    const char* name;
    Point point;
    // An empty text also means that AppendLine must return false, as the loop derives the expected
    // result from it.
    std::string want;  // "" when nothing is written
  } cases[] = {
      {"tags sorted and escaped",
       {"cpu.avg", {{"zone", "eu west"}, {"host", "h,1"}, {"k=v", "a=b"}}, {{"value", 0.5}}, 1700000000000000001},
       "cpu.avg,host=h\\,1,k\\=v=a\\=b,zone=eu\\ west value=0.5 1700000000000000001\n"},
      {"measurement escapes comma and space, not equals", {"a,b c=d", {}, {{"value", 1.0}}, 5}, "a\\,b\\ c=d value=1 5\n"},
      {"empty tags left out", {"m", {{"a", ""}, {"", "b"}, {"c", "d"}}, {{"value", 2.25}}, 0}, "m,c=d value=2.25 0\n"},
      {"of equal keys the last wins", {"m", {{"k", "1"}, {"a", "x"}, {"k", "2"}}, {{"value", 1.0}}, 0}, "m,a=x,k=2 value=1 0\n"},
      {"typed fields", {"m", {}, {{"i", int64_t{-3}}, {"u", uint64_t{4}}, {"b", true}, {"s", std::string("q\"\\")}}, 9},
       "m i=-3i,u=4u,b=true,s=\"q\\\"\\\\\" 9\n"},
      {"large and small floats", {"m", {}, {{"value", 1e21}}, 1}, "m value=1e+21 1\n"},
      {"line break in a tag", {"m", {{"t", "a\nb"}}, {{"value", 1.0}}, 1}, "m,t=a\\ b value=1 1\n"},
      {"backslash before a separator doubled", {"m\\", {{"t", "a\\"}, {"u", "b\\,c\\d"}}, {{"value", 1.0}}, 1},
       "m\\\\,t=a\\\\,u=b\\\\\\,c\\d value=1 1\n"},
      {"non-finite field left out", {"m", {}, {{"nan", std::nan("")}, {"value", 3.0}}, 1}, "m value=3 1\n"},
      {"no finite field: no line", {"m", {}, {{"value", HUGE_VAL}}, 1}, ""},
      {"no measurement: no line", {"", {}, {{"value", 1.0}}, 1}, ""},
  };
  for (const auto& c : cases) {
    // Text already in the buffer shows that the writer appends, and that a point without a line
    // leaves the buffer as it was.
    std::string out = "prefix\n";
    EXPECT_EQ(AppendLine(out, c.point), !c.want.empty()) << c.name;
    EXPECT_EQ(out, "prefix\n" + c.want) << c.name;
  }
}

// The protocol's escapes written byte by byte: the reference the writer is held to.
std::string EscapedByHand(std::string_view text, bool key) {
  // The equals sign separates only in tag keys, tag values and field keys. A measurement is
  // escaped with key false, so "c=d" stays as it is there.
  auto special = [key](char c) {
    return c == ',' || c == ' ' || c == '\n' || c == '\r' || (key && c == '=');
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      // A backslash is doubled only where it would otherwise swallow the separator or escape that
      // follows, or at the end, where the writer's own separator comes next. In "b\,c\d" the first
      // one is doubled and the comma escaped, while the one before "d" stays single.
      out += (i + 1 == text.size() || special(text[i + 1])) ? "\\\\" : "\\";
    } else if (c == '\n' || c == '\r') {
      // A raw line break would end the line and split the point in two, so it turns into an
      // escaped space.
      out += "\\ ";
    } else if (special(c)) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A point of views writes the line its owning twin writes and the line the protocol's rules
// give, for random texts (long and short) with the protocol's special bytes in them.
TEST(LineProtocol, ViewsWriteTheSameLines) {
  // The fixed seed makes every run try the same 2000 points, so a failure can be repeated.
  std::mt19937 rng(5);
  // More than half of these characters are special to the protocol or to the writer, so runs of
  // them, and backslashes at the end, come up often.
  const std::string alphabet = "ab ,=\\\n\r\"xyz.";
  auto text = [&](size_t max) {
    std::string t;
    // Lengths run from 0 to max inclusive, so empty measurements, keys and values occur too.
    const size_t n = rng() % (max + 1);
    for (size_t i = 0; i < n; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
    return t;
  };
  for (int i = 0; i < 2000; ++i) {
    std::string measurement = text(40);
    std::vector<std::pair<std::string, std::string>> tags;
    for (size_t t = rng() % 6; t > 0; --t) tags.emplace_back(text(20), text(40));
    // About half of the points arrive sorted and the rest in random order, and both must give
    // sorted tags in the line.
    if (rng() % 2) std::sort(tags.begin(), tags.end());
    // Eighths such as 7 / 8.0 = 0.875 are exact in binary, so their shortest decimal form is short
    // and plain.
    std::vector<std::pair<std::string, double>> fields = {{text(10), (rng() % 1000) / 8.0}};
    // The extra NaN field must vanish from the line, which is why the expected text below uses the
    // first field alone.
    if (rng() % 4 == 0) fields.emplace_back("nan", std::nan(""));
    PointView view;
    view.Measurement = measurement;
    // The view refers to text owned by measurement, tags and fields. The loops bind by reference,
    // as a view into a loop copy would dangle, and those containers must not change until the view
    // has been written.
    for (const auto& [k, v] : tags) view.Tags.emplace_back(k, v);
    for (const auto& [k, v] : fields) view.Fields.emplace_back(k, v);
    view.Time = static_cast<int64_t>(rng());
    std::string from_view = "x", from_point = "x";
    // Both the return values and the texts have to agree, including for points that write nothing.
    EXPECT_EQ(AppendLine(from_view, view), AppendLine(from_point, ToPoint(view)));
    EXPECT_EQ(from_view, from_point);
    // A point without a measurement has no line, so the comparison of view and owning point is the
    // whole check.
    if (measurement.empty()) continue;
    // The map also gives the byte order of the unescaped keys, which is the order expected in the
    // line.
    std::map<std::string, std::string> by_key;  // the last of equal keys wins
    for (const auto& [k, v] : tags) by_key[k] = v;
    std::string want = "x" + EscapedByHand(measurement, false);
    for (const auto& [k, v] : by_key) {
      // Empty values are dropped after the last of equal keys has won. With k=1 followed by k=""
      // the tag is therefore left out altogether and does not fall back to 1.
      if (!k.empty() && !v.empty())
        want += "," + EscapedByHand(k, true) + "=" + EscapedByHand(v, true);
    }
    char num[32];
    want += " " + EscapedByHand(fields[0].first, true) + "=" +
            std::string(num, std::to_chars(num, num + sizeof(num), fields[0].second).ptr);
    want += " " + std::to_string(view.Time) + "\n";
    EXPECT_EQ(from_view, want);
  }
}

TEST(QueryTableResult, DecodesTypedColumns) {
  // Two tables in one answer, parted by a blank line. The second brings its own annotations and
  // fewer columns, so the reader has to replace its column list midway.
  const std::string csv =
      "#datatype,string,long,dateTime:RFC3339,double,long,unsignedLong,boolean,string,string\r\n"
      "#group,false,false,false,false,false,false,false,true,true\r\n"
      "#default,_result,,,,,,,,fallback\r\n"
      ",result,table,_time,_value,n,u,ok,host,note\r\n"
      ",,0,2024-01-02T03:04:05.123456789Z,1.5,-2,3,true,\"h,1\",\r\n"
      ",,0,2024-01-02T03:04:06Z,,7,8,false,h2,\"say \"\"hi\"\"\"\r\n"
      "\r\n"
      "#datatype,string,long,string\r\n"
      "#group,false,false,true\r\n"
      "#default,_result,,\r\n"
      ",result,table,host\r\n"
      ",,1,h3\r\n";
  QueryTableResult r(csv);
  std::vector<FluxRecord> rows;
  // Next has three outcomes: an error, true with a record ready, or false at the end of the input.
  while (true) {
    auto next = r.Next();
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) break;
    // The record is stored before the next call moves the reader on.
    rows.push_back(r.Record());
  }
  ASSERT_EQ(rows.size(), 3u);
  // All nine fractional digits must survive: 2024-01-02T03:04:05Z is 1704164645 seconds, followed
  // by 123456789 nanoseconds.
  EXPECT_EQ(std::get<Time>(*rows[0].Find("_time")).time_since_epoch().count(), 1704164645123456789);
  EXPECT_EQ(std::get<double>(*rows[0].Find("_value")), 1.5);
  EXPECT_EQ(std::get<int64_t>(*rows[0].Find("n")), -2);
  EXPECT_EQ(std::get<uint64_t>(*rows[0].Find("u")), 3u);
  EXPECT_EQ(std::get<bool>(*rows[0].Find("ok")), true);
  EXPECT_EQ(std::get<std::string>(*rows[0].Find("host")), "h,1");
  // The cell is empty in the row, so the value comes from the column's #default entry.
  EXPECT_EQ(std::get<std::string>(*rows[0].Find("note")), "fallback");
  EXPECT_EQ(std::get<std::string>(*rows[0].Find("result")), "_result");
  // An empty cell without a default is a null in a column that exists: Find returns a pointer, and
  // the value behind it is monostate.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*rows[1].Find("_value")));
  EXPECT_EQ(std::get<std::string>(*rows[1].Find("note")), "say \"hi\"");
  EXPECT_EQ(rows[2].table, 1);
  // The second table has no such column, so Find returns a null pointer here and not an empty
  // value.
  EXPECT_EQ(rows[2].Find("_value"), nullptr);
}

TEST(QueryTableResult, BadInput) {
  const struct {
    const char* name;
    std::string csv;
    std::string error;
  } cases[] = {
      {"error table", "#datatype,string,string\n#group,true,true\n#default,,\n,error,reference\n,bucket not found,404\n",
       "influx query failed: bucket not found"},
      {"short row", "#datatype,string,long\n,result,table\n,,0,extra\n", "line 3 has 4 fields, the header 3"},
      {"bad long", "#datatype,string,long\n,result,table\n,,zero\n", "line 3, column \"table\": invalid long \"zero\""},
      {"bad time", "#datatype,string,dateTime:RFC3339\n,result,_time\n,,yesterday\n", "invalid dateTime"},
      {"unterminated quote", "#datatype,string,string\n,result,host\n,,\"open\n", "unterminated quoted field"},
      {"unknown type", "#datatype,string,complex\n,result,c\n,,1\n", "unknown data type \"complex\""},
  };
  for (const auto& c : cases) {
    QueryTableResult r(c.csv);
    // Starting from true lets the loop make its first call.
    Result<bool> next = true;
    while (next && *next) next = r.Next();
    // This tests for an error, not for the bool inside: a normal end of input holds false yet
    // still counts as success, and would fail here.
    ASSERT_FALSE(next) << c.name;
    EXPECT_TRUE(ErrorHas(next.error(), c.error)) << c.name << ": " << next.error().message();
  }
}

// A secret manager backed by a map. A missing name is an error, and every lookup is counted,
// failed ones included, so a test can prove that no secret was read.
class MapSecrets final : public aws::SecretManager {
 public:
  explicit MapSecrets(std::map<std::string, std::string> v) : values(std::move(v)) {}
  Result<std::string> Get(std::string_view name) override {
    ++calls;
    auto it = values.find(std::string(name));
    if (it == values.end()) return Errorf("no secret %s", std::string(name));
    return it->second;
  }
  std::map<std::string, std::string> values;
  int calls = 0;
};

TEST(InfluxClient, Construction) {
  auto none = DefaultClient::NewClient();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "either custom endpoint or secret manager must be provided to initialize influx client");

  auto secrets = std::make_shared<MapSecrets>(std::map<std::string, std::string>{});
  auto custom = DefaultClient::NewClient({WithEndpoint({"http://127.0.0.1:1", "org", "tok"}), WithSecretManager(secrets),
                                          WithTotalReadTimeout(90s), WithTotalWriteTimeout(120s)});
  ASSERT_TRUE(custom) << custom.error().message();
  // A custom endpoint is enough by itself: the secret manager given beside it is never asked.
  EXPECT_EQ(secrets->calls, 0);
  // The bound on retries equals the 120 seconds given for writes, not the 90 given for reads.
  EXPECT_EQ((*custom)->RetryTotalTimeout(), 120s);
  // The formatted endpoint shows a mask in place of the token, so printing one does not reveal it.
  EXPECT_EQ(Sprintf("%+v", (*custom)->endpoint()), "{Host:http://127.0.0.1:1 OrgID:org Token:********}");
}

TEST(InfluxClient, Endpoints) {
  fq::test::CaptureLogger log;
  EndpointTable table;
  // The entry holds host and organisation but no token, which has to come from the secret manager.
  table.entries["aws"]["us-west-2"] = {"https://influx.example", "org-1", ""};
  const auto before = table.entries;
  auto secrets = std::make_shared<MapSecrets>(std::map<std::string, std::string>{
      {std::string(kTokenSecret), "secret-token"}, {std::string(kOnPremHostSecret), "http://influx.local:8086"}});
  auto hosted = GetEndpoint(table, "aws", "us-west-2", secrets.get(), false, log);
  ASSERT_TRUE(hosted) << hosted.error().message();
  EXPECT_EQ(hosted->Host, "https://influx.example");
  EXPECT_EQ(hosted->Token, "secret-token");
  EXPECT_EQ(table.entries["aws"]["us-west-2"].Token, "");  // the table is not changed
  EXPECT_EQ(table.entries.size(), before.size());

  auto miss = GetEndpoint(table, "aws", "eu-west-1", secrets.get(), false, log);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "could not find influx endpoint definition for cloud: aws & region: eu-west-1");
  EXPECT_FALSE(GetEndpoint(EndpointTable{}, "aws", "us-west-2", secrets.get(), false, log));

  // With the on-premises flag set, an empty table and an empty cloud and region are no obstacle,
  // since the host is read from the secrets.
  auto on_prem = GetEndpoint(EndpointTable{}, "", "", secrets.get(), true, log);
  ASSERT_TRUE(on_prem) << on_prem.error().message();
  EXPECT_EQ(on_prem->Host, "http://influx.local:8086");
  // A missing organisation ID is logged and left empty, while the endpoint is still returned.
  EXPECT_EQ(on_prem->OrgID, "");
  EXPECT_TRUE(log.Has("Failed to find influxdb org ID, err: no secret INFLUX_ORG_ID"));
  // The token was read for both successful lookups above, and no message logged on the way may
  // contain it.
  for (const auto& line : log.Messages()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

// Each test gets its own running front and a logger. The client is built with the token the front
// was created with, and a failed construction is recorded and returned as a null pointer.
class InfluxFrontTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(front_.Start()); }
  std::shared_ptr<DefaultClient> Client(std::vector<Option> more = {}) {
    std::vector<Option> options{WithEndpoint({front_.URL(), "org-7", "front-token"}), WithLogger(log_.logger)};
    // Options from the caller follow the two the fixture sets.
    options.insert(options.end(), more.begin(), more.end());
    auto c = DefaultClient::NewClient(options);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  fq::test::CaptureLogger log_;
  InfluxFront front_{"front-token"};
};

TEST_F(InfluxFrontTest, RetriesFailuresButNotRateLimitsOrNotImplemented) {
  const Point p{"m", {}, {{"value", 1.0}}, 1};
  const struct {
    // The front answers with these statuses first and accepts after that, so {500, 502} takes
    // three calls: two failures and a success. An empty list accepts at once.
    std::vector<int> statuses;
    size_t calls;
    bool ok;
  } cases[] = {{{500, 502}, 3, true}, {{501}, 1, false}, {{429}, 1, false}, {{}, 1, true}};
  for (const auto& c : cases) {
    // A new front for each case, as the number of recorded calls is part of what is checked.
    InfluxFront front("front-token");
    ASSERT_TRUE(front.Start());
    front.FailWrites(c.statuses);
    auto client = DefaultClient::NewClient({WithEndpoint({front.URL(), "org-7", "front-token"}), WithLogger(log_.logger)});
    ASSERT_TRUE(client);
    auto written = (*client)->Write(Background(), "b", {p});
    EXPECT_EQ(written.has_value(), c.ok) << (written ? "" : written.error().message());
    EXPECT_EQ(front.Calls().size(), c.calls);
    if (!written) {
      // The client's token must not appear in an error that callers may log.
      EXPECT_FALSE(ErrorHas(written.error(), "front-token"));
    }
  }
}

TEST_F(InfluxFrontTest, StopRefusesWork) {
  auto client = Client();
  ASSERT_TRUE(client->Stop());
  // A second Stop succeeds too, and the message below is written just once.
  ASSERT_TRUE(client->Stop());
  EXPECT_EQ(log_.Count("Influx client is stopped"), 1u);
  auto written = client->Write(Background(), "b", {{"m", {}, {{"value", 1.0}}, 1}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "unable to write metric, client already stopped");
  auto queried = client->QueryCSV(Background(), "from(bucket: \"b\")");
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error().message(), "unable to query csv, client already stopped");
  // Both refusals happened in the client: no request reached the front.
  EXPECT_TRUE(front_.Calls().empty());
}

TEST_F(InfluxFrontTest, QueriesCarryTheTokenAndOrganisation) {
  // The answer has to be set before the query is sent.
  front_.AnswerQueries({{200, "#datatype,string,long,double\n,result,table,_value\n,,0,2.5\n"}});
  auto client = Client();
  auto result = client->QueryCSV(Background(), "from(bucket: \"b\") |> range(start: -1h)");
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(*result->Next());
  EXPECT_EQ(std::get<double>(*result->Record().Find("_value")), 2.5);
  auto calls = front_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/v2/query");
  EXPECT_EQ(calls[0].org, "org-7");
  EXPECT_EQ(calls[0].authorization, "Token front-token");
  // The query travels as a JSON string, so the body is parsed to compare the text with its quotes
  // unescaped.
  auto body = codec::ParseJson(calls[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body->Find("query")->AsText(), "from(bucket: \"b\") |> range(start: -1h)");

  front_.AnswerQueries({{400, R"({"code":"invalid","message":"compilation failed"})"}});
  auto refused = client->QueryCSV(Background(), "bad");
  ASSERT_FALSE(refused);
  // The message in the JSON body of the 400 answer reaches the caller's error, so the reason for a
  // rejected query is not lost.
  EXPECT_TRUE(ErrorHas(refused.error(), "compilation failed")) << refused.error().message();
  EXPECT_FALSE(ErrorHas(refused.error(), "front-token"));
}

TEST(InfluxDB, WrittenLinesReadBackWithInfluxQL) {
  FQ_REQUIRE_PEER(fq::test::FindProgram("influxd"), "influxd");
  fq::test::influx::Influxd db;
  ASSERT_TRUE(db.Start()) << "influxd did not start";
  ASSERT_TRUE(db.CreateDatabase("metrics"));
  InfluxFront front("tok");
  ASSERT_TRUE(front.Start());
  // The database exists and the front knows where to forward before the client is created, so the
  // first write already has a destination.
  front.ForwardWritesTo(db.URL());
  auto client = DefaultClient::NewClient({WithEndpoint({front.URL(), "org", "tok"})});
  ASSERT_TRUE(client);
  model::DataPoint a;
  // The suffix matters: "cpu.avg" keeps its full name as the measurement and also yields the tag
  // statType=avg, while plain "cpu" below gets no such tag.
  a.Name = "cpu.avg";
  a.Nanosec = 1704164645123456789;
  a.Host = "web 1";
  a.Tag = "t=1";
  a.ConfigID = "cfg,7";
  a.Val = 0.25;
  a.Attributes = {{"region", "eu"}};
  model::DataPoint b = a;
  b.Name = "cpu";
  // A later time gives the second point its own timestamp, 1704164645123457789, which can be found
  // in the answer by itself.
  b.Nanosec += 1000;
  b.Val = -3;
  // Set on this point alone: the first line must have no source tag, because its empty value is
  // left out.
  b.Source = "app";
  auto written = (*client)->Write(Background(), "metrics",
                                  {metric::GetMetricFromDatapoint(a), metric::GetMetricFromDatapoint(b)});
  ASSERT_TRUE(written) << written.error().message();
  // Write returns the number of points written.
  EXPECT_EQ(*written, 2);
  // The body passed through unchanged.
  EXPECT_EQ(front.Calls().back().body,
            "cpu.avg,configid=cfg\\,7,host=web\\ 1,region=eu,statType=avg,tag=t\\=1 value=0.25 1704164645123456789\n"
            "cpu,configid=cfg\\,7,host=web\\ 1,region=eu,source=app,tag=t\\=1 value=-3 1704164645123457789\n");
  // The pattern matches both measurements, so one query returns both points.
  auto answer = db.Query("metrics", "SELECT * FROM /cpu/ ORDER BY time");
  ASSERT_TRUE(answer) << answer.error().message();
  // Nanosecond timestamps are past 2^53, and keeping integers avoids turning them into doubles.
  auto doc = codec::ParseJson(*answer, {.keep_integers = true});
  ASSERT_TRUE(doc) << *answer;
  const std::string text = *answer;
  for (const char* want : {"\"web 1\"", "\"cfg,7\"", "\"t=1\"", "\"avg\"", "1704164645123456789", "0.25",
                           "1704164645123457789", "\"app\"", "\"eu\""}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }
}

}  // namespace
}  // namespace fq::stores::influx
