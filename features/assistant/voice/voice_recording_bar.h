#pragma once

#include <QAbstractButton>
#include <QList>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "ui/theme/app_theme.h"

namespace cdl {
class AppText;
}

namespace cdl::assistant {

class ChatVoiceInput;

// One slot of the waveform: a dot (a level under 0.08) or a rounded bar.
struct VoiceWaveSlot {
  double centerX = 0;
  bool dot = true;
  double height = 0;  // of a bar
};

// The live input levels, newest at the right edge, one slot per 6 px.
class VoiceWaveform : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 28;
  static constexpr int kSlot = 6;
  explicit VoiceWaveform(ChatVoiceInput& voice, QWidget* parent = nullptr);
  static QList<VoiceWaveSlot> slotsFor(const QList<double>& levels, double width,
                                       double height = kHeight);
  QSize sizeHint() const override { return {120, kHeight}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ChatVoiceInput& voice_;
};

// The elapsed recording time, "m:ss", refreshed every 250 ms while shown.
class VoiceElapsed : public QWidget {
  Q_OBJECT
 public:
  explicit VoiceElapsed(ChatVoiceInput& voice, QWidget* parent = nullptr);
  static QString textFor(qint64 elapsedMs);
  QString text() const { return textFor(shownMs()); }
  QSize sizeHint() const override { return {44, 20}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  qint64 shownMs() const;
  ChatVoiceInput& voice_;
  QTimer timer_;
};

// A round 36 x 36 icon button of the bar.
class VoiceBarButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Look { plain, muted, filled };
  VoiceBarButton(char32_t icon, int iconSize, Look look, QWidget* parent = nullptr);
  void setLabel(const QString& label);
  QSize sizeHint() const override { return {36, 36}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  char32_t icon_;
  int iconSize_;
  Look look_;
  bool hovered_ = false;
};

// Shown in place of the composer's input while a dictation is not idle: cancel, the elapsed
// time, the waveform (or a spinner and the status), stop and send. Follows the voice input.
class VoiceRecordingBar : public QWidget {
  Q_OBJECT
 public:
  VoiceRecordingBar(ChatVoiceInput& voice, std::function<void()> onStop,
                    std::function<void()> onSend, QWidget* parent = nullptr);
  void refresh();
  VoiceWaveform* waveform() const { return waveform_; }
  VoiceElapsed* elapsed() const { return elapsed_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();

  ChatVoiceInput& voice_;
  std::function<void()> onStop_;
  std::function<void()> onSend_;
  VoiceBarButton* cancel_;
  VoiceElapsed* elapsed_;
  VoiceWaveform* waveform_;
  QWidget* busy_;
  QWidget* spinner_;
  AppText* status_;
  VoiceBarButton* stop_;
  VoiceBarButton* send_;
};

}  // namespace cdl::assistant
