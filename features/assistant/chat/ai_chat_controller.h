#pragma once

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "features/assistant/chat/ai_chat_voice.h"

namespace cdl::assistant {

class ConversationCoordinator;

// A scroll position of the chat list: how far the top of a part's box lies above the top of the
// viewport, and whether the list was within 80 pixels of its end.
struct AiChatAnchor {
  QString partId;
  double offset = 0;
  bool pinned = false;
  bool operator==(const AiChatAnchor&) const = default;
};

// The composer's editable text: the text, the selection (anchor and caret) and the range an
// input method is composing (empty when none). A change notifier.
class AiChatInput : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  const QString& text() const { return text_; }
  int selectionStart() const { return selectionStart_; }
  int selectionEnd() const { return selectionEnd_; }
  bool composing() const { return composingEnd_ > composingStart_; }
  // The caret goes to the end of the new text.
  void setText(const QString& text);
  void setSelection(int start, int end);
  void setComposing(int start, int end);
  // Text and caret at once, one notification.
  void setValue(const QString& text, int selectionStart, int selectionEnd);

 Q_SIGNALS:
  void changed();

 private:
  QString text_;
  int selectionStart_ = 0;
  int selectionEnd_ = 0;
  int composingStart_ = -1;
  int composingEnd_ = -1;
};

// The state behind the chat page and its composer: the input and its per-conversation draft, the
// checked send, suggestions, the scroll anchors of the pages and the voice input. Notifies only
// on what the page frame shows (conversation, turn running, configuration, loaded turns, voice,
// send failure, suggestion), never on streamed text.
class AiChatController : public QObject {
  Q_OBJECT
 public:
  // Makes the voice input over the conversation-scope callback and the input.
  using VoiceFactory =
      std::function<std::unique_ptr<ChatVoiceInput>(std::function<QString()>, AiChatInput&)>;

  explicit AiChatController(ConversationCoordinator& coordinator, VoiceFactory voice = {},
                            QObject* parent = nullptr);
  ~AiChatController() override;

  // Completes when the started turn has ended, at once when nothing was sent.
  QCoro::Task<void> send(bool tools);
  void suggest(const QString& text);
  void saveAnchor(const AiChatAnchor& anchor);
  // The anchor a page saved last for the current conversation, once.
  std::optional<AiChatAnchor> takeHandoff();
  // A saved anchor under "<conversation id>:home" or ":latest".
  std::optional<AiChatAnchor> anchor(const QString& key) const;
  // Tells the listeners, as after a change the coordinator's own state does not show.
  void notify();
  void dispose();
  bool disposed() const { return disposed_; }

  ConversationCoordinator& coordinator() const { return coordinator_; }
  AiChatInput& input() const { return *input_; }
  ChatVoiceInput& voice() const { return *voice_; }
  const std::optional<QString>& sendError() const { return sendError_; }

 Q_SIGNALS:
  void changed();

 private:
  using Presentation = std::tuple<QString, bool, bool, qsizetype>;
  Presentation presentation() const;
  QString activeConversation() const;
  void coordinatorChanged();
  void inputChanged();

  ConversationCoordinator& coordinator_;
  std::unique_ptr<AiChatInput> input_;
  std::unique_ptr<ChatVoiceInput> voice_;
  std::optional<QString> sendError_;
  QHash<QString, AiChatAnchor> anchors_;
  QHash<QString, AiChatAnchor> handoffs_;
  QString conversationId_;
  Presentation presentation_;
  QString savedDraft_;
  bool disposed_ = false;
};

}  // namespace cdl::assistant
