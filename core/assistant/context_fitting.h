#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "core/assistant/conversation_types.h"

namespace cdl::assistant {

// Keeps the copies sent to the model within character budgets; nothing here changes a stored
// turn. Sizes are UTF-16 code units of compact JSON.
namespace fitting {

inline constexpr qsizetype kRequestCharacters = 64000;
inline constexpr qsizetype kHistoryCharacters = 24000;
// Below this a cut tool result of an earlier turn is not worth sending.
inline constexpr qsizetype kKeptResultFloor = 500;

extern const QString kOmissionMarker;
extern const QString kTruncationSuffix;
extern const QString kPartialNotice;
extern const QString kOmittedNotice;
QString unfinishedTurnNote(const QString& status);

// Size of the JSON list of the messages' stored forms.
qsizetype size(const QList<ModelMessage>& messages);
// The text cut at `max` units (never inside a surrogate pair) with the truncation suffix; the
// omission marker when max < 1; unchanged when it fits.
QString shorten(const QString& text, qsizetype max);
// A compact JSON text of at most `limit` units standing for a tool result.
QString compactResult(const QString& text, qsizetype limit);
// The request copies of the messages within requestCharacters minus the tool declarations,
// compacting tool results oldest first; throws ModelFailure "contextBudget" when even 500
// characters per result do not fit.
QList<ModelMessage> requestContext(const QList<ModelMessage>& messages,
                                   const QList<ModelTool>& tools,
                                   qsizetype requestCharacters = kRequestCharacters);
// The request copies of one earlier turn within `budget`, tool results cut newest first; nullopt
// when the turn cannot be made to fit.
std::optional<QList<ModelMessage>> fitTurn(const QList<ModelMessage>& messages, qsizetype budget);
// What of an unfinished earlier turn may be replayed: complete call/result runs, the text of
// incomplete ones, then the unfinished-turn note; empty without a user message.
QList<ModelMessage> recoverableMessages(const ConversationTurn& turn);

}  // namespace fitting
}  // namespace cdl::assistant
