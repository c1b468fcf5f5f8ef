/*
 * Turns tool names, activity words, phases, progress maps and durations into the short texts of
 * the chat. Most functions pick a text id, fetch its template in the language that context selects
 * and fill one placeholder in braces. Tool titles come from a table first and from the name itself
 * when the table has none, and the activity line builds on that same title. The functions hold no
 * state, so they can be called in any order.
 */
#include "features/assistant/chat/ai_tool_labels.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

#include "l10n/ai_chat_view_texts.h"

namespace cdl::assistant {

namespace {

QString toolLabelText(const QWidget* context, AiChatViewText id) {
  return aiChatViewText(context, id);
}

// Replaces each occurrence of the key in braces; a template without the placeholder comes back
// unchanged. The text is taken by value, so the caller's copy is not edited.
QString toolLabelFill(QString text, const QString& key, const QString& value) {
  return text.replace(QLatin1Char('{') + key + QLatin1Char('}'), value);
}

// Pads to at least two digits and does not cut longer numbers: 5 gives 05 and 123 gives 123.
QString toolLabelTwoDigits(qint64 value) {
  return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// A missing key and a value of another type both give no result, so callers can treat malformed
// data like absent data.
std::optional<QString> toolLabelString(const OrderedJson& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Accepts integers as well as fractions; a number written as a string, such as "0.5", gives no
// result.
std::optional<double> toolLabelNumber(const OrderedJson& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

QString AiToolLabels::tool(const QWidget* context, const std::optional<QString>& name) {
  if (!name) return {};
  const QString title = aiToolTitleText(*name, aiChatLocaleName(context));
  return title.isEmpty() ? readable(*name) : title;
}

QString AiToolLabels::readable(const QString& name) {
  QStringList segments = name.split(QLatin1Char('_'));
  // An external service whose id ends in "torrent" gives this six-letter fragment in its aliases.
  if (segments.size() >= 3 && segments[0] == QLatin1String("mcp") &&
      segments[1] == QLatin1String("orrent"))
    segments[1] = QStringLiteral("Torrent");
  // split keeps empty parts and returns at least one, so takeFirst is valid even for an empty
  // name. For "_lookup" the first part is empty, nothing is capitalised and trimming leaves
  // "lookup".
  QString first = segments.takeFirst();
  if (!first.isEmpty()) first[0] = first[0].toUpper();
  return (first + QLatin1Char(' ') + segments.join(QLatin1Char(' '))).trimmed();
}

QString AiToolLabels::activity(const QWidget* context, const QString& activity,
                               const std::optional<QString>& toolName) {
  // An absent name gives an empty title, so the "tool" activity then shows its template with
  // nothing filled in.
  const QString title = tool(context, toolName);
  const auto with = [&](AiChatViewText id) {
    return toolLabelFill(toolLabelText(context, id), QStringLiteral("tool"), title);
  };
  if (activity == QLatin1String("thinking"))
    return toolName && !toolName->isEmpty()
               ? with(AiChatViewText::ActivityPreparing)
               : toolLabelText(context, AiChatViewText::ActivityThinking);
  if (activity == QLatin1String("answering"))
    return toolLabelText(context, AiChatViewText::ActivityReplying);
  if (activity == QLatin1String("tool")) return with(AiChatViewText::ActivityTool);
  if (activity == QLatin1String("confirm")) return with(AiChatViewText::ActivityConfirm);
  // An unknown activity word falls back to a general text, and the tool name is not shown.
  return toolLabelText(context, AiChatViewText::ActivityOther);
}

QString AiToolLabels::step(const QWidget* context, int step) {
  return toolLabelFill(toolLabelText(context, AiChatViewText::Step), QStringLiteral("n"),
                       QString::number(step));
}

QString AiToolLabels::toolStep(const QWidget* context, AiToolPhase phase, const QString& title) {
  // The starting value keeps id defined should phase hold a value that none of the cases names.
  AiChatViewText id = AiChatViewText::StepPreparing;
  switch (phase) {
    case AiToolPhase::preparing:
      id = AiChatViewText::StepPreparing;
      break;
    case AiToolPhase::running:
      id = AiChatViewText::StepRunning;
      break;
    case AiToolPhase::waiting:
      id = AiChatViewText::StepWaiting;
      break;
    case AiToolPhase::success:
      // Success needs no template: the bare title is the whole step text.
      return title;
    case AiToolPhase::failed:
      id = AiChatViewText::StepFailed;
      break;
    case AiToolPhase::cancelled:
      id = AiChatViewText::StepCancelled;
      break;
  }
  return toolLabelFill(toolLabelText(context, id), QStringLiteral("tool"), title);
}

QString AiToolLabels::statusLabel(const QWidget* context, const QString& status) {
  return aiTaskStatusText(status, aiChatLocaleName(context));
}

QString AiToolLabels::stageLabel(const QWidget* context, const QString& stage) {
  return aiTaskStageText(stage, aiChatLocaleName(context));
}

QString AiToolLabels::progress(const QWidget* context, const OrderedJson& progress) {
  QStringList pieces;
  const std::optional<QString> status = toolLabelString(progress, "status");
  const std::optional<QString> stage = toolLabelString(progress, "stage");
  if (status) pieces << statusLabel(context, *status);
  // The raw words are compared, not their labels, so a stage that repeats the status is shown
  // once.
  if (stage && stage != status) pieces << stageLabel(context, *stage);
  // Rounds to a whole percent: 0.456 becomes 45.6 and then 46%. The fraction is not limited to the
  // range 0 to 1.
  if (const auto fraction = toolLabelNumber(progress, "progress"))
    pieces << QString::number(qint64(std::round(*fraction * 100.0))) + QLatin1Char('%');
  const auto processed = toolLabelNumber(progress, "processed_ms");
  const auto total = toolLabelNumber(progress, "total_ms");
  // The clock pair needs both counts; with only one of them the piece is left out. With no pieces
  // at all the line is empty.
  if (processed && total) pieces << clock(*processed) + QStringLiteral(" / ") + clock(*total);
  return pieces.join(QStringLiteral(" \u00B7 "));
}

QString AiToolLabels::clock(double milliseconds) {
  // A negative or non-finite count shows as nothing elapsed.
  const qint64 seconds =
      std::isfinite(milliseconds) && milliseconds > 0 ? qint64(milliseconds / 1000.0) : 0;
  if (seconds < 3600)
    return toolLabelTwoDigits(seconds / 60) + QLatin1Char(':') + toolLabelTwoDigits(seconds % 60);
  // Hours are not padded: 3,723 seconds give 1, then 123 / 60 = 2 and 123 % 60 = 3, so 1:02:03.
  return QString::number(seconds / 3600) + QLatin1Char(':') +
         toolLabelTwoDigits(seconds % 3600 / 60) + QLatin1Char(':') +
         toolLabelTwoDigits(seconds % 60);
}

QString AiToolLabels::elapsed(std::chrono::milliseconds duration) {
  // Part seconds are cut off, so 59,900 ms shows 59s, and a negative duration counts as zero.
  // Minutes run on past an hour: 4,500,000 ms gives 75m00s.
  const qint64 seconds = std::max<qint64>(0, duration.count() / 1000);
  if (seconds < 60) return QString::number(seconds) + QLatin1Char('s');
  return QString::number(seconds / 60) + QLatin1Char('m') + toolLabelTwoDigits(seconds % 60) +
         QLatin1Char('s');
}

QString AiToolLabels::reasoning(const QWidget* context,
                                const std::optional<std::chrono::milliseconds>& duration,
                                bool active) {
  // The active state comes first, so a duration passed along with it is ignored.
  if (active) return toolLabelText(context, AiChatViewText::ReasoningActive);
  if (!duration) return toolLabelText(context, AiChatViewText::ReasoningDone);
  const qint64 seconds = duration->count() / 1000;
  if (seconds < 1) return toolLabelText(context, AiChatViewText::ReasoningUnderSecond);
  if (seconds < 60)
    return toolLabelFill(toolLabelText(context, AiChatViewText::ReasoningSeconds),
                         QStringLiteral("n"), QString::number(seconds));
  // Minutes are rounded while seconds above are cut off: 89 s is 1.48 and gives 1, 90 s is 1.5 and
  // gives 2. At least 60 seconds are left here, so the result is never zero.
  const qint64 minutes = qint64(std::round(double(seconds) / 60.0));
  // English takes its singular form for one; Chinese has a single form.
  const AiChatViewText id =
      minutes == 1 ? AiChatViewText::ReasoningMinute : AiChatViewText::ReasoningMinutes;
  return toolLabelFill(toolLabelText(context, id), QStringLiteral("n"), QString::number(minutes));
}

QString AiToolLabels::toolInput(const QWidget* context) {
  return toolLabelText(context, AiChatViewText::ToolInput);
}

QString AiToolLabels::toolOutput(const QWidget* context) {
  return toolLabelText(context, AiChatViewText::ToolOutput);
}

// The count is inserted as plain digits without group separators, such as 10001.
QString AiToolLabels::showAll(const QWidget* context, qsizetype characters) {
  return toolLabelFill(toolLabelText(context, AiChatViewText::ShowAll), QStringLiteral("n"),
                       QString::number(characters));
}

}  // namespace cdl::assistant
