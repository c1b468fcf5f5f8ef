/*
 * Condenses the changing fields of a chat part into one string, so that two states of it can be
 * compared at once.
 */
#include "features/assistant/chat/ai_chat_part.h"

#include <QStringList>

namespace cdl::assistant {

QString aiToolPhaseName(AiToolPhase phase) {
  switch (phase) {
    case AiToolPhase::preparing:
      return QStringLiteral("preparing");
    case AiToolPhase::running:
      return QStringLiteral("running");
    case AiToolPhase::waiting:
      return QStringLiteral("waiting");
    case AiToolPhase::success:
      return QStringLiteral("success");
    case AiToolPhase::failed:
      return QStringLiteral("failed");
    case AiToolPhase::cancelled:
      return QStringLiteral("cancelled");
  }
  // Reached only by a value outside the named phases.
  return {};
}

// Absent values leave empty fields but keep their separators, so positions hold: the plain text
// "hi", not live, gives hi|false|||{}||||.
QString AiChatPart::revision() const {
  const QStringList fields{
      text,
      live ? QStringLiteral("true") : QStringLiteral("false"),
      toolName.value_or(QString()),
      phase ? aiToolPhaseName(*phase) : QString(),
      QString::fromStdString(data.dump()),
      progress ? QString::fromStdString(progress->dump()) : QString(),
      confirmation ? confirmation->executionId : QString(),
      duration ? QString::number(duration->count()) : QString(),
      output,
  };
  return fields.join(QLatin1Char('|'));
}

}  // namespace cdl::assistant
