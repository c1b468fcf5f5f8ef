#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "features/assistant/chat/ai_chat_part.h"

namespace cdl::assistant {

class ConversationCoordinator;

// A per-frame callback that reports the time since it was started.
class FrameTicker {
 public:
  using OnFrame = std::function<void(std::chrono::microseconds)>;
  virtual ~FrameTicker() = default;
  // Starts counting from zero.
  virtual void start(OnFrame onFrame) = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

// Frames every 16 ms, timed by a monotonic clock.
class TimerFrameTicker : public FrameTicker {
 public:
  TimerFrameTicker();
  void start(OnFrame onFrame) override;
  void stop() override { timer_.stop(); }
  bool running() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  OnFrame onFrame_;
};

// Reveals streamed text at a smooth rate that catches up with the backlog in about 0.22 s and
// never falls below 45 characters a second. Only texts first seen live are tracked.
class StreamTextSmoother {
 public:
  using MakeTicker = std::function<std::unique_ptr<FrameTicker>()>;
  explicit StreamTextSmoother(std::function<void()> onReveal, MakeTicker makeTicker = {});
  ~StreamTextSmoother();

  // The part of text to show now under key.
  QString view(const QString& key, const QString& text, bool live);
  bool revealing(const QString& key) const;
  bool tracks(const QString& key) const { return positions_.contains(key); }
  std::optional<double> position(const QString& key) const;
  bool ticking() const { return ticker_ && ticker_->running(); }
  void reset();
  void dispose();

 private:
  void ensureTicking();
  void tick(std::chrono::microseconds elapsed);

  std::function<void()> onReveal_;
  MakeTicker makeTicker_;
  QHash<QString, double> positions_;
  QHash<QString, qsizetype> targets_;
  std::unique_ptr<FrameTicker> ticker_;
  std::chrono::microseconds lastElapsed_{0};
  bool disposed_ = false;
};

// One entry of the chat list's store: the part's id, its author and its revision.
struct ChatMessage {
  QString id;
  QString author;  // "user" or "assistant"
  QString revision;
  bool operator==(const ChatMessage&) const = default;
};

// The chat list's in-memory message store. The list widget follows its signals.
class ChatMessageStore : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  const QList<ChatMessage>& messages() const { return messages_; }
  int indexOf(const QString& id) const;
  virtual void replaceAll(const QList<ChatMessage>& messages);
  virtual void insert(int index, const ChatMessage& message);
  // Replaces the message with old's id; nothing when there is none.
  virtual void replace(const ChatMessage& old, const ChatMessage& message);
  virtual void remove(const QString& id);

 Q_SIGNALS:
  void reset();
  void inserted(int index);
  void replaced(int index);
  void removed(int index, const QString& id);

 private:
  QList<ChatMessage> messages_;
};

struct ChatListOptions {
  std::unique_ptr<ChatMessageStore> store;  // an empty store when none
  StreamTextSmoother::MakeTicker ticker;    // the 16 ms timer when none
  std::function<qint64()> nowMs;            // a monotonic clock when none
};

// The projection of the coordinator's loaded turns into chat parts, kept in step with the chat
// list's store by id and revision, with streamed text revealed by the smoother.
class ChatListAdapter : public QObject {
  Q_OBJECT
 public:
  explicit ChatListAdapter(ConversationCoordinator& coordinator, ChatListOptions options = {},
                           QObject* parent = nullptr);
  ~ChatListAdapter() override;

  // The parts of the coordinator's turns now; records reveal targets and reasoning times.
  QList<AiChatPart> project();
  const QList<AiChatPart>& parts() const { return parts_; }
  const AiChatPart* part(const QString& id) const;
  ChatMessageStore& chat() const { return *chat_; }
  int pulse() const { return pulse_; }
  StreamTextSmoother& smoother() { return smoother_; }
  ConversationCoordinator& coordinator() const { return coordinator_; }
  // The conversation of the last synchronisation.
  QString conversationId() const { return conversationId_.value_or(QString()); }
  void dispose();

 Q_SIGNALS:
  // After every synchronisation and every reveal step that changed a part.
  void pulsed(int pulse);

 private:
  struct Reveal {
    bool live = false;
    QString text;
  };
  void synchronise();
  void revealStep();
  std::optional<std::chrono::milliseconds> thoughtFor(const QString& id, bool ended, bool start);
  void bump();

  ConversationCoordinator& coordinator_;
  std::unique_ptr<ChatMessageStore> chat_;
  std::function<qint64()> nowMs_;
  StreamTextSmoother smoother_;
  QList<AiChatPart> parts_;
  QHash<QString, int> index_;
  QHash<QString, Reveal> reveals_;
  QHash<QString, ChatMessage> messages_;
  std::optional<QString> conversationId_;
  QHash<QString, qint64> thoughtStarted_;
  QHash<QString, qint64> thoughtEnded_;
  int pulse_ = 0;
  bool disposed_ = false;
};

// The list's message for a part.
ChatMessage chatMessageOf(const AiChatPart& part);

}  // namespace cdl::assistant
