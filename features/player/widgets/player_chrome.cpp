/*
 * Builds what surrounds the video in the player: fading bars, status chips, speed and time texts,
 * seek bar inputs, status layers and the placement of the picture. Free functions turn player
 * state into specs, strings and rectangles; the widgets take such results through setters and hold
 * the display state. The status and video layers store what a setter hands them and then run
 * place(), which a resize runs too, so their geometry follows from stored state. Durations arrive
 * in microseconds, while the seek bar and shown position work in milliseconds.
 */
#include "features/player/widgets/player_chrome.h"

#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QToolTip>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "features/player/model/player_time.h"
#include "l10n/player_kit_texts.h"
#include "l10n/player_page_texts.h"
#include "ui/components/follow_language.h"
#include "ui/components/app_icons.h"
#include "ui/theme/app_theme.h"

namespace cdl::player {

namespace {

void setChromeTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  widget->setPalette(palette);
}

// Integer division drops the fraction: 1999 µs gives 1 ms, and anything under 1000 µs gives 0,
// which the seek bar helpers below treat like an unknown duration.
qint64 wholeMs(playback::Micros duration) { return qint64(duration.count() / 1000); }

}  // namespace

// ---- PlayerChromeFrame -------------------------------------------------------------------

PlayerChromeFrame::PlayerChromeFrame(QWidget* child, bool opaque, QWidget* parent)
    : QWidget(parent),
      child_(child),
      opaque_(opaque),
      effect_(new QGraphicsOpacityEffect(this)),
      fade_(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("player-chrome"));
  setPlayerAccessibleRole(this, QAccessible::Grouping);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) {
    layout->addWidget(child);
    effect_->setOpacity(1.0);
    // The child owns the effect from here on and deletes it with itself, so effect_ may be used
    // only while the child lives.
    child->setGraphicsEffect(effect_);
    QSizePolicy policy = child->sizePolicy();
    // finishFade() hides the child; without this flag the layout would give its space away at that
    // moment and the bar would collapse.
    policy.setRetainSizeWhenHidden(true);
    child->setSizePolicy(policy);
  }
  fade_->setEasingCurve(QEasingCurve::Linear);
  connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    if (child_) effect_->setOpacity(value.toDouble());
  });
  connect(fade_, &QVariantAnimation::finished, this, [this] { finishFade(); });
  if (!opaque_) setAttribute(Qt::WA_NoSystemBackground);
}

// A frame without a child reports 0, as its effect was never installed on anything.
double PlayerChromeFrame::opacity() const { return child_ ? effect_->opacity() : 0.0; }

void PlayerChromeFrame::setFadeDuration(int milliseconds) { fadeMs_ = std::max(0, milliseconds); }

void PlayerChromeFrame::setOnHoverChanged(std::function<void(bool)> onHoverChanged) {
  onHoverChanged_ = std::move(onHoverChanged);
}

void PlayerChromeFrame::setControlsVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  if (!child_) return;
  // Hidden controls take no pointer at once, though they still fade out.
  child_->setAttribute(Qt::WA_TransparentForMouseEvents, !visible);
  // Showing comes before the fade, since a hidden child paints nothing and the rise in opacity
  // would go unseen.
  if (visible) child_->setVisible(true);
  fade_->stop();
  // With a duration of 0 the end state is applied within this call and the animation is not
  // started, so finishFade() has to be called by hand.
  if (fadeMs_ == 0) {
    effect_->setOpacity(visible ? 1.0 : 0.0);
    finishFade();
    return;
  }
  fade_->setDuration(fadeMs_);
  // Starting from the current opacity avoids a jump when the direction changes midway: a fade out
  // stopped at 0.4 rises from 0.4 to 1.0, and takes the full fadeMs_ for it.
  fade_->setStartValue(effect_->opacity());
  fade_->setEndValue(visible ? 1.0 : 0.0);
  fade_->start();
}

// Runs at the end of both directions; visible_ tells them apart, so a finished fade in leaves the
// child shown.
void PlayerChromeFrame::finishFade() {
  // Hidden from assistive technology once gone; the frame keeps its size and its hover area.
  if (child_ && !visible_) child_->setVisible(false);
}

QSize PlayerChromeFrame::sizeHint() const {
  return child_ ? child_->sizeHint() : QWidget::sizeHint();
}

void PlayerChromeFrame::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  if (onHoverChanged_) onHoverChanged_(true);
}

void PlayerChromeFrame::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (onHoverChanged_) onHoverChanged_(false);
}

// The mask is in the frame's coordinates and childrenRegion() in the child's, hence the shift by
// the child's position. A child without visible children of its own counts with its whole
// rectangle, because an empty region would say nothing about where it draws.
void PlayerChromeFrame::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Not opaque: only where the child draws does the frame take the pointer.
  if (!opaque_ && child_)
    setMask(child_->childrenRegion().isEmpty()
                ? QRegion(child_->geometry())
                : child_->childrenRegion().translated(child_->pos()));
}

// ---- Status chips ------------------------------------------------------------------------

QList<StatusChip> statusChips(const StatusChipInputs& in, const StatusChipActions& act,
                              const QWidget* context) {
  auto t = [context](PlayerKitText id) { return playerKitText(context, id); };
  // Chips are appended in a fixed order, which setChips() keeps in the row. Each block tests its
  // own state, so with everything at its default the list stays empty.
  QList<StatusChip> chips;
  const bool aligning = in.alignmentPhase == AlignmentChipPhase::reading ||
                        in.alignmentPhase == AlignmentChipPhase::matching;
  if (aligning || in.alignmentHasResult || in.alignmentAccepted) {
    // The text starts at the weakest outcome and is replaced by the first match: a running pass
    // wins over an accepted result, and accepted wins over usable. A result that is neither keeps
    // the request for more evidence.
    QString text = t(PlayerKitText::AlignmentMoreEvidence);
    if (aligning)
      text = t(PlayerKitText::AlignmentMatching);
    else if (in.alignmentAccepted)
      text = t(PlayerKitText::AlignmentApplied);
    else if (in.alignmentUsable)
      text = t(PlayerKitText::AlignmentReady);
    chips << StatusChip{
        QStringLiteral("chip-alignment"),
        {PlayerGlyph::alignment, text, act.openAlignment, {}, t(PlayerKitText::SubtitleAlignment)}};
  }
  if (in.tools.speed != 1.0) {
    chips << StatusChip{QStringLiteral("chip-speed"),
                        {PlayerGlyph::speed, formatSpeed(in.tools.speed), act.openSpeed,
                         act.resetSpeed, t(PlayerKitText::PlaybackSpeed)}};
  }
  if (in.tools.sleepAt || in.tools.sleepAtEnd) {
    // A set time takes precedence over the end of the item when both are present.
    QString text = t(PlayerKitText::EndOfItem);
    if (in.tools.sleepAt) {
      // A deadline already passed counts as 0 rather than a negative time. msecsTo() gives
      // milliseconds, so 90 500 ms left becomes 90 500 000 µs for formatTime().
      const qint64 left = std::max<qint64>(0, in.now.msecsTo(*in.tools.sleepAt));
      text = formatTime(playback::Micros(left * 1000));
    }
    chips << StatusChip{
        QStringLiteral("chip-sleep"),
        {PlayerGlyph::sleep, text, act.openSleep, act.cancelSleep, t(PlayerKitText::SleepTimer)}};
  }
  // The loop chip depends on point A: with A alone it reads "A-", with both points "A-B", and a B
  // without an A adds no chip.
  if (in.tools.ab.a) {
    chips << StatusChip{
        QStringLiteral("chip-ab"),
        {PlayerGlyph::repeatOne, in.tools.ab.b ? QStringLiteral("A-B") : QStringLiteral("A-"),
         act.advanceAb, act.clearAb, t(PlayerKitText::AbLoop)}};
  }
  if (in.audioDelay.count() != 0) {
    chips << StatusChip{QStringLiteral("chip-audio-delay"),
                        {PlayerGlyph::audio, formatDelay(in.audioDelay), act.openSync,
                         act.resetAudioDelay, t(PlayerKitText::AudioDelay)}};
  }
  if (in.subtitleDelay.count() != 0) {
    chips << StatusChip{QStringLiteral("chip-subtitle-delay"),
                        {PlayerGlyph::subtitles, formatDelay(in.subtitleDelay), act.openSync,
                         act.resetSubtitleDelay, t(PlayerKitText::SubtitleDelay)}};
  }
  if (!in.frame.isDefault()) {
    chips << StatusChip{QStringLiteral("chip-picture"),
                        {PlayerGlyph::picture, frameChipLabel(in.frame, context), act.openFrame,
                         act.resetFrame, t(PlayerKitText::Picture)}};
  }
  if (in.tools.repeatOne) {
    chips << StatusChip{QStringLiteral("chip-repeat"),
                        {PlayerGlyph::repeatOne, t(PlayerKitText::RepeatThisItem), act.cycleRepeat,
                         act.repeatOff, QString()}};
  }
  return chips;
}

PlayerStatusChipRow::PlayerStatusChipRow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("player-status-chips"));
  setPlayerAccessibleRole(this, QAccessible::Grouping);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
}

void PlayerStatusChipRow::setChips(const QList<StatusChip>& chips) {
  // The old chips have to be collected before the layout is emptied, because chips() finds them by
  // walking the layout.
  QList<PlayerChip*> old = this->chips();
  // Chips are matched by key, so one that stays keeps its hover and press state.
  QHash<QString, PlayerChip*> byKey;
  for (PlayerChip* chip : old) byKey.insert(chip->objectName(), chip);
  // This deletes the layout items, not the widgets: the chips remain children of the row and can
  // be added again in the new order.
  auto* row = static_cast<QHBoxLayout*>(layout());
  while (row->count() > 0) delete row->takeAt(0);
  for (const StatusChip& chip : chips) {
    // take() also removes the entry, so what is left in byKey after the loop is exactly the chips
    // that no longer apply. A key that appears twice in the list finds nothing the second time and
    // gets a new widget.
    PlayerChip* widget = byKey.take(chip.key);
    if (widget) {
      widget->setSpec(chip.spec);
    } else {
      widget = new PlayerChip(chip.spec, this);
      // The object name is the key by which the next call finds this chip again.
      widget->setObjectName(chip.key);
    }
    row->addWidget(widget);
    widget->show();
  }
  for (PlayerChip* gone : byKey) retireWidget(gone);
}

QList<PlayerChip*> PlayerStatusChipRow::chips() const {
  QList<PlayerChip*> out;
  for (int i = 0; i < layout()->count(); ++i) {
    if (auto* chip = qobject_cast<PlayerChip*>(layout()->itemAt(i)->widget())) out << chip;
  }
  return out;
}

// ---- Picture-in-picture button, read speed, time text ------------------------------------

PlayerIconButtonSpec pictureInPictureButtonSpec(bool inPictureInPicture, bool mediaEnabled,
                                                bool switching, std::function<void()> toggle,
                                                const QWidget* context) {
  PlayerIconButtonSpec spec;
  spec.label = playerKitText(context, inPictureInPicture ? PlayerKitText::ExitPictureInPicture
                                                         : PlayerKitText::PictureInPicture);
  spec.icon =
      inPictureInPicture ? PlayerGlyph::exitPictureInPicture : PlayerGlyph::pictureInPicture;
  spec.active = inPictureInPicture;
  spec.size = 40;
  spec.iconSize = 20;
  // Without a handler the button has nothing to run. That is the case during a switch, and outside
  // picture-in-picture while media is not enabled; inside it the handler is set even without
  // media, so the user can still leave.
  if (!switching && (inPictureInPicture || mediaEnabled)) spec.onPressed = std::move(toggle);
  return spec;
}

QString readSpeedText(std::optional<double> megabytesPerSecond) {
  // Missing, infinite and NaN readings share the dashes; a finite 12.3 becomes "12.30 MB/s".
  if (!megabytesPerSecond || !std::isfinite(*megabytesPerSecond)) return QStringLiteral("-- MB/s");
  return QString::number(*megabytesPerSecond, 'f', 2) + QStringLiteral(" MB/s");
}

PlayerReadSpeedLabel::PlayerReadSpeedLabel(QWidget* parent)
    : QWidget(parent), label_(new QLabel(this)), badge_(new QLabel(this)) {
  setObjectName(QStringLiteral("playback-read-speed-row"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  label_->setObjectName(QStringLiteral("playback-read-speed"));
  label_->setFont(PlayerStyle::font(this, 12, QFont::Normal, true));
  label_->setMinimumWidth(0);
  label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setChromeTextColor(label_, PlayerStyle::mutedText());
  badge_->setObjectName(QStringLiteral("playback-remote-badge"));
  QFont badgeFont = PlayerStyle::font(this, 10, QFont::DemiBold);
  badge_->setFont(badgeFont);
  badge_->setStyleSheet(
      QStringLiteral("QLabel { color: rgb(242, 184, 75);"
                     " background: rgba(242, 184, 75, 46); border-radius: 3px;"
                     " padding: 1px 4px; }"));
  badge_->setCursor(Qt::PointingHandCursor);
  // The badge is a plain QLabel without a click signal, so its mouse release is caught in
  // eventFilter().
  badge_->installEventFilter(this);
  badge_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  badge_->hide();
  row->addWidget(label_, 0, Qt::AlignVCenter);
  row->addWidget(badge_, 0, Qt::AlignVCenter);
  setReadSpeed(std::nullopt);
  retranslate();
}

void PlayerReadSpeedLabel::retranslate() {
  badge_->setText(playerKitText(this, PlayerKitText::Remote));
  badge_->setToolTip(playerKitText(this, PlayerKitText::RemoteTooltip));
  badge_->setAccessibleName(badge_->text());
  badge_->setAccessibleDescription(badge_->toolTip());
}

void PlayerReadSpeedLabel::setReadSpeed(std::optional<double> megabytesPerSecond) {
  label_->setText(readSpeedText(megabytesPerSecond));
  label_->setAccessibleName(label_->text());
  // The label may be squeezed to 40 px but no further, while a shorter text keeps its own width: a
  // hint of 75 px gives a minimum of 40, a hint of 30 px gives 30.
  label_->setMinimumWidth(std::min(label_->sizeHint().width(), 40));
}

void PlayerReadSpeedLabel::setRemote(bool remote) {
  // The badge texts are fetched again on each call, so they are in the current language before the
  // badge shows.
  retranslate();
  badge_->setVisible(remote);
}

QString PlayerReadSpeedLabel::text() const { return label_->text(); }

// isHidden() reports the badge's own flag and not that of its ancestors, so the badge is returned
// even while the whole row is not on screen yet.
QWidget* PlayerReadSpeedLabel::badge() const { return badge_->isHidden() ? nullptr : badge_; }

bool PlayerReadSpeedLabel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == badge_ && event->type() == QEvent::MouseButtonRelease) {
    // A tap opens the same tooltip as hovering.
    QToolTip::showText(badge_->mapToGlobal(badge_->rect().bottomLeft()), badge_->toolTip(), badge_);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// The position is rounded to whole milliseconds once and both halves use that value, so elapsed
// and remaining time add up to the duration. With 90 s in all and a position of 30 000.4 ms, 30 s
// have passed and 60 s remain. A position past the end leaves 0, and an unknown duration gives
// dashes even when remaining time is asked for.
QString timeText(playback::Micros duration, double shownPositionMs, bool showRemaining) {
  const qint64 position = qint64(std::llround(shownPositionMs));
  const playback::Micros positionUs(position * 1000);
  const QString left = formatClock(positionUs, duration);
  if (duration.count() <= 0) return left + QStringLiteral(" / --:--");
  if (!showRemaining) return left + QStringLiteral(" / ") + formatClock(duration, duration);
  const playback::Micros remaining =
      std::max(playback::Micros(0), duration - playback::Micros(position * 1000));
  return left + QStringLiteral(" / -") + formatClock(remaining, duration);
}

// The range is at least 1 ms wide, so the bar has a non-empty scale without a duration and the
// clamp in shownPositionMs() gets an upper bound above its lower one.
double seekBarMaximumMs(playback::Micros duration) {
  const qint64 ms = wholeMs(duration);
  return ms > 0 ? double(ms) : 1.0;
}

// While a drag is under way its preview wins over the engine's position. Either value is held
// within the bar's range: 130 000 ms in a video of 120 000 ms gives 120 000.
double shownPositionMs(std::optional<double> scrubPositionMs, playback::Micros toolsPosition,
                       playback::Micros duration) {
  const double position = scrubPositionMs ? *scrubPositionMs : double(wholeMs(toolsPosition));
  return std::clamp(position, 0.0, seekBarMaximumMs(duration));
}

// Marks are fractions of the duration: a point at 30 s in 120 s lies at 0.25, and a point beyond
// the end sits at 1. Below 1 ms of duration there are no marks, which also keeps the division from
// a zero divisor.
SeekMarks seekMarksFor(const AbLoop& ab, playback::Micros duration) {
  const qint64 d = wholeMs(duration);
  if (d < 1) return {};
  SeekMarks marks;
  if (ab.a) marks.a = std::clamp(double(wholeMs(*ab.a)) / double(d), 0.0, 1.0);
  if (ab.b) marks.b = std::clamp(double(wholeMs(*ab.b)) / double(d), 0.0, 1.0);
  return marks;
}

void applySeekBarInputs(PlayerSeekBar& bar, const SeekBarInputs& in) {
  bar.setObjectName(QStringLiteral("playback-progress"));
  bar.setMaximum(seekBarMaximumMs(in.duration));
  bar.setValue(in.shownPositionMs);
  bar.setSeekable(in.seekable);
  bar.setSemanticLabel(playerKitText(&bar, PlayerKitText::PlaybackPosition));
  bar.setMarks(in.marks);
  // The hover label outlives this call and the inputs it was given, so it captures its own copy of
  // the duration instead of the reference.
  const playback::Micros duration = in.duration;
  bar.setHoverLabel([duration](double v) {
    return formatClock(playback::Micros(std::llround(v) * 1000), duration);
  });
  bar.setLaneHeight(in.lane);
  bar.setFullThumb(false);
}

// ---- Status layers -----------------------------------------------------------------------

std::optional<QString> playbackErrorText(std::optional<PlayerError> error, bool engineError,
                                         const QWidget* context) {
  // A specific error goes before the engine's general flag. An empty result means that no error is
  // to be shown.
  if (error) {
    switch (*error) {
      case PlayerError::openFile:
        return playerKitText(context, PlayerKitText::ErrorOpenFile);
      case PlayerError::playbackCommand:
        return playerKitText(context, PlayerKitText::ErrorPlaybackCommand);
      case PlayerError::audioDiscRequired:
        return playerKitText(context, PlayerKitText::ErrorAudioDisc);
      case PlayerError::protectedAudio:
        return playerKitText(context, PlayerKitText::ErrorProtectedAudio);
    }
  }
  if (engineError) return playerKitText(context, PlayerKitText::ErrorGeneric);
  return std::nullopt;
}

// The two parts are joined without a space, so any separator has to be part of the translated
// text.
QString boostText(double speed, const QWidget* context) {
  return formatSpeed(boostSpeed(speed)) + playerKitText(context, PlayerKitText::FastForwardRelease);
}

PlayerFlash::PlayerFlash(PlayerTimerFactory timers, QObject* parent)
    : QObject(parent), timer_((timers ? timers : qtPlayerTimers())()) {}

// The timer's callback captures this, so a pending run must be stopped before the members go away.
PlayerFlash::~PlayerFlash() { timer_->cancel(); }

bool PlayerFlash::timerActive() const { return timer_->isActive(); }

void PlayerFlash::flash(PlayerGlyph icon, const QString& text, const QString& detail) {
  if (disposed_) return;
  // Without the cancel, the run of an earlier message could clear this one before its time is up.
  timer_->cancel();
  current_ = FlashMessage{icon, text, detail};
  emit changed();
  timer_->start(kFlashMs, [this] {
    // A slot of changed() may call dispose() while flash() is still running; the timer is then
    // started after the cancel, and this check keeps it from emitting again.
    if (disposed_) return;
    current_.reset();
    emit changed();
  });
}

// From here on flash() does nothing. A message still current stays in place, and no signal is
// emitted for it.
void PlayerFlash::dispose() {
  disposed_ = true;
  timer_->cancel();
}

PlayerStatusLayers::PlayerStatusLayers(QWidget* parent)
    : QWidget(parent),
      empty_(new QWidget(this)),
      emptyText_(new QLabel(empty_)),
      loading_(new QWidget(this)),
      loadingBar_(new QProgressBar(loading_)),
      error_(new QLabel(this)),
      boost_(new PlayerOsd(PlayerGlyph::fastForward, QString(), QString(), this)),
      flash_(new PlayerOsd(PlayerGlyph::play, QString(), QString(), this)) {
  setObjectName(QStringLiteral("player-status-layers"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setPlayerAccessibleRole(this, QAccessible::Grouping);

  empty_->setObjectName(QStringLiteral("player-empty"));
  empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* emptyColumn = new QVBoxLayout(empty_);
  emptyColumn->setContentsMargins(0, 0, 0, 0);
  emptyColumn->setSpacing(12);
  auto* emptyIcon = new IconView(AppIcon::Info, 56, empty_);
  emptyIcon->setObjectName(QStringLiteral("player-empty-icon"));
  emptyIcon->setColor(PlayerStyle::mutedText());
  emptyColumn->addWidget(emptyIcon, 0, Qt::AlignHCenter);
  emptyText_->setObjectName(QStringLiteral("player-empty-text"));
  emptyText_->setAlignment(Qt::AlignCenter);
  emptyText_->setWordWrap(true);
  emptyText_->setFont(PlayerStyle::font(this, 18, QFont::DemiBold));
  setChromeTextColor(emptyText_, PlayerStyle::mutedText());
  emptyColumn->addWidget(emptyText_);

  loading_->setObjectName(QStringLiteral("player-loading"));
  auto* loadingColumn = new QVBoxLayout(loading_);
  loadingColumn->setContentsMargins(0, 0, 0, 0);
  loadingBar_->setObjectName(QStringLiteral("player-loading-bar"));
  // Equal bounds of 0 turn a QProgressBar into a busy indicator without a percentage.
  loadingBar_->setRange(0, 0);
  loadingBar_->setTextVisible(false);
  loadingBar_->setFixedSize(120, 4);
  loadingBar_->setStyleSheet(QStringLiteral(
      "QProgressBar { background: rgba(255, 255, 255, 40); border: none; border-radius: 2px; }"
      " QProgressBar::chunk { background: #FAFAFA; border-radius: 2px; }"));
  loadingColumn->addWidget(loadingBar_);

  error_->setObjectName(QStringLiteral("player-error"));
  error_->setAlignment(Qt::AlignCenter);
  error_->setWordWrap(true);
  error_->setFont(PlayerStyle::font(this, 15, QFont::DemiBold));
  setChromeTextColor(error_, PlayerStyle::error(this));

  boost_->setObjectName(QStringLiteral("player-boost"));
  flash_->setObjectName(QStringLiteral("player-osd"));
  retranslate();
  // Child widgets would appear together with their parent by default; the empty state hides each
  // layer until it is asked for. It touches all of them, so it comes after they are set up.
  setState({});
}

void PlayerStatusLayers::retranslate() {
  emptyText_->setText(playerKitText(this, PlayerKitText::OpenVideoToStart));
  empty_->setAccessibleName(emptyText_->text());
  loadingBar_->setAccessibleName(playerKitText(this, PlayerKitText::Loading));
  loading_->setAccessibleName(loadingBar_->accessibleName());
}

// As these getters and place() test isHidden() rather than isVisible(), a layer counts as shown
// once setState() turned it on, even before the window itself is on screen.
QWidget* PlayerStatusLayers::emptyLayer() const { return empty_->isHidden() ? nullptr : empty_; }
QWidget* PlayerStatusLayers::loadingLayer() const {
  return loading_->isHidden() ? nullptr : loading_;
}
QLabel* PlayerStatusLayers::errorLayer() const { return error_->isHidden() ? nullptr : error_; }
PlayerOsd* PlayerStatusLayers::boostLayer() const { return boost_->isHidden() ? nullptr : boost_; }
PlayerOsd* PlayerStatusLayers::flashLayer() const { return flash_->isHidden() ? nullptr : flash_; }

void PlayerStatusLayers::setState(const StatusLayerState& state) {
  state_ = state;
  retranslate();
  empty_->setVisible(state.noMedia);
  loading_->setVisible(state.loading);
  error_->setVisible(bool(state.errorText));
  if (state.errorText) {
    error_->setText(*state.errorText);
    error_->setAccessibleName(*state.errorText);
  }
  boost_->setVisible(bool(state.boostText));
  // An unchanged message is not set again, since setState() may be called repeatedly with the same
  // text.
  if (state.boostText && boost_->text() != *state.boostText)
    boost_->setMessage(PlayerGlyph::fastForward, *state.boostText);
  // Boost has priority over the flash. A flash held back this way appears after the boost if the
  // next state still carries it.
  const bool showFlash = state.flash && !state.boostText;
  flash_->setVisible(showFlash);
  if (showFlash && (flash_->text() != state.flash->text ||
                    flash_->detail() != state.flash->detail || flash_->icon() != state.flash->icon))
    flash_->setMessage(state.flash->icon, state.flash->text, state.flash->detail);
  // Placement comes last because it skips hidden layers and takes sizes from the texts just set.
  place();
}

// The prompt becomes a child of the layers and the one it replaces is retired; null just removes
// the current prompt. Passing the same widget again changes nothing, so it is not retired by
// mistake.
void PlayerStatusLayers::setSkipPrompt(QWidget* prompt) {
  if (skipPrompt_ == prompt) return;
  if (skipPrompt_) retireWidget(skipPrompt_);
  skipPrompt_ = prompt;
  if (prompt) {
    prompt->setParent(this);
    // setParent() hides a widget, so it has to be shown again afterwards.
    prompt->show();
  }
  place();
}

// Works like setSkipPrompt(): the card is adopted, the former one retired, and null leaves no
// card.
void PlayerStatusLayers::setStatsCard(QWidget* card) {
  if (statsCard_ == card) return;
  if (statsCard_) retireWidget(statsCard_);
  statsCard_ = card;
  if (card) {
    card->setParent(this);
    card->show();
  }
  place();
}

void PlayerStatusLayers::resizeEvent(QResizeEvent*) { place(); }

// Gives each present layer its rectangle and raises it in turn, so a later block lies above an
// earlier one: the skip prompt ends up lowest and the statistics card on top.
void PlayerStatusLayers::place() {
  const QMargins in = state_.insets;
  const QRect area = rect();
  auto centreIn = [&](QWidget* w, QSize size, QPointF centre) {
    w->setGeometry(int(std::round(centre.x() - size.width() / 2.0)),
                   int(std::round(centre.y() - size.height() / 2.0)), size.width(), size.height());
  };
  // The stacking order is the order of the layers.
  if (skipPrompt_) {
    // Anchored to the lower right corner inside the insets. In 1280 x 720 without insets, a prompt
    // of 200 x 40 goes to x = 1280 - 24 - 200 = 1056 and y = 720 - 112 - 40 = 568.
    const QSize s = skipPrompt_->sizeHint();
    skipPrompt_->setGeometry(area.width() - in.right() - 24 - s.width(),
                             area.height() - in.bottom() - 112 - s.height(), s.width(), s.height());
    skipPrompt_->raise();
  }
  if (!empty_->isHidden()) {
    // Scaled down to fit: the text wraps within the stack.
    const int width = std::min(area.width(), 420);
    // heightForWidth() is not positive when the layout has no width-dependent height; the size
    // hint then stands in.
    const int height =
        std::min(area.height(), empty_->heightForWidth(width) > 0 ? empty_->heightForWidth(width)
                                                                  : empty_->sizeHint().height());
    centreIn(empty_, QSize(width, height), QRectF(area).center());
    empty_->raise();
  }
  if (!loading_->isHidden()) {
    centreIn(loading_, QSize(120, 4), QRectF(area).center());
    loading_->raise();
  }
  if (!error_->isHidden()) {
    // A margin of 16 px stays on each side up to a width of 560: an area of 400 px gives 368.
    // Below 32 px the result is negative, which is why the size is clamped to 0 when it is used.
    const int width = std::min(area.width() - 32, 560);
    const int height = error_->heightForWidth(width);
    centreIn(error_, QSize(std::max(width, 0), std::max(height, 0)), QRectF(area).center());
    error_->raise();
  }
  if (!boost_->isHidden()) {
    const QSize s = boost_->sizeHint();
    boost_->setGeometry((area.width() - s.width()) / 2, in.top() + 64, s.width(), s.height());
    boost_->raise();
  }
  if (!flash_->isHidden()) {
    const QSize s = flash_->sizeHint();
    // Vertical alignment -0.15: a little above the middle.
    const double free = area.height() - s.height();
    // An alignment of 0 would put half of the free height above the message, and -0.15 puts 0.425
    // of it there. In a height of 720 a message of 80 px leaves 640, so its top is at 272 instead
    // of 320.
    const double top = free * (1 - 0.15) / 2;
    flash_->setGeometry((area.width() - s.width()) / 2, int(std::round(top)), s.width(),
                        s.height());
    flash_->raise();
  }
  if (statsCard_) {
    const QSize s = statsCard_->sizeHint();
    statsCard_->setGeometry(in.left() + 16, in.top() + 56, s.width(), s.height());
    statsCard_->raise();
  }
}

// ---- Video layer -------------------------------------------------------------------------

QRectF videoViewGeometry(QSizeF space, std::optional<QSizeF> videoSize,
                         const VideoFrameSettings& frame, int rotationQuarterTurns) {
  // Comparing with 0 rather than 1 also recognises negative odd turns, as -1 % 2 is -1 in C++.
  const bool odd = (rotationQuarterTurns % 2) != 0;
  // The fit is computed in the picture's own orientation: for one turn in a space of 1280 x 720
  // the layout gets 720 x 1280. If it draws 720 x 405 there, the view covers 405 x 720 on screen,
  // at x = 437.5 and y = 0.
  const QSizeF box = odd ? space.transposed() : space;
  const VideoLayout layout = layoutVideo(box, videoSize, frame);
  QSizeF drawn(layout.size.width() * layout.scaleX, layout.size.height() * layout.scaleY);
  // The view turned by an odd number of quarter turns covers the transposed rectangle.
  if (odd) drawn.transpose();
  // A picture larger than the space gets a negative origin, so it overflows equally on opposite
  // sides.
  return QRectF((space.width() - drawn.width()) / 2, (space.height() - drawn.height()) / 2,
                drawn.width(), drawn.height());
}

PlayerVideoLayer::PlayerVideoLayer(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("video-layer"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setPlayerAccessibleRole(this, QAccessible::Animation);
  setAccessibleName(playerPageText(this, PlayerPageText::VideoPicture));
  followLanguage(this,
                 [this] { setAccessibleName(playerPageText(this, PlayerPageText::VideoPicture)); });
}

void PlayerVideoLayer::setVideoView(QWidget* view) {
  if (view_ == view) return;
  // The former view is merely let go: it is neither hidden, reparented nor deleted here. With
  // null, place() has nothing to do.
  view_ = view;
  if (view) {
    view->setParent(this);
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    view->show();
  }
  place();
}

void PlayerVideoLayer::setVideoSize(std::optional<QSizeF> size) {
  if (videoSize_ == size) return;
  videoSize_ = size;
  place();
}

void PlayerVideoLayer::setFrame(const VideoFrameSettings& frame) {
  if (frame_ == frame) return;
  frame_ = frame;
  place();
}

void PlayerVideoLayer::setRotation(int quarterTurns) {
  // Brings any count into 0 to 3, negative ones included: -1 becomes (-1 + 4) % 4 = 3 and 5
  // becomes 1. Equal rotations thus compare equal below and cause no new placement.
  const int turns = ((quarterTurns % 4) + 4) % 4;
  if (rotation_ == turns) return;
  rotation_ = turns;
  setProperty("videoRotation", turns);
  place();
}

void PlayerVideoLayer::resizeEvent(QResizeEvent*) { place(); }

void PlayerVideoLayer::place() {
  if (!view_) return;
  // Children are clipped to the layer, so an overflowing view is cut at its edges.
  const QRectF box = videoViewGeometry(QSizeF(size()), videoSize_, frame_, rotation_);
  view_->setGeometry(int(std::round(box.x())), int(std::round(box.y())),
                     int(std::round(box.width())), int(std::round(box.height())));
}

// ---- Label helpers -----------------------------------------------------------------------

QString zoomLabel(double zoom, const QWidget* context) {
  // The exact comparisons work because 0.25, 0.5, 1 and 2 have exact binary forms. Other factors
  // are rounded to whole percent: 1.5 gives "150%" and 0.333 gives "33%".
  if (zoom == 0.25) return QStringLiteral("1/4");
  if (zoom == 0.5) return QStringLiteral("1/2");
  if (zoom == 1.0) return playerKitText(context, PlayerKitText::ZoomOriginal);
  if (zoom == 2.0) return QStringLiteral("2×");
  return QString::number(qint64(std::round(zoom * 100))) + QLatin1Char('%');
}

QString fitLabel(VideoFitMode mode, const QWidget* context) {
  switch (mode) {
    case VideoFitMode::fit:
      return playerKitText(context, PlayerKitText::FitBest);
    case VideoFitMode::fill:
      return playerKitText(context, PlayerKitText::FitFill);
    case VideoFitMode::original:
      return playerKitText(context, PlayerKitText::FitOriginalSize);
  }
  // Reached only by a value outside the listed modes, which gets an empty label.
  return {};
}

QString displayLabel(const QWidget* context) {
  return playerKitText(context, PlayerKitText::VideoRotation);
}

QString aspectLabel(int aspectIndex, const QWidget* context) {
  const QString label = videoAspectLabel(aspectIndex);
  return label.isEmpty() ? playerKitText(context, PlayerKitText::AspectDefault) : label;
}

// A chosen aspect ratio names the chip; with an empty aspect label the fit mode does.
QString frameChipLabel(const VideoFrameSettings& frame, const QWidget* context) {
  const QString label = videoAspectLabel(frame.aspectIndex);
  return label.isEmpty() ? fitLabel(frame.mode, context) : label;
}

// An empty title counts as missing, so the media name and then the fixed name step in and the
// result is never empty.
QString playerTitle(const std::optional<QString>& libraryTitle,
                    const std::optional<QString>& mediaName) {
  if (libraryTitle && !libraryTitle->isEmpty()) return *libraryTitle;
  if (mediaName && !mediaName->isEmpty()) return *mediaName;
  return QStringLiteral("Cinderlux");
}

}  // namespace cdl::player
