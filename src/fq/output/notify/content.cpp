/*
 * Parses a trigger's templates once into a NotifyContent, renders them into a title and label
 * lines, and builds the Slack and Teams JSON bodies. A parse failure is returned to the caller,
 * while a render failure is traced and costs only the text concerned. A body with both texts
 * present is pasted together from fixed pieces; otherwise the JSON writer produces it in full. The
 * pieces are cut from the writer's own output, so both paths share one layout.
 */
#include "fq/output/notify/content.h"

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/output/notify/client.h"
#include "fq/output/templates.h"

namespace fq::output::notify {
namespace {

constexpr std::string_view kAdaptiveCardSchema = "http://adaptivecards.io/schemas/adaptive-card.json";

// Parses `text` before moving it into the result; the other order would parse a moved-from string.
Result<NamedTemplate> Named(std::string key, std::string text) {
  auto t = ParseTemplate(text);
  if (!t) return std::unexpected(t.error());
  return NamedTemplate{std::move(key), std::move(text), std::move(*t)};
}

}  // namespace

Result<NotifyContent> ParseNotifyContent(const model::TriggerNotificationDef& def,
                                         bool rewrite_advanced) {
  NotifyContent out;
  if (!def.Title.empty()) {
    auto t = ParseTemplate(def.Title);
    if (!t) return std::unexpected(t.error());
    out.title = std::move(*t);
  }
  for (const auto& [key, value] : def.Payload) {
    auto text = value.AsText();
    // Entries for which AsText gives nothing are skipped without an error, so a payload may mix
    // text with other values.
    if (!text) continue;
    auto t = Named(key, std::string(*text));
    if (!t) return std::unexpected(t.error());
    out.payload.push_back(std::move(*t));
  }
  for (const auto& [key, value] : def.CustomFields.entries) {
    auto t = Named(key, value);
    if (!t) return std::unexpected(t.error());
    out.fields.push_back(std::move(*t));
  }
  if (!def.AdvancedContent.empty()) {
    auto t = ParseTemplate(rewrite_advanced ? RewriteAdvancedContent(def.AdvancedContent)
                                            : def.AdvancedContent);
    if (!t) return std::unexpected(t.error());
    out.advanced = std::move(*t);
  }
  return out;
}

// `format` must take two strings, the key and then the rendering: with "%s: %s", key "env" and
// rendering "prod" the added line is "env: prod". Lines already in `lines` are kept.
void AppendRenderedLines(std::vector<std::string>& lines, const std::vector<NamedTemplate>& list,
                         const Value& data, const char* format, runtime::Logger& logger) {
  for (const auto& f : list) {
    auto rendered = f.tmpl.Execute(data);
    if (!rendered) {
      logger.Trace("Failed to render custom notify field template %q, err: %v", f.key,
                   rendered.error());
      continue;
    }
    if (rendered->empty()) continue;
    lines.push_back(Sprintf(format, f.key, *rendered));
  }
}

std::string RenderTitle(const NotifyContent& content, const Value& data, std::string_view fallback,
                        runtime::Logger& logger) {
  if (!content.title) return std::string(fallback);
  auto rendered = content.title->Execute(data);
  if (!rendered) {
    logger.Trace("Failed to render title template, err: %v", rendered.error());
    return std::string(fallback);
  }
  // A template that renders to nothing gives an empty title, not the fallback.
  return std::move(*rendered);
}

// The separator goes before each line but the first: "a" and "b" with ", " give "a, b", and an
// empty list gives an empty string.
std::string JoinLines(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

namespace {

std::string WrittenSlackBody(std::string_view title_text, std::string_view message) {
  // Written into the task's scratch buffer and copied out once at its final size.
  thread_local std::string out;
  out.clear();
  {
    codec::JsonWriter w(out);
    auto section = [&](std::string_view text) {
      w.BeginObject();
      w.Key("type");
      w.String("section");
      w.Key("text");
      w.BeginObject();
      w.Key("type");
      w.String("mrkdwn");
      // An empty text drops the "text" key but keeps the section, so such a body cannot come from
      // the fixed pieces.
      if (!text.empty()) {
        w.Key("text");
        w.String(text);
      }
      w.EndObject();
      w.EndObject();
    };
    w.BeginObject();
    w.Key("blocks");
    w.BeginArray();
    section(title_text);
    section(message);
    w.EndArray();
    w.EndObject();
  }
  return std::string(out);
}

// Both text blocks sit in the single column of a single ColumnSet, which is the only body element
// of the card, itself the only attachment of the message.
std::string WrittenTeamsCard(std::string_view title_text, std::string_view message, bool wrap) {
  thread_local std::string out;
  out.clear();
  {
    codec::JsonWriter w(out);
    auto text_block = [&](std::string_view text) {
      w.BeginObject();
      w.Key("type");
      w.String("TextBlock");
      if (wrap) {
        w.Key("wrap");
        w.Bool(true);
      }
      if (!text.empty()) {
        w.Key("text");
        w.String(text);
      }
      w.EndObject();
    };
    w.BeginObject();
    w.Key("type");
    w.String("message");
    w.Key("attachments");
    w.BeginArray();
    w.BeginObject();
    w.Key("contentType");
    w.String("application/vnd.microsoft.card.adaptive");
    w.Key("content");
    w.BeginObject();
    w.Key("$schema");
    w.String(kAdaptiveCardSchema);
    w.Key("type");
    w.String("AdaptiveCard");
    w.Key("version");
    w.String("1.2");
    w.Key("body");
    w.BeginArray();
    w.BeginObject();
    w.Key("type");
    w.String("ColumnSet");
    w.Key("spacing");
    w.String("large");
    w.Key("columns");
    w.BeginArray();
    w.BeginObject();
    w.Key("width");
    w.String("stretch");
    w.Key("items");
    w.BeginArray();
    text_block(title_text);
    text_block(message);
    w.EndArray();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    w.EndObject();
    w.EndArray();
    w.EndObject();
  }
  return std::string(out);
}

// The fixed text of a body around its two texts, cut from the body the writer gives for two
// marker texts.
ChatBodyPieces CutAtMarkers(const std::string& body) {
  // "\x01" and "\x02" are written as "\u0001" and "\u0002", which nothing else in a body is.
  const std::string first = "\"\\u0001\"", second = "\"\\u0002\"";
  const size_t a = body.find(first);
  const size_t b = body.find(second, a + first.size());
  return {body.substr(0, a), body.substr(a + first.size(), b - a - first.size()),
          body.substr(b + second.size())};
}

// The body of two texts that are not empty: the pieces around their JSON strings.
std::string Assemble(const ChatBodyPieces& p, std::string_view title_text,
                     std::string_view message) {
  std::string out;
  // Only a size hint: escapes can make the JSON strings longer than the raw texts, and the string
  // then grows by itself.
  out.reserve(p.head.size() + p.between.size() + p.tail.size() + title_text.size() +
              message.size() + 16);
  out.append(p.head);
  codec::AppendJsonString(out, title_text);
  out.append(p.between);
  codec::AppendJsonString(out, message);
  out.append(p.tail);
  return out;
}

}  // namespace

const ChatBodyPieces& SlackBodyPieces() {
  // Calls the writer directly because SlackBody would come back here while the static is still
  // being initialised. The markers must not be empty, or the writer would leave their "text" keys
  // out. The cut happens once, even with several threads.
  static const ChatBodyPieces p = CutAtMarkers(WrittenSlackBody("\x01", "\x02"));
  return p;
}

const ChatBodyPieces& TeamsCardPieces(bool wrap) {
  // The first call builds both variants, whichever is asked for.
  static const ChatBodyPieces with_wrap = CutAtMarkers(WrittenTeamsCard("\x01", "\x02", true));
  static const ChatBodyPieces without = CutAtMarkers(WrittenTeamsCard("\x01", "\x02", false));
  return wrap ? with_wrap : without;
}

std::string SlackBody(std::string_view title_text, std::string_view message) {
  // The pieces contain both "text" keys, so a body lacking one has to be written out.
  if (title_text.empty() || message.empty()) return WrittenSlackBody(title_text, message);
  return Assemble(SlackBodyPieces(), title_text, message);
}

std::string TeamsCard(std::string_view title_text, std::string_view message, bool wrap) {
  if (title_text.empty() || message.empty()) return WrittenTeamsCard(title_text, message, wrap);
  return Assemble(TeamsCardPieces(wrap), title_text, message);
}

}  // namespace fq::output::notify
