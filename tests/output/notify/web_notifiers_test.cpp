// The Slack, Teams and webhook notifiers against a capture server: the bodies as exact bytes,
// the requests, suppression after a send, and endpoints that never show their path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/codec/json.h"
#include "fq/expr/template/library.h"
#include "fq/output/config_id.h"
#include "fq/output/notify/chat.h"
#include "fq/output/notify/registry.h"
#include "fq/output/notify/webhook.h"
#include "support/capture_logger.h"
#include "support/http_receiver.h"

namespace fq::output::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The secret part of an incoming-webhook address.
constexpr std::string_view kSecretPath = "/scqsaibl/T267/O068/w3ol7fD6cbu";

// In the rendered bodies Name becomes the Metric line and SourceName the File line. Templates read
// SourceName too: {{ .Source }} gives "s1", never "src".
model::ObservationAttributes FileAlert() {
  model::ObservationAttributes a;
  a.Name = "m1";
  a.Source = "src";
  a.SourceName = "s1";
  a.SourceType = "File";
  return a;
}

// The abc value returns as the FQAC line in chat bodies, as Moogsoft's external_id and as fqac= in
// the dashboard link.
const std::vector<model::NotifyObject> kObjects = {{"FQAC", "abc"}};

// Gives each test its own capture server, log and trigger definition. A test edits def_ first and
// then calls Make or PostedBody, which build the notifier from it.
class WebNotifierTest : public ::testing::Test {
 protected:
  WebNotifierTest() {
    view_.tag = "t1";
    view_.config_id = "api-key-1";
    view_.host = "h1";
    view_.logger = log_.logger;
    def_.Endpoint = hook_.URL(kSecretPath);
  }
  // The registry lives only for this call, while the notifier is kept in notifiers_ for the
  // destructor to stop. Definitions that should be refused go to NewTriggerNotifier directly,
  // since Make expects success.
  std::shared_ptr<model::StoppableNotifier> Make(std::string_view type) {
    NotifierRegistry registry("notifier");
    EXPECT_TRUE(RegisterNotifiers(registry));
    auto n = NewTriggerNotifier(registry, view_, type, def_);
    EXPECT_TRUE(n) << n.error().message();
    notifiers_.push_back(*n);
    return *n;
  }
  // The body of the one request the server got.
  std::string PostedBody(std::string_view type, std::string_view title = "Anomaly Detected.") {
    auto n = Make(type);
    auto r = n->Notify(FileAlert(), kObjects, title);
    EXPECT_FALSE(r.Error) << r.Error->message();
    // The count runs over the whole test, so a test that sends again waits for a higher number, as
    // the Jira one does with 2.
    EXPECT_TRUE(hook_.WaitFor(1));
    auto requests = hook_.Requests();
    // With no request the result is an empty text, so the caller's comparison fails instead of
    // back() being called on an empty vector.
    return requests.empty() ? "" : requests.back().body;
  }
  // Runs before any member is destroyed, so the notifiers stop while the server and the logger
  // they use still exist.
  ~WebNotifierTest() override {
    for (auto& n : notifiers_) EXPECT_TRUE(n->Stop(Background()));
  }

  fq::test::HttpReceiver hook_;
  // Trace lines are captured too, so the search for the secret path in EndpointPathNeverShows
  // covers the most detailed logging.
  fq::test::CaptureLogger log_{{.trace = true}};
  IntegrationView view_;
  model::TriggerNotificationDef def_;
  std::vector<std::shared_ptr<model::StoppableNotifier>> notifiers_;
};

TEST(NotifyRegistry, HoldsEveryTriggerType) {
  NotifierRegistry registry("notifier");
  ASSERT_TRUE(RegisterNotifiers(registry));
  // The match is exact and in alphabetical order: a newly registered type has to be added here at
  // its sorted place.
  EXPECT_THAT(registry.Names(),
              ElementsAre("action", "awslambda", "azurefunctions", "bigpanda", "eventhub", "jira",
                          "moogsoft", "pagerduty", "remedy", "servicenow", "slack", "teams",
                          "victorops", "webhook"));
}

TEST(NotifyTemplates, LibraryHasNoEnvironmentFileOrNetworkFunction) {
  std::vector<std::string> names;
  for (const auto& [name, f] : expr::tmpl::LibraryFuncs()) names.push_back(name);
  // An exact list rather than a search for forbidden names: any function added to the library
  // fails here until someone has looked at it and listed it.
  EXPECT_THAT(names,
              ElementsAre("add", "atoi", "b64dec", "b64enc", "coalesce", "contains", "default",
                          "div", "empty", "float64", "hasPrefix", "hasSuffix", "int", "int64",
                          "join", "lower", "max", "min", "mod", "mul", "quote", "regexFind",
                          "regexMatch", "regexReplaceAll", "replace", "split", "squote", "sub",
                          "ternary", "title", "toJson", "toString", "trim", "trimAll",
                          "trimPrefix", "trimSuffix", "upper"));
}

TEST(NotifyTemplates, PublicConfigIDAndAdvancedRewrite) {
  EXPECT_EQ(PublicConfigID("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(PublicConfigID(""), "");
  // A plain Title or Message gains the js escape, with or without spaces inside the braces, so
  // that its text can stand inside a JSON string. The Tag pipeline is left alone.
  EXPECT_EQ(RewriteAdvancedContent(R"({"t":"{{ .Title }}","m":"{{.Message}}","u":"{{ .Tag | upper }}"})"),
            R"({"t":"{{js .Title }}","m":"{{js .Message }}","u":"{{ .Tag | upper }}"})");
}

TEST_F(WebNotifierTest, TemplateDataAndSourceAttributes) {
  auto web = WebNotifier::New(view_, "slack", def_);
  ASSERT_TRUE(web);
  model::ObservationAttributes a = FileAlert();
  // The bars and dashes around the name are stripped, which leaves "errors" as MetricName.
  a.Name = "|-errors-|";
  a.SourceType = "K8s";
  // Of these three tags only pod_name reaches the K8s text: namespace_name is empty, and app is
  // not among the tags shown for that source type.
  a.CustomTags = {{"pod_name", "p1"}, {"namespace_name", ""}, {"app", "a"}};
  auto d = web->TemplateData(a, {{"MatchedTerm", "x"}, {"FQAC", "1"}, {"FQAC", "2"}});
  EXPECT_EQ(d.MetricName, "errors");
  EXPECT_EQ(d.MatchedTerm, "```x```");
  EXPECT_EQ(d.FQAC, "2") << "the last object wins";
  EXPECT_EQ(d.ConfigID, PublicConfigID("api-key-1")) << "templates never see the API key";
  EXPECT_EQ(d.SourceAttributes, "\n\n- *pod_name* p1");
  a.SourceType = "Custom";
  EXPECT_EQ(SourceAttributesText(a), "");
  a.SourceType = "File";
  EXPECT_EQ(SourceAttributesText(a), "\n");
  // This notifier was made without Make, so the destructor does not know it and the test stops it
  // itself.
  EXPECT_TRUE(web->Stop(Background()));
}

TEST_F(WebNotifierTest, ServerErrorThenSuppressed) {
  hook_.Script({500});
  auto n = Make("slack");
  auto first = n->Notify(FileAlert(), kObjects, "t");
  ASSERT_TRUE(first.Error);
  EXPECT_THAT(first.Error->message(), HasSubstr("web notifier http post server error url: "));
  EXPECT_THAT(first.Error->message(), HasSubstr("500 Internal Server Error"));
  EXPECT_FALSE(first.WasSuppressed);
  // The failed send still counts as the alert's notification: the repeat reports suppression and
  // no error, and the server's count stays at one.
  auto second = n->Notify(FileAlert(), kObjects, "t");
  EXPECT_TRUE(second.WasSuppressed);
  EXPECT_FALSE(second.Error);
  EXPECT_EQ(hook_.Count(), 1u);
}

TEST_F(WebNotifierTest, AnswersAreQuotedUpTo64KiB) {
  // The answer is 200 KiB, well over the limit. The error must quote at least 1024 of its
  // characters yet stay under 66,560 bytes, which is 64 KiB of answer plus 1 KiB for the text
  // around it.
  hook_.ScriptAnswers({{.status = 502, .body = std::string(200 * 1024, 'x'), .headers = {}}});
  auto r = Make("webhook")->Notify(FileAlert(), kObjects, "t");
  ASSERT_TRUE(r.Error);
  EXPECT_THAT(r.Error->message(), HasSubstr(std::string(1024, 'x')));
  EXPECT_LT(r.Error->message().size(), 64u * 1024 + 1024);
}

TEST_F(WebNotifierTest, UnreachableEndpointIsSuppressedAllTheSame) {
  // Nothing is expected to listen on this local port, so the connection itself fails. That gives
  // the "post error" message, not the "post server error" of an HTTP status.
  def_.Endpoint = "http://127.0.0.1:9" + std::string(kSecretPath);
  auto n = Make("teams");
  auto first = n->Notify(FileAlert(), kObjects, "t");
  ASSERT_TRUE(first.Error);
  EXPECT_THAT(first.Error->message(), HasSubstr("web notifier http post error "));
  EXPECT_TRUE(n->Notify(FileAlert(), kObjects, "t").WasSuppressed);
}

TEST_F(WebNotifierTest, EndpointPathNeverShows) {
  // A peer may echo the address it was called at.
  const std::string echo = "invalid_token " + std::string(kSecretPath);
  hook_.ScriptAnswers({{.status = 403, .body = echo, .headers = {}},
                       {.status = 403, .body = echo, .headers = {}}});
  def_.CustomHeaders = {{"X-Token", "{{ .Nope "}};                  // does not parse
  std::vector<std::string> errors;
  // Exactly one of the two types may refuse the header template: four errors are expected in all,
  // and errors[1] has to be the rendering failure that follows.
  for (const char* type : {"slack", "webhook"}) {
    NotifierRegistry registry("notifier");
    ASSERT_TRUE(RegisterNotifiers(registry));
    auto bad = NewTriggerNotifier(registry, view_, type, def_);
    if (!bad) errors.push_back(bad.error().message());
  }
  // The title is "t", so index 5 lies past its end. The template parses, the notifier is built,
  // and the error comes only from Notify.
  def_.CustomHeaders = {{"X-Token", "{{ index .Title 5 }}"}};  // fails at rendering
  auto webhook = Make("webhook");
  errors.push_back(webhook->Notify(FileAlert(), kObjects, "t").Error->message());
  def_.CustomHeaders.clear();
  // Suppression belongs to one notifier. Each Make starts afresh, so the same alert is really sent
  // again and yields an error to inspect.
  errors.push_back(Make("slack")->Notify(FileAlert(), kObjects, "t").Error->message());
  def_.Endpoint = "http://127.0.0.1:9" + std::string(kSecretPath);
  errors.push_back(Make("webhook")->Notify(FileAlert(), kObjects, "t").Error->message());
  ASSERT_EQ(errors.size(), 4u);
  // A header's template is hidden because it may hold a credential; a payload template is quoted
  // in full in its error.
  EXPECT_THAT(errors[1], HasSubstr("failed to render header template \"X-Token\" - \"[redacted]\""));
  for (const auto& e : errors) {
    EXPECT_THAT(e, Not(HasSubstr("s3cr3tT0ken"))) << e;
  }
  // The scheme, host and port stay in the message, so a reader can still tell which server
  // refused; only the path is withheld.
  EXPECT_THAT(errors[2], HasSubstr(hook_.URL("")));
  for (const auto& line : log_.Lines()) EXPECT_THAT(line, Not(HasSubstr("s3cr3tT0ken")));
}

// ---- Slack and Teams ------------------------------------------------------------------------

TEST_F(WebNotifierTest, SlackDefaultFiveLines) {
  // The comparison is byte for byte, so the order of the JSON keys and of the five lines is fixed
  // as well as their text.
  EXPECT_EQ(PostedBody("slack"),
            R"({"blocks":[{"type":"section","text":{"type":"mrkdwn","text":"*Anomaly Detected.*"}},)"
            R"({"type":"section","text":{"type":"mrkdwn","text":"*Tag* t1\n*Host* h1\n*Metric* m1\n*File* s1\n*FQAC* abc"}}]})");
  auto r = hook_.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kSecretPath);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
}

TEST_F(WebNotifierTest, SlackWithoutDefaultFieldsAndAnEmptyField) {
  def_.DisableDefaultFields = true;
  // FileAlert sets no message, so this field renders empty and is dropped. With no line left, the
  // second section keeps its type but has no "text" key at all.
  def_.CustomFields.entries = {{"Empty", "{{ .Message }}"}};
  def_.Payload = {{"count", Value::Int(5)}};  // not text: not this notifier's
  EXPECT_EQ(PostedBody("slack"),
            R"({"blocks":[{"type":"section","text":{"type":"mrkdwn","text":"*Anomaly Detected.*"}},)"
            R"({"type":"section","text":{"type":"mrkdwn"}}]})");
}

TEST_F(WebNotifierTest, SlackTitleTemplateThatFailsUsesTheGivenTitle) {
  // The title passed in is "given", whose last index is 4, so index 5 fails. The notifier logs
  // that and sends the given title instead of giving up.
  def_.Title = "{{ index .Title 5 }}";
  def_.DisableDefaultFields = true;
  def_.CustomFields.entries = {{"Where", "{{ .Source }} <{{ .Tag }}>"}};
  EXPECT_EQ(PostedBody("slack", "given"),
            R"({"blocks":[{"type":"section","text":{"type":"mrkdwn","text":"*given*"}},)"
            R"({"type":"section","text":{"type":"mrkdwn","text":"*Where* s1 \u003ct1\u003e"}}]})");
  EXPECT_TRUE(log_.Has("Failed to render title template, err: "));
}

TEST_F(WebNotifierTest, SlackAdvancedContent) {
  struct Case {
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {R"({"text":"{{ .Title }}"})", R"({"text":"say \"hi\" \u003Dnow"})"},
      {R"(not json {{.Tag}})", "not json t1"},
      {R"([[ .Tag ]] {{ .Title }})", "t1 {{js .Title }}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    def_.AdvancedContent = c.content;
    // The server is shared by all the cases, so each one waits for one request more than there
    // were before it.
    const size_t before = hook_.Count();
    auto n = Make("slack");
    ASSERT_FALSE(n->Notify(FileAlert(), kObjects, R"(say "hi" =now)").Error);
    ASSERT_TRUE(hook_.WaitFor(before + 1));
    EXPECT_EQ(hook_.Requests().back().body, c.want);
    EXPECT_EQ(hook_.Requests().back().header.Get("Content-Type"), "application/json");
  }
}

TEST_F(WebNotifierTest, TeamsCard) {
  def_.CustomFields.entries = {{"Team", "ops"}};
  // A text payload entry is rendered as a template and follows the custom fields. Its name gets
  // single asterisks where the fields get double ones.
  def_.Payload = {{"Runbook", Value("rb-{{ .Tag }}")}};
  EXPECT_EQ(
      PostedBody("teams"),
      R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive",)"
      R"("content":{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json","type":"AdaptiveCard","version":"1.2",)"
      R"("body":[{"type":"ColumnSet","spacing":"large","columns":[{"width":"stretch","items":[)"
      R"({"type":"TextBlock","text":"**Anomaly Detected.**"},)"
      R"({"type":"TextBlock","text":"**Tag** t1\n\r**Host** h1\n\r**Metric** m1\n\r**File** s1\n\r**FQAC** abc\n\r**Team** ops\n\r*Runbook* rb-t1"}]}]}]}}]})");
}

// ---- webhook kinds --------------------------------------------------------------------------

TEST_F(WebNotifierTest, MoogsoftKeys) {
  auto body = codec::ParseJson(PostedBody("moogsoft"));
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *body->AsMap()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("agent_location", "agent_time", "class", "description",
                                "external_id", "manager", "severity", "signature", "source",
                                "source_id", "type"));
  const ValueMap& m = *body->AsMap();
  EXPECT_EQ(m.Find("severity")->AsText(), "3");
  EXPECT_EQ(m.Find("manager")->AsText(), "fernquill");
  EXPECT_EQ(m.Find("external_id")->AsText(), "abc");
  // Values the alert lacks leave their label with nothing after it. The match ends at "timestamp="
  // because the time that follows is not fixed by the test.
  EXPECT_THAT(std::string(*m.Find("description")->AsText()),
              HasSubstr("*Metric* m1\n*Threshold* \n*Current Value* \n*Matched Term* \n"
                        "*Dashboard* https://app.fernquill.io/investigation?fqac=abc&timestamp="));
}

TEST_F(WebNotifierTest, InvestigationLinkIsEncoded) {
  model::TriggerCustomTemplateData d;
  // A raw ampersand would end the fqac parameter early. Each value is encoded on its own, so a&b
  // becomes a%26b while the ampersand between the two parameters stays.
  d.FQAC = "a&b";
  d.Timestamp = "2024-05-01T10:00:00.000Z";
  EXPECT_THAT(DefaultDescription(d),
              HasSubstr("investigation?fqac=a%26b&timestamp=2024-05-01T10%3A00%3A00.000Z"));
}

TEST_F(WebNotifierTest, RemedyEnvelopeAndToken) {
  def_.Token = "tok";
  auto body = codec::ParseJson(PostedBody("remedy"));
  ASSERT_TRUE(body && body->AsMap());
  // All the Remedy fields sit under the single key "values". Advanced content replaces the whole
  // body, that wrapper included.
  ASSERT_EQ(body->AsMap()->size(), 1u);
  const Value* values = body->AsMap()->Find("values");
  ASSERT_TRUE(values && values->AsMap());
  EXPECT_EQ(values->AsMap()->Find("Company")->AsText(), "fernquill");
  EXPECT_EQ(values->AsMap()->Find("Urgency")->AsText(), "4-Low");
  EXPECT_EQ(hook_.Requests()[0].header.Get("Authorization"), "AR-JWT tok");
}

TEST_F(WebNotifierTest, RemedyAdvancedContentHasNoEnvelope) {
  def_.AdvancedContent = R"({"t":"{{ .Title }}"})";
  EXPECT_EQ(PostedBody("remedy", "x"), R"({"t":"x"})");
}

TEST_F(WebNotifierTest, EventHubContentTypeAndJiraEmptyObject) {
  PostedBody("eventhub");
  EXPECT_EQ(hook_.Requests()[0].header.Get("Content-Type"),
            "application/atom+xml;type=entry;charset=utf-8");
  // No token or password is set, so no Authorization value is sent.
  EXPECT_EQ(hook_.Requests()[0].header.Get("Authorization"), "");
  def_.Endpoint = hook_.URL("/jira");
  auto jira = Make("jira");
  ASSERT_FALSE(jira->Notify(FileAlert(), kObjects, "t").Error);
  ASSERT_TRUE(hook_.WaitFor(2));
  // Jira gets no default fields: without custom fields or payload the body is an empty object.
  EXPECT_EQ(hook_.Requests()[1].body, "{}");
  EXPECT_EQ(hook_.Requests()[1].header.Get("Content-Type"), "application/json");
}

TEST_F(WebNotifierTest, OverrideOrderAuthAndHeaders) {
  // Three ranks show in the result: the number 2 beats the custom field "high", while the custom
  // field "field" beats the text "payload". So non-text payload values come first, then custom
  // fields, then payload templates.
  def_.Payload = {{"priority", Value::Int(2)}, {"summary", Value("{{ .Title }} on {{ .Host }}")},
                  {"who", Value("payload")}};
  def_.CustomFields.entries = {{"priority", "high"}, {"who", "field"}};
  // A password without a user name still gives Basic authentication, with nothing before the
  // colon.
  def_.Password = "pw";
  def_.APIKey = "k1";
  def_.CustomHeaders = {{"x-team-id", "{{ .Tag }}"}, {"content-type", "text/plain"}};
  EXPECT_EQ(PostedBody("webhook", "Down"),
            R"({"priority":2,"summary":"Down on h1","who":"field"})");
  const auto requests = hook_.Requests();
  const auto& h = requests[0].header;
  EXPECT_EQ(h.Get("Authorization"), "Basic " + codec::EncodeBase64(":pw"));
  EXPECT_EQ(h.Get("Apikey"), "k1");
  EXPECT_EQ(h.Get("X-Team-Id"), "t1");
  // A custom header is added beside the notifier's own value and does not replace it.
  EXPECT_THAT(h.Values("Content-Type"), ElementsAre("application/json", "text/plain"));
  bool canonical = false;
  // Compares the stored name itself, so the letter case that was sent counts.
  for (const auto& [name, value] : h.Entries()) canonical = canonical || name == "X-Team-Id";
  EXPECT_TRUE(canonical) << "header names travel in canonical form";
}

TEST_F(WebNotifierTest, PayloadTemplateThatFailsFailsAdvancedContentToo) {
  def_.Payload = {{"bad", Value("{{ index .Title 9 }}")}};
  // This content uses no payload value, yet the payload templates are rendered all the same. Their
  // failure ends Notify before anything is posted.
  def_.AdvancedContent = "{}";
  auto n = Make("webhook");
  auto r = n->Notify(FileAlert(), kObjects, "t");
  ASSERT_TRUE(r.Error);
  EXPECT_THAT(r.Error->message(),
              HasSubstr("failed to render payload template \"bad\" - \"{{ index .Title 9 }}\""));
  EXPECT_EQ(hook_.Count(), 0u);
}

}  // namespace
}  // namespace fq::output::notify
