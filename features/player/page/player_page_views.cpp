/*
 * Builds and paints the pointer-driven parts of the player page: the video area, the top and
 * bottom bars, their icon buttons, and the barrier, popover and side panel. Clicks are passed to
 * PlayerPage, and refresh() in the bars and the side panel then reads the page back to set texts,
 * visibility and enabled state. Many texts are set only there, so refresh() has to run before a
 * bar is shown and after each change. The video area keeps its own flags and two timers to tell
 * click, double click and long press apart.
 */
#include "features/player/page/player_page_views.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSlider>
#include <QStyleHints>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>

#include "core/async/detach.h"
#include "features/player/page/player_page.h"
#include "features/player/widgets/player_chrome.h"
#include "l10n/player_page_texts.h"
#include "ui/components/follow_language.h"
#include "ui/components/app_icons.h"

namespace cdl::player {

namespace {

QString pageText(const QWidget* context, PlayerPageText id) { return playerPageText(context, id); }

// Changes copies of the label's font and palette and sets them back, so the other font and colour
// settings survive. The size is in pixels and does not scale with the display's font resolution.
void styleBarLabel(QLabel* label, int pixelSize, const QColor& color) {
  QFont font = label->font();
  font.setPixelSize(pixelSize);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

}  // namespace

// ---- buttons

PageIconButton::PageIconButton(const QString& objectName, char32_t glyph, int size, int iconSize,
                               QWidget* parent)
    : QToolButton(parent), glyph_(glyph), iconSize_(iconSize) {
  setObjectName(objectName);
  setFixedSize(size, size);
  setCursor(Qt::PointingHandCursor);
  // A click leaves the keyboard focus where it was, so the page goes on receiving keys.
  setFocusPolicy(Qt::NoFocus);
  setAutoRaise(true);
}

void PageIconButton::setGlyph(char32_t glyph) {
  // refresh() sets the glyph each time it runs; returning early spares a repaint when nothing
  // changed.
  if (glyph_ == glyph) return;
  glyph_ = glyph;
  update();
}

// The button paints only its glyph, so the text goes to the tooltip and the accessible name. This
// hides the base class's setText(), which is not virtual: a call through a QAbstractButton pointer
// would set the unpainted label instead.
void PageIconButton::setText(const QString& text) {
  setToolTip(text);
  setAccessibleName(text);
}

void PageIconButton::setActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  update();
}

// Replaces the tool button's own painting entirely. The active disc is drawn even on a disabled
// button, while the faint hover disc needs an enabled one.
void PageIconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const AppTheme& theme = AppTheme::of(this);
  if (active_ || (isEnabled() && underMouse())) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(active_ ? withAlpha(theme.colors.primary, 0.35) : QColor(255, 255, 255, 30));
    painter.drawEllipse(rect().adjusted(1, 1, -1, -1));
  }
  QColor color = isEnabled() ? QColor(Qt::white) : QColor(255, 255, 255, 90);
  const qreal side = iconSize_;
  // Centres the icon: a 40 px button with a 20 px icon gives a box from 10 to 30 on both axes.
  QRectF box((width() - side) / 2.0, (height() - side) / 2.0, side, side);
  paintIconGlyph(painter, glyph_, box, color);
  if (!badge_.isEmpty()) {
    QFont font = painter.font();
    font.setPixelSize(8);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(color);
    // Adding 2 to both top and bottom shifts the text down by 2 px without changing the box's
    // height.
    painter.drawText(box.adjusted(0, 2, 0, 2), Qt::AlignCenter, badge_);
  }
}

// ---- video area

PlayerVideoSurface::PlayerVideoSurface(PlayerPage* page) : QWidget(page), page_(page) {
  setObjectName(QStringLiteral("video-gestures"));
  setAccessibleName(playerPageText(this, PlayerPageText::VideoArea));
  followLanguage(this,
                 [this] { setAccessibleName(playerPageText(this, PlayerPageText::VideoArea)); });
  // Without tracking, Qt sends moves only while a button is held, and mouseMoveEvent() needs the
  // others to bring up the controls.
  setMouseTracking(true);
  // A QWidget subclass does not paint a style sheet background by itself; this attribute makes it
  // do so.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("background: black;"));
  layer_ = new PlayerVideoLayer(this);
  layer_->setObjectName(QStringLiteral("player-video-layer"));
  clickTimer_.setSingleShot(true);
  longPress_.setSingleShot(true);
  connect(&clickTimer_, &QTimer::timeout, this, [this] { page_->handleVideoClick(); });
  // Fires when the left button has been held long enough. The flag is set first and tells the
  // release that this press was a boost and not a click.
  connect(&longPress_, &QTimer::timeout, this, [this] {
    boosted_ = true;
    page_->startBoost();
  });
}

void PlayerVideoSurface::setEngineView(QWidget* view) {
  if (!view) return;
  // The surface takes the pointer; the engine's view only draws.
  view->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Layer and view both let the mouse through, so presses on the picture reach this surface's
  // handlers.
  layer_->setAttribute(Qt::WA_TransparentForMouseEvents);
  layer_->setVideoView(view);
  view->show();
}

void PlayerVideoSurface::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layer_->setGeometry(rect());
}

void PlayerVideoSurface::mousePressEvent(QMouseEvent* event) {
  page_->setFocus(Qt::MouseFocusReason);
  page_->setPointerDown(true);
  if (event->button() == Qt::RightButton) {
    // The menu runs as a detached task and gets a guarded pointer, since the page may be destroyed
    // while it is open.
    detach(openPlayerContextMenu(QPointer<PlayerPage>(page_), event->globalPosition().toPoint()),
           QStringLiteral("Context menu"));
    return;
  }
  if (event->button() == Qt::LeftButton) {
    // Each left press starts afresh, so an earlier long press cannot swallow this click. The hold
    // time comes from the platform's settings.
    boosted_ = false;
    longPress_.start(QGuiApplication::styleHints()->mousePressAndHoldInterval());
  }
}

void PlayerVideoSurface::mouseReleaseEvent(QMouseEvent* event) {
  longPress_.stop();
  // The flag is copied before it is cleared, because the test below still needs to know whether
  // this release ends a boost.
  const bool boosted = boosted_;
  boosted_ = false;
  page_->setPointerDown(false);
  if (event->button() != Qt::LeftButton || boosted) return;
  // Qt reports a double click as press, release, double click, release. This is that second
  // release, and it must not count as another click.
  if (doubleClicked_) {
    doubleClicked_ = false;
    return;
  }
  // While a double click may follow, the single click waits for it to become impossible.
  if (page_->fullscreenSupported()) {
    clickTimer_.start(QGuiApplication::styleHints()->mouseDoubleClickInterval());
  } else {
    // Without full screen a double click has no meaning of its own, so there is nothing to wait
    // for.
    page_->handleVideoClick();
  }
}

void PlayerVideoSurface::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // Qt sends this event in place of the second press, so the pointer state has to be set here too.
  page_->setPointerDown(true);
  if (page_->fullscreenSupported()) {
    // The first release started the click timer; stopping it keeps the pending single click from
    // acting along with the full screen change.
    clickTimer_.stop();
    doubleClicked_ = true;
    detach(page_->setFullscreen(!page_->fullscreen()), QStringLiteral("Full screen"));
  }
}

void PlayerVideoSurface::mouseMoveEvent(QMouseEvent* event) {
  // Moves with a button held are drags and do not bring up the controls.
  if (event->buttons() == Qt::NoButton) page_->showControls();
}

void PlayerVideoSurface::wheelEvent(QWheelEvent* event) {
  page_->handleWheel(event->angleDelta(), event->modifiers());
  // An accepted event does not travel on to the parent widget, so one wheel step is handled once.
  event->accept();
}

// ---- top bar

PlayerTopBar::PlayerTopBar(PlayerPage* page) : QWidget(page), page_(page) {
  setObjectName(QStringLiteral("player-top-bar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 18);
  row->setSpacing(8);
  back_ = new PageIconButton(QStringLiteral("player-back"), glyph::back, 40, 20, this);
  connect(back_, &QToolButton::clicked, this,
          [this] { detach(page_->exitPlayback(), QStringLiteral("Leaving the player")); });
  // One pixel wide and as tall as a button, it takes the back button's place in the row so that
  // the bar keeps its height.
  backSpacer_ = new QWidget(this);
  backSpacer_->setFixedSize(1, 40);
  // Leaves the player just as the back button does, but refresh() shows it only in picture in
  // picture, where the back button is hidden.
  close_ = new PageIconButton(QStringLiteral("player-close"), glyph::close, 40, 20, this);
  connect(close_, &QToolButton::clicked, this,
          [this] { detach(page_->exitPlayback(), QStringLiteral("Leaving the player")); });
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("player-title"));
  styleBarLabel(title_, 16, Qt::white);
  secondary_ = new QLabel(this);
  secondary_->setObjectName(QStringLiteral("player-subtitle"));
  styleBarLabel(secondary_, 12, QColor(255, 255, 255, 170));
  titles->addWidget(title_);
  titles->addWidget(secondary_);
  chips_ = new PlayerStatusChipRow(this);
  chips_->setObjectName(QStringLiteral("player-status-chips"));
  titles->addWidget(chips_);
  pip_ = new PageIconButton(QStringLiteral("player-pip"), glyph::pictureInPicture, 40, 20, this);
  connect(pip_, &QToolButton::clicked, this, [this] {
    detach(page_->togglePictureInPicture(), QStringLiteral("Picture in picture"));
  });
  more_ = new PageIconButton(QStringLiteral("player-more"), glyph::more, 40, 20, this);
  connect(more_, &QToolButton::clicked, this, [this] { page_->openPanel(PlayerPanel::settings); });
  row->addWidget(back_);
  row->addWidget(backSpacer_);
  row->addWidget(close_);
  // The titles take the spare width, which pushes the last two buttons to the right edge.
  row->addLayout(titles, 1);
  row->addWidget(pip_);
  row->addWidget(more_);
}

void PlayerTopBar::refresh() {
  // In picture in picture only the close button and the title stay visible.
  const bool compact = page_->pictureInPicture().pictureInPicture();
  const auto& state = page_->controller().state();
  back_->setText(pageText(this, PlayerPageText::Back));
  back_->setVisible(!compact && page_->showBackButton());
  // Turned off while the player is closing, so a second press cannot ask to leave again.
  back_->setEnabled(!state.closing);
  // isVisible() would be false whenever the bar itself is hidden and would show the spacer beside
  // the button. isVisibleTo() asks only whether the button would show along with the bar.
  backSpacer_->setVisible(!compact && !back_->isVisibleTo(this));
  close_->setText(pageText(this, PlayerPageText::Close));
  close_->setVisible(compact);
  const QString title = page_->title();
  title_->setText(title);
  title_->setAccessibleName(title);
  const auto secondary = page_->secondaryTitle();
  secondary_->setText(secondary.value_or(QString()));
  secondary_->setVisible(!compact && secondary.has_value());
  chips_->setChips(page_->statusChipList());
  chips_->setVisible(!compact);
  pip_->setVisible(!compact && page_->pictureInPicture().supported());
  pip_->setText(page_->pictureInPicture().pictureInPicture()
                    ? pageText(this, PlayerPageText::ExitPictureInPicture)
                    : pageText(this, PlayerPageText::PictureInPicture));
  more_->setText(pageText(this, PlayerPageText::MorePlaybackSettings));
  more_->setVisible(!compact);
  // The settings can be opened only once the player has a name loaded.
  more_->setEnabled(state.name.has_value());
}

void PlayerTopBar::enterEvent(QEnterEvent*) { page_->setBarHovered(true); }
void PlayerTopBar::leaveEvent(QEvent*) { page_->setBarHovered(false); }

// Fades from dark at the top to fully clear at the bottom, so the white text stays readable and
// the bar has no hard edge against the picture.
void PlayerTopBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QLinearGradient shade(0, 0, 0, height());
  shade.setColorAt(0, QColor(0, 0, 0, 170));
  shade.setColorAt(1, QColor(0, 0, 0, 0));
  painter.fillRect(rect(), shade);
}

// ---- bottom bar

PlayerBottomBar::PlayerBottomBar(PlayerPage* page) : QWidget(page), page_(page) {
  setObjectName(QStringLiteral("player-control-bar"));
  setAccessibleName(playerPageText(this, PlayerPageText::PlaybackControls));
  followLanguage(this, [this] {
    setAccessibleName(playerPageText(this, PlayerPageText::PlaybackControls));
  });
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kMargin, 16, kMargin, 10);
  column->setSpacing(4);
  seek_ = new QWidget(this);
  seek_->setObjectName(QStringLiteral("player-seek-lane"));
  auto* seekRow = new QHBoxLayout(seek_);
  seekRow->setContentsMargins(0, 0, 0, 0);
  seekBar_ = new PlayerSeekBar(seek_);
  seekRow->addWidget(seekBar_);
  // Dragging only moves the shown position; the player is asked to seek when the bar reports the
  // final value.
  seekBar_->setOnChange([this](double ms) { page_->setScrubPosition(ms); });
  seekBar_->setOnSeek([this](double ms) {
    // The scrub position is cleared before the seek, so the bar goes back to following the player.
    // The value becomes whole microseconds: 1500.25 ms is 1500250.
    page_->setScrubPosition(std::nullopt);
    page_->seekTo(std::chrono::duration_cast<playback::Micros>(
        std::chrono::duration<double, std::milli>(ms)));
  });
  column->addWidget(seek_);

  transport_ = new QWidget(this);
  transport_->setObjectName(QStringLiteral("player-transport"));
  // Lets eventFilter() see the row's resizes, on which the choice between wide and narrow layout
  // depends.
  transport_->installEventFilter(this);
  auto* row = new QHBoxLayout(transport_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  skipBack_ = new PageIconButton(QStringLiteral("player-skip-back"), glyph::rewind, 40, 20, this);
  skipBack_->setBadge(QStringLiteral("10"));
  connect(skipBack_, &QToolButton::clicked, this, [this] { page_->skip(-10); });
  play_ = new PageIconButton(QStringLiteral("player-play"), glyph::play, 40, 24, this);
  connect(play_, &QToolButton::clicked, this, [this] { page_->togglePlayback(); });
  skipForward_ =
      new PageIconButton(QStringLiteral("player-skip-forward"), glyph::forward, 40, 20, this);
  skipForward_->setBadge(QStringLiteral("10"));
  connect(skipForward_, &QToolButton::clicked, this, [this] { page_->skip(10); });
  time_ = new QLabel(this);
  time_->setObjectName(QStringLiteral("playback-time"));
  // A QLabel has no click signal, so its mouse events are caught in eventFilter().
  time_->installEventFilter(this);
  styleBarLabel(time_, 13, Qt::white);
  time_->setMinimumWidth(0);
  readSpeed_ = new PlayerReadSpeedLabel(this);
  volumeBox_ = new QWidget(this);
  volumeBox_->setObjectName(QStringLiteral("player-volume-box"));
  volumeBox_->installEventFilter(this);
  auto* volumeRow = new QHBoxLayout(volumeBox_);
  volumeRow->setContentsMargins(0, 0, 0, 0);
  volumeRow->setSpacing(2);
  mute_ = new PageIconButton(QStringLiteral("player-mute"), glyph::volume, 40, 20, volumeBox_);
  connect(mute_, &QToolButton::clicked, this,
          [this] { detach(page_->toggleMute(), QStringLiteral("Mute")); });
  volume_ = new QSlider(Qt::Horizontal, volumeBox_);
  volume_->setObjectName(QStringLiteral("playback-volume"));
  volume_->setRange(0, 100);
  volume_->setFixedWidth(96);
  volume_->setFocusPolicy(Qt::NoFocus);
  // sliderMoved comes only from the user's dragging and not from setValue(), so refresh() cannot
  // send the volume back to the player.
  connect(volume_, &QSlider::sliderMoved, this, [this](int value) {
    // The lambda captures nothing because it is a temporary: captures would be gone once the
    // coroutine suspends, while parameters are copied into its frame.
    detach(
        [](QPointer<PlayerPage> page, int volume) -> QCoro::Task<void> {
          // The page may have been destroyed before the task gets to run.
          if (!page) co_return;
          QCoro::Task<void> setting = page->backend().setVolume(volume);
          QCoro::Task<bool> adjusting = page->adjust(std::move(setting));
          co_await std::move(adjusting);
        }(QPointer<PlayerPage>(page_), value),
        QStringLiteral("Volume"));
  });
  volumeValue_ = new QLabel(volumeBox_);
  volumeValue_->setObjectName(QStringLiteral("player-volume-value"));
  // A fixed width keeps the row still when the text goes from "5%" to "100%".
  volumeValue_->setFixedWidth(40);
  volumeValue_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  styleBarLabel(volumeValue_, 12, Qt::white);
  volumeRow->addWidget(mute_);
  volumeRow->addWidget(volume_);
  volumeRow->addWidget(volumeValue_);
  tracks_ = new PageIconButton(QStringLiteral("player-tracks"), glyph::tracks, 40, 20, this);
  connect(tracks_, &QToolButton::clicked, this, [this] { page_->openPanel(PlayerPanel::tracks); });
  speed_ = new QPushButton(this);
  speed_->setObjectName(QStringLiteral("player-speed"));
  speed_->setFlat(true);
  speed_->setFixedHeight(40);
  speed_->setFocusPolicy(Qt::NoFocus);
  speed_->setStyleSheet(
      QStringLiteral("QPushButton{color:white;border:none;padding:0 8px;}"
                     "QPushButton:disabled{color:rgba(255,255,255,90);}"));
  connect(speed_, &QPushButton::clicked, this, [this] { page_->openPanel(PlayerPanel::speed); });
  settings_ = new PageIconButton(QStringLiteral("player-settings"), glyph::settings, 40, 20, this);
  connect(settings_, &QToolButton::clicked, this,
          [this] { page_->openPanel(PlayerPanel::settings); });
  fullscreen_ =
      new PageIconButton(QStringLiteral("player-fullscreen"), glyph::fullscreen, 40, 20, this);
  connect(fullscreen_, &QToolButton::clicked, this, [this] {
    detach(page_->setFullscreen(!page_->fullscreen()), QStringLiteral("Full screen"));
  });
  pip_ = new PageIconButton(QStringLiteral("player-pip-compact"), glyph::pictureInPicture, 40, 20,
                            this);
  connect(pip_, &QToolButton::clicked, this, [this] {
    detach(page_->togglePictureInPicture(), QStringLiteral("Picture in picture"));
  });
  row->addWidget(skipBack_);
  row->addWidget(play_);
  row->addWidget(skipForward_);
  row->addWidget(time_);
  // The read speed takes the spare width and so parts the transport buttons on the left from the
  // settings on the right.
  row->addWidget(readSpeed_, 1);
  row->addWidget(volumeBox_);
  row->addWidget(tracks_);
  row->addWidget(speed_);
  row->addWidget(settings_);
  row->addWidget(fullscreen_);
  row->addWidget(pip_);
  column->addWidget(transport_);
}

// Takes one snapshot and sets the whole bar from it, so the parts agree with each other. It runs
// again from eventFilter() on a resize and on volume hover.
void PlayerBottomBar::refresh() {
  const auto snapshot = page_->snapshot();
  const bool enabled = page_->enabled();
  const bool seekable = page_->seekable();
  const bool compact = page_->pictureInPicture().pictureInPicture();
  // A narrow row gives up the skip buttons and the settings button. The settings panel can still
  // be opened from the top bar outside picture in picture.
  const bool wide = transport_->width() >= PlayerPage::kWideTransport;
  const bool playing = snapshot->status == playback::PlaybackStatus::playing;
  seek_->setVisible(!compact);
  {
    SeekBarInputs inputs;
    // A scrub position is passed along with the player's own. The time label below uses the same
    // inputs, so the bar and the text move together during a drag.
    inputs.shownPositionMs = shownPositionMs(
        page_->scrubPosition(), page_->controller().tools().position(), snapshot->duration);
    inputs.duration = snapshot->duration;
    inputs.seekable = seekable;
    inputs.marks = seekMarksFor(page_->controller().tools().state().ab, snapshot->duration);
    applySeekBarInputs(*seekBar_, inputs);
  }
  skipBack_->setText(pageText(this, PlayerPageText::Back10));
  skipBack_->setVisible(wide && !compact);
  skipBack_->setEnabled(seekable);
  skipForward_->setText(pageText(this, PlayerPageText::Forward10));
  skipForward_->setVisible(wide && !compact);
  skipForward_->setEnabled(seekable);
  // The glyph and the text show what a press will do, not the current state.
  play_->setGlyph(playing ? glyph::pause : glyph::play);
  play_->setText(pageText(this, playing ? PlayerPageText::Pause : PlayerPageText::Play));
  play_->setEnabled(enabled);
  const QString time =
      timeText(snapshot->duration,
               shownPositionMs(page_->scrubPosition(), page_->controller().tools().position(),
                               snapshot->duration),
               page_->showRemaining());
  time_->setText(time);
  time_->setToolTip(pageText(this, PlayerPageText::TimeTooltip));
  time_->setAccessibleName(time);
  time_->setVisible(!compact);
  readSpeed_->setReadSpeed(snapshot->readSpeed);
  readSpeed_->setRemote(page_->controller().state().remote);
  readSpeed_->setVisible(!compact);
  volumeBox_->setVisible(!compact);
  mute_->setText(pageText(this, PlayerPageText::PlayerVolume));
  // A volume of zero shows the muted glyph, however it got there.
  mute_->setGlyph(snapshot->volume > 0 ? glyph::volume : glyph::muted);
  mute_->setEnabled(enabled);
  // The slider and its number open only while the pointer is over the volume box; otherwise just
  // the mute button shows.
  const bool open = volumeHovered_ && enabled;
  volume_->setVisible(open);
  volumeValue_->setVisible(open);
  // A handle being dragged is left alone, or an older snapshot would pull it back under the
  // pointer. The value is held to the slider's range, so 130 shows as 100.
  if (!volume_->isSliderDown()) volume_->setValue(std::clamp(snapshot->volume, 0, 100));
  volume_->setAccessibleName(pageText(this, PlayerPageText::PlayerVolume));
  volumeValue_->setText(QString::number(std::clamp(snapshot->volume, 0, 100)) + QLatin1Char('%'));
  tracks_->setText(pageText(this, PlayerPageText::AudioAndSubtitles));
  tracks_->setEnabled(enabled);
  tracks_->setActive(page_->panel() == PlayerPanel::tracks);
  tracks_->setVisible(!compact);
  speed_->setText(formatSpeed(page_->controller().tools().state().speed));
  speed_->setToolTip(pageText(this, PlayerPageText::PlaybackSpeed));
  speed_->setAccessibleName(pageText(this, PlayerPageText::PlaybackSpeed));
  speed_->setEnabled(enabled);
  speed_->setVisible(!compact);
  settings_->setText(pageText(this, PlayerPageText::SettingsAndEffects));
  settings_->setVisible(wide && !compact);
  settings_->setEnabled(enabled);
  settings_->setActive(page_->panel() == PlayerPanel::settings);
  fullscreen_->setVisible(!compact && page_->fullscreenSupported());
  fullscreen_->setGlyph(page_->fullscreen() ? glyph::exitFullscreen : glyph::fullscreen);
  fullscreen_->setText(pageText(
      this, page_->fullscreen() ? PlayerPageText::ExitFullScreen : PlayerPageText::FullScreen));
  // Serves only as the way out of picture in picture, since the top bar's button is hidden there.
  pip_->setVisible(compact);
  pip_->setText(pageText(this, PlayerPageText::ExitPictureInPicture));
}

bool PlayerBottomBar::eventFilter(QObject* watched, QEvent* event) {
  // A widget already has its new size when the resize event arrives, so refresh() reads the new
  // width.
  if (watched == transport_ && event->type() == QEvent::Resize) refresh();
  if (watched == volumeBox_ && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
    // Entering and leaving are recorded and the event is passed on, so the box still gets its
    // normal handling.
    volumeHovered_ = event->type() == QEvent::Enter;
    refresh();
  }
  if (watched == time_) {
    // The first release of a double click has already switched the display by the time the jump
    // dialog is asked for.
    if (event->type() == QEvent::MouseButtonRelease) {
      page_->toggleShowRemaining();
      return true;
    }
    if (event->type() == QEvent::MouseButtonDblClick) {
      if (page_->seekable()) detach(page_->askJumpToTime(), QStringLiteral("Jump to time"));
      // Consumed even when the video cannot be sought, so the label never handles the double click
      // itself.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void PlayerBottomBar::enterEvent(QEnterEvent*) { page_->setBarHovered(true); }
void PlayerBottomBar::leaveEvent(QEvent*) { page_->setBarHovered(false); }

// The top bar's shade turned over: clear at the upper edge and darkest at the bottom, behind the
// buttons.
void PlayerBottomBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QLinearGradient shade(0, 0, 0, height());
  shade.setColorAt(0, QColor(0, 0, 0, 0));
  shade.setColorAt(1, QColor(0, 0, 0, 190));
  painter.fillRect(rect(), shade);
}

// ---- panels

PlayerPanelBarrier::PlayerPanelBarrier(PlayerPage* page) : QWidget(page), page_(page) {
  setObjectName(QStringLiteral("panel-barrier"));
  hide();
}

void PlayerPanelBarrier::mousePressEvent(QMouseEvent* event) {
  // Accepting the press keeps it from travelling on to the page, so it closes the panel and does
  // nothing else.
  event->accept();
  page_->closePanel();
}

PlayerPopoverHost::PlayerPopoverHost(PlayerPage* page) : QWidget(page) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(9, 9, 9, 9);
  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("panel-content"));
  layout->addWidget(content_);
  hide();
}

// Fixes the content alone; the layout adds 9 px on each side, so a content width of 300 makes a
// popover 318 wide.
void PlayerPopoverHost::setContentWidth(int width) { content_->setFixedWidth(width); }

void PlayerPopoverHost::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QColor(255, 255, 255, 40));
  painter.setBrush(QColor(20, 20, 24, 235));
  // The half-pixel inset centres the one-pixel outline on whole pixels and keeps it from being cut
  // off at the widget's edge.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

PlayerSidePanel::PlayerSidePanel(PlayerPage* page) : QWidget(page), page_(page) {
  setObjectName(QStringLiteral("panel-settings"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 12, 12, 12);
  column->setSpacing(10);
  // Holds the title row and the tabs together, so setChromeShown() can hide both at once and leave
  // the content the full height.
  chrome_ = new QWidget(this);
  auto* chromeColumn = new QVBoxLayout(chrome_);
  chromeColumn->setContentsMargins(0, 0, 0, 0);
  chromeColumn->setSpacing(10);
  column->addWidget(chrome_);
  auto* header = new QHBoxLayout;
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("panel-settings-title"));
  styleBarLabel(title_, 16, Qt::white);
  close_ = new PageIconButton(QStringLiteral("panel-settings-close"), glyph::close, 40, 20, this);
  connect(close_, &QToolButton::clicked, this, [this] { page_->closePanel(); });
  header->addWidget(title_, 1);
  header->addWidget(close_);
  chromeColumn->addLayout(header);
  auto* tabs = new QHBoxLayout;
  tabs->setSpacing(4);
  // The order matters. It must match the names beside it and the labels in refresh(), and also the
  // numeric values of SettingsTab, because refresh() checks tab i when int(settingsTab()) equals
  // i.
  const SettingsTab values[] = {SettingsTab::picture, SettingsTab::sync, SettingsTab::info};
  const char* names[] = {"picture", "sync", "info"};
  for (int i = 0; i < 3; ++i) {
    auto* tab = new QPushButton(this);
    tab->setObjectName(QStringLiteral("settings-tab-") + QLatin1String(names[i]));
    // The buttons belong to no exclusive group and a click flips only the one pressed. It is
    // refresh() that leaves just the page's current tab checked.
    tab->setCheckable(true);
    tab->setFocusPolicy(Qt::NoFocus);
    tab->setStyleSheet(
        QStringLiteral("QPushButton{color:white;background:rgba(255,255,255,18);border:none;"
                       "border-radius:8px;padding:6px 10px;}"
                       "QPushButton:checked{background:rgba(255,255,255,60);}"));
    // Copied for the lambda, since the array is gone by the time a tab is clicked.
    const SettingsTab value = values[i];
    connect(tab, &QPushButton::clicked, this, [this, value] { page_->setSettingsTab(value); });
    tabs->addWidget(tab);
    tabs_ << tab;
  }
  chromeColumn->addLayout(tabs);
  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("panel-settings-content"));
  // The content takes the height left over by the title and tabs.
  column->addWidget(content_, 1);
  hide();
}

void PlayerSidePanel::refresh() {
  title_->setText(pageText(this, PlayerPageText::SettingsAndEffects));
  close_->setText(pageText(this, PlayerPageText::Close));
  const PlayerPageText labels[] = {PlayerPageText::TabPicture, PlayerPageText::TabSync,
                                   PlayerPageText::TabInfo};
  for (int i = 0; i < tabs_.size(); ++i) {
    tabs_[i]->setText(pageText(this, labels[i]));
    tabs_[i]->setAccessibleName(tabs_[i]->text());
    tabs_[i]->setChecked(int(page_->settingsTab()) == i);
  }
}

// Affects only the title row and the tabs; the content and the panel itself stay as they are.
void PlayerSidePanel::setChromeShown(bool shown) { chrome_->setVisible(shown); }

// The nearly opaque fill hides the picture behind the panel, and the thin line on the left edge
// marks it off from the video.
void PlayerSidePanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(16, 16, 20, 245));
  painter.setPen(QColor(255, 255, 255, 30));
  painter.drawLine(0, 0, 0, height());
}

}  // namespace cdl::player
