#pragma once

#include <QString>
#include <chrono>
#include <optional>

#include "core/util/json.h"
#include "features/assistant/chat/ai_chat_part.h"

class QWidget;

namespace cdl::assistant {

// The short texts the chat shows for tool calls, a turn's live activity and task progress. Pure
// functions of their arguments and of the language of the root view above context (the
// process-wide language when context is null).
class AiToolLabels {
 public:
  // The readable title of a tool; "" when the name is absent.
  static QString tool(const QWidget* context, const std::optional<QString>& name);
  // The live activity line for an activity word ("thinking", "answering", "tool", "confirm").
  static QString activity(const QWidget* context, const QString& activity,
                          const std::optional<QString>& toolName);
  static QString step(const QWidget* context, int step);
  // The step text of a tool card for its phase and tool title.
  static QString toolStep(const QWidget* context, AiToolPhase phase, const QString& title);
  // The progress line of a map {status, stage, progress, processed_ms, total_ms}.
  static QString progress(const QWidget* context, const OrderedJson& progress);
  static QString statusLabel(const QWidget* context, const QString& status);
  static QString stageLabel(const QWidget* context, const QString& stage);
  // "42s", "2m05s", "75m00s".
  static QString elapsed(std::chrono::milliseconds duration);
  static QString reasoning(const QWidget* context,
                           const std::optional<std::chrono::milliseconds>& duration, bool active);
  static QString toolInput(const QWidget* context);
  static QString toolOutput(const QWidget* context);
  static QString showAll(const QWidget* context, qsizetype characters);

  // The fallback title of a name the table does not know ("connection_probe" → "Connection
  // probe").
  static QString readable(const QString& name);
  // "05:07" below an hour, "1:02:03" from then on.
  static QString clock(double milliseconds);
};

}  // namespace cdl::assistant
