/*
 * Drives an archive recorder with single lines and checks where the records end up: in an archive
 * writer, or in the item channel registered with the compaction client. The Recorder harness
 * builds and starts the processor over a fake environment; a test then sends lines, emits bus
 * events that change tags or compaction, and reads the results from the recording writer or the
 * fake compactor. Settings the recorder must find when it is built go into the harness's tweak,
 * which runs first. The last test uses the real gzip writer instead and unpacks its output with
 * the gzip tool.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "fq/archive/payload.h"
#include "fq/archive/writer.h"
#include "fq/base/format.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "support/temp_dir.h"
#include "workflow/forwarders/fixture.h"

namespace fq::workflow::forwarders::test {
namespace {

// Keeps every record written; can fail writes.
class RecordingWriter final : public model::RawObservationsWriter {
 public:
  Result<std::optional<model::Observations>> GetDataAsObservationsAndReset() override {
    return std::nullopt;
  }
  int64_t Len() const override { return 0; }
  int64_t Count() const override {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(records_.size());
  }
  Result<void> Reset() override { return Ok(); }
  // Forwards with a null acknowledgement, so both overloads share one failure counter and one set
  // of lists.
  Result<void> WriteRaw(const Value& v, int64_t size) override {
    return WriteRaw(v, size, nullptr);
  }
  Result<void> WriteRaw(const Value& v, int64_t size, const model::CompletionRef& ack) override {
    std::lock_guard lock(mu_);
    // A failing write uses up one of the planned failures and returns before anything is stored,
    // so the three lists stay the same length and an index means the same record in all of them.
    if (fail_ > 0) {
      --fail_;
      return Errorf("disk full");
    }
    const auto* p = archive::AsPayload(v);
    // A value that isn't an archive payload is kept as an empty one: the record count stays right,
    // and a test that looks at the fields fails on them.
    records_.push_back(p ? *p : model::ArchiveLogPayload{});
    sizes_.push_back(size);
    acks_.push_back(ack);
    return Ok();
  }
  // The acknowledgements the writer was given with its records.
  std::vector<model::CompletionRef> Acks() const {
    std::lock_guard lock(mu_);
    return acks_;
  }
  std::vector<model::ArchiveLogPayload> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void FailNext(int n) {
    std::lock_guard lock(mu_);
    fail_ = n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<model::ArchiveLogPayload> records_;
  std::vector<int64_t> sizes_;
  std::vector<model::CompletionRef> acks_;
  int fail_ = 0;
};

// Passed to the recorder under test and also used to work out expectations, such as the full
// source name and the scope of tag events, so the two can't drift apart.
model::SourceDef K8sSource() {
  model::SourceDef s;
  s.Tag = "tag";
  s.Host = "host";
  s.Type = "K8s";
  s.Path = "/var/log/pods/web";
  return s;
}

struct Recorder {
  Env env;
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<ptypes::LogProcessor> p;
  frame::NoOpHead head;
  explicit Recorder(std::function<void(Env&)> tweak = nullptr, std::vector<std::string> order = {},
                    std::string tmpl = "",
                    std::shared_ptr<model::RawObservationsWriter> w = nullptr) {
    // Must come before the recorder is made: tests look for a compaction registration, or a
    // refused one, as soon as the harness exists.
    if (tweak) tweak(env);
    // When a test passes its own writer, the recorder gets that one and the recording writer stays
    // empty. The namespace tag has a field of its own in the record, while "team" has none and so
    // lands among the other tags.
    auto made = NewArchiveRecorder(
        env.ForwarderView(), "fq", "fq-archive", w ? w : writer, "ArchiveLogPayload", K8sSource(),
        std::map<std::string, std::string>{{"namespace_name", "ns1"}, {"team", "core"}},
        std::map<std::string, model::TagMetadata>{{"team", {"enrichment"}}}, order, tmpl);
    EXPECT_TRUE(made) << made.error().message();
    p = *made;
    EXPECT_TRUE(p->Start(head));
  }
  // Runs before any member is destroyed, so the head and the environment are still there during
  // the stop. Tests may have stopped the recorder already, so a second Stop has to be harmless.
  ~Recorder() { (void)p->Stop(Background()); }
  LogProcessResult Send(model::Log l) { return p->Process(l); }
  // Synchronous, because tests send the next line right after it without waiting for the event to
  // take effect. Tag events need the source's group name as scope; the others go out with "*".
  void Emit(std::string_view type, model::Payload payload, std::string scope = "*") {
    env.bus->Emit({.Type = std::string(type),
                   .Scope = std::move(scope),
                   .Payload = std::move(payload),
                   .SyncMode = true});
  }
};

TEST(ArchiveRecorder, RecordsCarryTheSourceAndTheLine) {
  Recorder t;
  EXPECT_THAT(t.p->Name(), ::testing::StartsWith("archive-recorder-fq-"));
  // Line stamps are in nanoseconds and archived ones in milliseconds, with the rest cut off:
  // 1'700'000'000'123'456'789 becomes 1'700'000'000'123.
  auto withFields = Line("GET /", 1'700'000'000'123'456'789);
  withFields.Fields = model::StringMap{{"status", "200"}};
  EXPECT_FALSE(t.Send(withFields).Error);
  // Moves the clock off its start, so the fallback stamp is seen to be the time of processing:
  // 1'704'067'200'000 plus 1'500 gives the 1'704'067'201'500 expected below.
  t.env.clock.Advance(1500ms);
  EXPECT_FALSE(t.Send(Line("zero stamp", 999'999)).StopProcessing);  // below one millisecond
  auto r = t.writer->Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Timestamp, 1'700'000'000'123);
  EXPECT_EQ(r[0].Raw, "GET /");
  EXPECT_EQ(r[0].Tag, "tag");
  EXPECT_EQ(r[0].Host, "host");
  EXPECT_EQ(r[0].SourceType, "K8s");
  EXPECT_EQ(r[0].CustomSourceTags.K8sNamespace, "ns1");
  EXPECT_EQ(r[0].OtherTags, (std::map<std::string, std::string>{{"team", "core"}}));
  EXPECT_EQ(r[0].TagsMetadata.at("team").Type, "enrichment");
  EXPECT_EQ(r[0].LogFields.at("status"), "200");
  EXPECT_EQ(r[0].FullSourceName, K8sSource().Name());
  EXPECT_THAT(r[0].LogicalSource, ::testing::StartsWith("K8s,ns1"));
  // A stamp below one millisecond is archived at the current time.
  EXPECT_EQ(r[1].Timestamp, 1'704'067'201'500);
  EXPECT_TRUE(r[1].LogFields.empty());
}

// The archive holds the line: it is finished once the archive is delivered, not when written.
TEST(ArchiveRecorder, TheWriterHoldsTheLine) {
  Recorder t;
  bool finished = false;
  {
    auto line = Line("GET /");
    line.Ack = std::make_shared<model::Completion>([&](bool) { finished = true; });
    EXPECT_FALSE(t.Send(std::move(line)).Error);
  }
  // The line was moved into Send and is gone by now, so what keeps it unfinished is the
  // acknowledgement stored by the writer.
  EXPECT_FALSE(finished) << "the line finished once written";
  auto acks = t.writer->Acks();
  ASSERT_EQ(acks.size(), 1u);
  ASSERT_NE(acks[0], nullptr);
}

// With compaction the item holds the line for the compaction client, which finishes it once
// the compactor confirms the record, or gives it up.
TEST(ArchiveRecorder, TheCompactionItemHoldsTheLine) {
  Recorder t([](Env& e) { e.self_conf->SetCompaction(true); });
  auto regs = t.env.compactor->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  int finished = 0;
  bool gave_up = false;
  {
    auto line = Line("GET /");
    line.Ack = std::make_shared<model::Completion>([&](bool abandoned) {
      ++finished;
      gave_up = abandoned;
    });
    EXPECT_FALSE(t.Send(std::move(line)).Error);
  }
  EXPECT_EQ(finished, 0) << "the line finished once handed to compaction";
  auto item = regs[0].items->TryReceive();
  ASSERT_TRUE(item);
  ASSERT_NE(item->Ack, nullptr);
  // The line must have one holder: had the writer received the acknowledgement too, the compaction
  // client could not finish the line alone.
  EXPECT_TRUE(t.writer->Acks().empty());
  // Giving up and then releasing the item must lead to a single callback, with the abandoned flag
  // set. The order matters, as the acknowledgement is reached through the item.
  item->Ack->Abandon();
  item.reset();
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(gave_up);
}

TEST(ArchiveRecorder, TagEventsChangeOnlyLaterRecords) {
  Recorder t;
  t.Send(Line("before"));
  // The event's tags replace the whole set instead of merging into it: "team" and its metadata are
  // gone from the second record, which has just the new namespace and "owner". The first record
  // keeps what it was built with.
  t.Emit(model::kRegisterCustomTagsEvent,
         model::TagsData{{{"namespace_name", "ns2"}, {"owner", "x"}}, {}}, K8sSource().GroupName());
  t.Send(Line("after"));
  auto r = t.writer->Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].CustomSourceTags.K8sNamespace, "ns1");
  EXPECT_EQ(r[1].CustomSourceTags.K8sNamespace, "ns2");
  EXPECT_EQ(r[1].OtherTags, (std::map<std::string, std::string>{{"owner", "x"}}));
  EXPECT_TRUE(r[1].TagsMetadata.empty());
  EXPECT_THAT(r[1].LogicalSource, ::testing::StartsWith("K8s,ns2"));
}

// Walks one recorder through the whole life of a registration. While the client is merely down,
// lines go to the writer and the channel is kept for its return; switching compaction off closes
// the channel, and switching it on again takes a new registration.
TEST(ArchiveRecorder, CompactionDownUpAndSwitchedOff) {
  Recorder t([](Env& e) { e.self_conf->SetCompaction(true); });
  auto regs = t.env.compactor->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].source, t.p->Name());
  EXPECT_EQ(regs[0].destination, "fq-archive");
  EXPECT_EQ(regs[0].data_type, "ArchiveLogPayload");
  EXPECT_FALSE(regs[0].pass_through);
  auto ch = regs[0].items;

  t.Send(Line("to compaction"));
  auto item = ch->TryReceive();
  ASSERT_TRUE(item);
  // The time placeholders are still unexpanded in the item; of the default path, just the source's
  // tag has been filled in. The size is that of the raw line: "to compaction" has 13 characters.
  EXPECT_EQ(item->DestinationPath, "{YEAR}/{MONTH}/{DAY}/{HOUR}/tag");
  EXPECT_EQ(item->Size, 13);
  EXPECT_EQ(std::get<std::shared_ptr<const model::ArchiveLogPayload>>(item->Data)->Raw,
            "to compaction");
  EXPECT_TRUE(t.writer->Records().empty());

  t.Emit(model::kCompactClientStatusChangedEvent, false);
  t.Send(Line("service down"));
  EXPECT_EQ(t.writer->Records().size(), 1u);
  t.Emit(model::kCompactClientStatusChangedEvent, true);
  t.Send(Line("service up"));
  EXPECT_TRUE(ch->TryReceive());
  EXPECT_EQ(t.env.compactor->Registrations().size(), 1u);  // no new registration

  // The flag is set before the event goes out, so the new value is in place when the recorder
  // reacts to the change.
  t.env.self_conf->SetCompaction(false);
  t.Emit(model::kAgentSelfConfigurationChangedEvent, std::string("changed"));
  EXPECT_TRUE(ch->closed());
  t.Send(Line("switched off"));
  EXPECT_EQ(t.writer->Records().size(), 2u);

  t.env.self_conf->SetCompaction(true);
  t.Emit(model::kAgentSelfConfigurationChangedEvent, std::string("changed"));
  // The fake lists registrations in order and keeps old ones, so index 1 is the new channel, which
  // the stop has to close.
  ASSERT_EQ(t.env.compactor->Registrations().size(), 2u);
  ASSERT_TRUE(t.p->Stop(Background()));
  EXPECT_TRUE(t.env.compactor->Registrations()[1].items->closed());
}

TEST(ArchiveRecorder, CompactionPathFollowsTheTemplate) {
  struct Case {
    std::vector<std::string> order;
    std::string tmpl;
    std::string path;
  };
  // Names fill the "%s" marks in order, so Tag and K8sNamespace turn "%s/%s/{YEAR}" into
  // "tag/ns1/{YEAR}". A known name without a value gives "no_value". An empty template, or a name
  // that isn't known, falls back to the default path, and in the second case the given template is
  // dropped altogether.
  const Case cases[] = {
      {{"Tag", "K8sNamespace"}, "%s/%s/{YEAR}", "tag/ns1/{YEAR}"},
      {{"K8sPodName"}, "%s/x", "no_value/x"},
      {{"Tag"}, "", "{YEAR}/{MONTH}/{DAY}/{HOUR}/tag"},
      {{"NoSuchName"}, "%s/x", "{YEAR}/{MONTH}/{DAY}/{HOUR}/tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    Recorder t([](Env& e) { e.self_conf->SetCompaction(true); }, c.order, c.tmpl);
    t.Send(Line("x"));
    auto item = t.env.compactor->Registrations().at(0).items->TryReceive();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->DestinationPath, c.path);
  }
}

TEST(ArchiveRecorder, WithoutCompactionLinesAreWritten) {
  struct Case {
    std::string name;
    std::function<void(Env&)> tweak;
  };
  const Case cases[] = {
      {"no client",
       [](Env& e) {
         // Compaction stays enabled here, so the absent client is the sole reason for writing the
         // line.
         e.with_compactor = false;
         e.self_conf->SetCompaction(true);
       }},
      {"not enabled", [](Env& e) { e.self_conf->SetCompaction(false); }},
      {"no self-configuration", [](Env&) {}},
      {"registration refused",
       [](Env& e) {
         e.self_conf->SetCompaction(true);
         e.compactor->Refuse(true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder t(c.tweak);
    t.Send(Line("x"));
    EXPECT_EQ(t.writer->Records().size(), 1u);
  }
  // The loop shows that a refusal still leaves a working recorder; this one checks that the
  // refusal is logged with its cause.
  Recorder refused([](Env& e) {
    e.self_conf->SetCompaction(true);
    e.compactor->Refuse(true);
  });
  EXPECT_TRUE(refused.env.log->Has("can't register for compaction, err: compactor refused"));
}

TEST(ArchiveRecorder, HealthTurnsNokAboveOneFailedWriteInTen) {
  struct Case {
    int failures;
    std::string status;
  };
  // Ten lines are sent per case, so one failure is exactly 10 % and still ok, while two make 20 %
  // and turn the status.
  for (const Case& c : {Case{0, "ok"}, Case{1, "ok"}, Case{2, "nok"}}) {
    SCOPED_TRACE(c.failures);
    Recorder t;
    t.writer->FailNext(c.failures);
    int errors = 0;
    for (int i = 0; i < 10; ++i) {
      auto r = t.Send(Line("x"));
      // Even a failed write lets the line go on to the next processor; the failure shows in Error
      // alone.
      EXPECT_FALSE(r.StopProcessing);
      if (r.Error) ++errors;
    }
    EXPECT_EQ(errors, c.failures);
    auto h = t.p->Health();
    EXPECT_EQ(h.Status, c.status);
    EXPECT_EQ(h.Metrics.Find("error.count")->AsFloat64(), c.failures);
    EXPECT_EQ(h.Metrics.Find("success.count.one_minute")->AsFloat64(), 10 - c.failures);
    EXPECT_EQ(h.Metrics.Find("last_error")->AsText().value_or(""),
              c.failures ? "disk full" : "<nil>");
    EXPECT_EQ(h.Metrics.Find("component")->AsText().value_or(""), "archive_recorder");
    EXPECT_FALSE(h.Metrics.Find("num_logs_processed_count"));
  }
}

TEST(ArchiveRecorder, ArchiveWriterGzipReadsBackWhole) {
  archive::WriterConfig conf;
  conf.InitSize = 1 << 16;
  conf.Encoding = "json";
  conf.Compression = "gzip";
  auto writer = archive::NewLogEncodeCompressBinaryWriter(nullptr, conf);
  ASSERT_TRUE(writer) << writer.error().message();
  std::shared_ptr<model::RawObservationsWriter> w = std::move(*writer);
  // The writer is shared with the recorder, so the test can drain the same one after sending.
  Recorder t(nullptr, {}, "", w);
  for (int i = 0; i < 3; ++i) t.Send(Line(Sprintf("line %d", i), (i + 1) * 1'000'000'000LL));
  auto batch = w->GetDataAsObservationsAndReset();
  ASSERT_TRUE(batch && *batch);
  const auto& bytes = (*batch)->Groups.at(0)->Observations.at(0)->Bytes;
  fq::test::TempDir dir;
  const std::string file = dir.Path("archive.json.gz");
  // The stream is a temporary: it is flushed and closed at the end of this statement, before gzip
  // opens the file.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  FILE* f = ::popen(("gzip -dc " + file).c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  // A zero exit status means gzip found the stream complete and its checksum right, which the text
  // alone would not prove.
  ASSERT_EQ(::pclose(f), 0);
  std::vector<std::string> lines;
  // Text after the last newline is not collected, so the count of three also requires a newline
  // behind the final record.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(lines[i], ::testing::HasSubstr(Sprintf("\"raw\":\"line %d\"", i)));
    // Stamps of 1, 2 and 3 seconds in nanoseconds come out as 1000, 2000 and 3000 milliseconds.
    EXPECT_THAT(lines[i], ::testing::HasSubstr(Sprintf("\"timestamp\":%d000", i + 1)));
  }
}

}  // namespace
}  // namespace fq::workflow::forwarders::test
