#pragma once

#include <QCoroTask>
#include <QPlainTextEdit>
#include <QWidget>
#include <functional>

#include "ui/theme/app_theme.h"

class QVariantAnimation;

class QLabel;
class QStackedWidget;

namespace cdl {
class AppButton;
class AppText;
}  // namespace cdl

namespace cdl::assistant {

class AiChatController;
class VoiceRecordingBar;

// The composer's text field: at most 8000 UTF-16 units, one to six lines high. Enter goes to
// onEnter unless Shift is held or an input method is composing.
class AiComposerField : public QPlainTextEdit, public ThemeAware {
  Q_OBJECT
 public:
  static constexpr int kMaxLength = 8000;
  explicit AiComposerField(QWidget* parent = nullptr);
  void setOnEnter(std::function<void()> onEnter) { onEnter_ = std::move(onEnter); }
  bool composing() const { return composing_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  void applyTheme(const AppTheme& theme) override;

 Q_SIGNALS:
  void composingChanged(bool composing);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;

 private:
  void cutToLimit();
  void fitHeight();

  std::function<void()> onEnter_;
  bool composing_ = false;
  bool cutting_ = false;
};

// The input area under the chat list: notices, the text field with the voice and send/stop
// buttons (or the recording bar while dictating) and the reply hint. Everything it shows
// follows from the controller, its input, its voice input and the coordinator.
class AiComposer : public QWidget {
  Q_OBJECT
 public:
  AiComposer(AiChatController& controller, std::function<bool()> toolsEnabled,
             std::function<void()> onModelSettings, QWidget* parent = nullptr);
  void refresh();
  AiComposerField* field() const { return field_; }
  AppButton* actionButton() const { return action_; }
  VoiceRecordingBar* recordingBar() const { return voiceBar_; }
  // The height the composer is drawn at: it moves to the content's over 220 ms.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  QWidget* body() const { return body_; }

 protected:
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void send();
  void onEnter();
  void fieldEdited();
  void inputChanged();
  void retranslate();
  QCoro::Task<void> sendVoice();
  QCoro::Task<void> stopVoice();
  int naturalHeight() const;
  void placeBody();
  void followBody();

  AiChatController& controller_;
  std::function<bool()> toolsEnabled_;
  std::function<void()> onModelSettings_;
  QWidget* configureNotice_;
  AppText* configureText_;
  AppButton* configureLink_;
  AppText* sendNotice_;
  AppText* voiceNotice_;
  QStackedWidget* box_;
  AiComposerField* field_;
  AppButton* voiceButton_;
  AppButton* action_;
  VoiceRecordingBar* voiceBar_;
  AppText* hint_;
  bool running_ = false;
  bool syncing_ = false;
  QWidget* body_ = nullptr;
  QVariantAnimation* heightMotion_ = nullptr;
  int shownHeight_ = -1;
  int targetHeight_ = -1;
};

}  // namespace cdl::assistant
