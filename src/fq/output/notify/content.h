// The templates of a notifier's content (title, custom fields, text payload entries, advanced
// content) parsed once, the message lines rendered from them, and the chat bodies. The graph's
// Slack strategy renders the same content.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/expr/template/template.h"
#include "fq/model/notification.h"
#include "fq/runtime/logger.h"

namespace fq::output::notify {

struct NamedTemplate {
  std::string key;
  std::string text;  // as configured, for error texts
  expr::tmpl::Template tmpl;
};

struct NotifyContent {
  std::optional<expr::tmpl::Template> title;
  std::vector<NamedTemplate> fields;   // configured order
  std::vector<NamedTemplate> payload;  // text entries of Payload, in key order
  std::optional<expr::tmpl::Template> advanced;
};

// Parses the content of `def`; the advanced content is rewritten for "js" first when asked.
// The first template that does not parse is the error.
Result<NotifyContent> ParseNotifyContent(const model::TriggerNotificationDef& def,
                                         bool rewrite_advanced);

// One "<format>" line (label, value) per template whose rendering is not empty; a template that
// fails is traced ("Failed to render custom notify field template %q, err: %v") and skipped.
void AppendRenderedLines(std::vector<std::string>& lines, const std::vector<NamedTemplate>& list,
                         const Value& data, const char* format, runtime::Logger& logger);

// The title template's rendering, or `fallback` when there is none or it fails (traced).
std::string RenderTitle(const NotifyContent& content, const Value& data, std::string_view fallback,
                        runtime::Logger& logger);

std::string JoinLines(const std::vector<std::string>& lines, std::string_view separator);

// Slack's two mrkdwn sections: `title_text` and `message`, empty texts left out.
std::string SlackBody(std::string_view title_text, std::string_view message);
// A Teams message of one Adaptive Card with the title and message text blocks; `wrap` adds
// "wrap": true to both.
std::string TeamsCard(std::string_view title_text, std::string_view message, bool wrap);
// The fixed text of a chat body around its two texts: the body of two texts that are not empty
// is head, the title's JSON string, between, the message's JSON string, tail.
struct ChatBodyPieces {
  std::string head, between, tail;
};
const ChatBodyPieces& SlackBodyPieces();
const ChatBodyPieces& TeamsCardPieces(bool wrap);

}  // namespace fq::output::notify
