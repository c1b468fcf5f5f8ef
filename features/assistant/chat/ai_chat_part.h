#pragma once

#include <QString>
#include <chrono>
#include <optional>

#include "capabilities/assistant/conversation_coordinator.h"
#include "core/assistant/conversation_types.h"
#include "core/util/json.h"

namespace cdl::assistant {

// The kinds of chat parts, in this order.
enum class AiPartKind { text, reasoning, tool, activity, error };

// A tool call's phase as the chat shows it, in this order.
enum class AiToolPhase { preparing, running, waiting, success, failed, cancelled };

QString aiToolPhaseName(AiToolPhase phase);

// One entry of the chat list, made by the projection from the coordinator's turns. A value:
// the views read it and never change it.
struct AiChatPart {
  QString id;
  ConversationTurn turn;
  AiPartKind kind = AiPartKind::text;
  // text: the revealed text; reasoning: the revealed reasoning; tool: the result's error code;
  // activity: the activity word; error: the failure code.
  QString text;
  bool mine = false;
  bool live = false;
  std::optional<QString> toolName;
  std::optional<AiToolPhase> phase;
  OrderedJson data = OrderedJson::object();
  std::optional<OrderedJson> progress;
  std::optional<PendingConfirmation> confirmation;
  std::optional<std::chrono::milliseconds> duration;
  QString arguments;
  QString output;

  // Equal revisions show the same; kind, turn, mine and arguments never change under one id.
  QString revision() const;
};

}  // namespace cdl::assistant
