#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace cdl {

class AppButton;

namespace player {
class ControlsVisibility;
}

// The "Ask" button over the embedded player: a 40 by 40 ghost icon button that follows the
// player's controls. Shown with them, fully opaque; hidden, it fades out linearly over 300 ms
// (scaled by the motion setting), takes no pointer at once and leaves the accessibility tree once
// faded. It draws in the dark theme of the player page it is placed on.
class PlayerAskButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 40;
  static constexpr int kFadeMs = 300;

  PlayerAskButton(player::ControlsVisibility* controls, std::function<void()> onPress,
                  QWidget* parent);

  AppButton* button() const { return button_; }
  // Whether it follows shown controls now (its target, not the fade's progress).
  bool shown() const { return shown_; }
  // The drawn opacity now (0..1).
  double opacity() const;
  // Told when the pointer enters (true) or leaves (false) the button, so that the player keeps
  // its controls while the pointer rests on it.
  void setOnHoverChanged(std::function<void(bool)> onHoverChanged);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void follow(bool visible);
  void finishFade();

  QPointer<player::ControlsVisibility> controls_;
  std::function<void()> onPress_;
  std::function<void(bool)> onHoverChanged_;
  AppButton* button_;
  QGraphicsOpacityEffect* effect_;
  QVariantAnimation* fade_;
  bool shown_ = true;
  bool hovered_ = false;
};

}  // namespace cdl
