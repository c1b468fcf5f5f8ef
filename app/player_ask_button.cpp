/*
 * Mirrors the visibility of the player's controls onto one button through an opacity effect. A
 * change from the controls arrives in follow(), which switches pointer handling at once and then
 * fades; the end of the fade hides the widget. Two flags carry the state: the target visibility,
 * and whether the pointer was last reported as resting here, which keeps enter and leave reports
 * paired.
 */
#include "app/player_ask_button.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QVariantAnimation>

#include "features/player/widgets/controls_auto_hide.h"
#include "l10n/app_localizations.h"
#include "ui/components/app_button.h"
#include "ui/components/follow_language.h"
#include "ui/tokens/app_motion.h"

namespace cdl {

PlayerAskButton::PlayerAskButton(player::ControlsVisibility* controls,
                                 std::function<void()> onPress, QWidget* parent)
    : QWidget(parent),
      controls_(controls),
      onPress_(std::move(onPress)),
      button_(new AppButton(AppIcon::Sparkles, QString(), AppButtonVariant::Ghost, this)),
      effect_(new QGraphicsOpacityEffect(this)),
      fade_(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("player-ask"));
  setFixedSize(kSize, kSize);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  button_->setObjectName(QStringLiteral("player-ask-button"));
  button_->setButtonHeight(kSize);
  button_->setFixedSize(kSize, kSize);
  layout->addWidget(button_);
  const auto label = [this] {
    const QString text = AppLocalizations::of(this).assistantAsk();
    button_->setToolTip(text);
    button_->setAccessibleName(text);
  };
  label();
  followLanguage(this, label);
  connect(button_, &AppButton::clicked, this, [this] {
    // The button can still be triggered while it fades out, for instance by the keyboard, so a
    // press counts only while the target is shown.
    if (shown_ && onPress_) onPress_();
  });
  effect_->setOpacity(1.0);
  setGraphicsEffect(effect_);
  fade_->setEasingCurve(QEasingCurve::Linear);
  connect(fade_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { effect_->setOpacity(value.toDouble()); });
  connect(fade_, &QVariantAnimation::finished, this, [this] { finishFade(); });
  // Without controls there is nothing to follow, and shown_ keeps its initial true.
  if (controls_) {
    connect(controls_, &player::ControlsVisibility::changed, this, &PlayerAskButton::follow);
    shown_ = controls_->value();
  }
  setAttribute(Qt::WA_TransparentForMouseEvents, !shown_);
  effect_->setOpacity(shown_ ? 1.0 : 0.0);
  // Only for a child: setVisible(true) on a widget without a parent would open it as a window of
  // its own.
  if (parent) setVisible(shown_);
}

double PlayerAskButton::opacity() const { return effect_->opacity(); }

void PlayerAskButton::setOnHoverChanged(std::function<void(bool)> onHoverChanged) {
  onHoverChanged_ = std::move(onHoverChanged);
}

void PlayerAskButton::follow(bool visible) {
  if (shown_ == visible) return;
  shown_ = visible;
  // Hidden, it lets the pointer through to the player at once, though it still fades out.
  setAttribute(Qt::WA_TransparentForMouseEvents, !visible);
  if (!visible && hovered_) {
    // The pointer rests where the button no longer answers: the player may hide again.
    hovered_ = false;
    // Reported here because leaveEvent() will find hovered_ already false and stay silent, so the
    // listener hears a single false.
    if (onHoverChanged_) onHoverChanged_(false);
  }
  // Must come before the fade in: an earlier fade out may have hidden the widget, and its opacity
  // would then change unseen.
  if (visible) setVisible(true);
  // stop() does not emit finished, so an interrupted fade out cannot hide a button that is coming
  // back.
  fade_->stop();
  const int ms = AppMotion::duration(kFadeMs);
  if (ms == 0) {
    effect_->setOpacity(visible ? 1.0 : 0.0);
    finishFade();
    return;
  }
  fade_->setDuration(ms);
  // Starts from the drawn opacity so that a reversal does not jump: turned round at 0.4, it runs
  // from 0.4 to 1.0, over the full duration.
  fade_->setStartValue(effect_->opacity());
  fade_->setEndValue(visible ? 1.0 : 0.0);
  fade_->start();
}

void PlayerAskButton::finishFade() {
  // Out of the accessibility tree and the focus chain once gone.
  if (!shown_) setVisible(false);
}

void PlayerAskButton::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  if (!shown_ || hovered_) return;
  hovered_ = true;
  if (onHoverChanged_) onHoverChanged_(true);
}

void PlayerAskButton::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (!hovered_) return;
  hovered_ = false;
  if (onHoverChanged_) onHoverChanged_(false);
}

}  // namespace cdl
