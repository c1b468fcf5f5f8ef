/*
 * Shows the playback controls for a television and a side list for choosing audio, subtitles or
 * speed, both worked by moving focus. The widgets are built once, without state; refresh then
 * reads the page and fills in texts, actions, focus and the side list, so it has to run after a
 * change on the page. An action that is left empty makes its control unavailable and takes it out
 * of focus. Presses go back to the page through guarded pointers, and the side list rebuilds its
 * rows only when their visible content differs from last time.
 */
#include "features/player/page/player_tv_layer.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "core/async/detach.h"
#include "features/player/page/player_page.h"
#include "features/player/widgets/player_style.h"
#include "l10n/player_kit_texts.h"
#include "l10n/player_page_texts.h"
#include "l10n/player_screen_texts.h"
#include "ui/tv/tv_action.h"

namespace cdl::player {

using playback::PlaybackStatus;

namespace {

constexpr int kTvMargin = 32;
const QColor kTvNearWhite(244, 244, 245);

// Passing a code of 0 gives a string holding one null character, not an empty string;
// rebuildPanelRows clears the icon text for that reason.
QString tvGlyph(char32_t code) { return QString::fromUcs4(&code, 1); }

QString tvSpeedKey(double speed) {
  QString text = QString::number(speed, 'g', 4);
  if (!text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
  return text;
}

// An icon and a label in a row, the look of every television control.
QWidget* tvControlContent(char32_t icon, int iconSize, int textSize, QWidget* context) {
  // The label starts empty. Later code finds both parts by the object names icon and label, so
  // those names have to stay as they are.
  auto* box = new QWidget;
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* glyph = new QLabel(tvGlyph(icon), box);
  glyph->setObjectName(QStringLiteral("icon"));
  glyph->setFont(PlayerStyle::iconFont(iconSize));
  auto* label = new QLabel(box);
  label->setObjectName(QStringLiteral("label"));
  label->setFont(PlayerStyle::font(context, textSize));
  for (QLabel* l : {glyph, label}) {
    // Inside a button a label draws in the button's text role.
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, kTvNearWhite);
    p.setColor(QPalette::ButtonText, kTvNearWhite);
    l->setPalette(p);
  }
  row->addWidget(glyph);
  row->addWidget(label);
  row->addStretch();
  return box;
}

}  // namespace

// The position, the duration, the progress bar and, while previewing, the hint.
class PlayerTvSeekView : public QWidget {
 public:
  explicit PlayerTvSeekView(QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("tv-player-seek-view"));
  }
  void setState(QString left, QString right, double fraction, std::optional<QString> hint) {
    left_ = std::move(left);
    right_ = std::move(right);
    fraction_ = std::clamp(fraction, 0.0, 1.0);
    // The height depends on whether there is a hint, not on its text, so the layout is told only
    // when a hint appears or goes away. Without that the hint would be drawn below the space given
    // to the widget.
    const bool grew = hint.has_value() != hint_.has_value();
    hint_ = std::move(hint);
    if (grew) updateGeometry();
    update();
  }
  const QString& positionText() const { return left_; }
  double fraction() const { return fraction_; }
  std::optional<QString> hint() const { return hint_; }
  QSize sizeHint() const override {
    // Has to add up the same distances that paintEvent uses: one line of clock text, a gap of 16
    // and a bar of 6, then a gap of 14 and a line of hint text if there is one.
    int h = QFontMetrics(PlayerStyle::font(this, 20)).height() + 16 + 6;
    if (hint_) h += 14 + QFontMetrics(PlayerStyle::font(this, 18)).height();
    return QSize(400, h);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFont clock = PlayerStyle::font(this, 20, QFont::Normal, true);
    const int line = QFontMetrics(clock).height();
    p.setFont(clock);
    p.setPen(kTvNearWhite);
    p.drawText(QRect(0, 0, width(), line), Qt::AlignLeft | Qt::AlignVCenter, left_);
    p.drawText(QRect(0, 0, width(), line), Qt::AlignRight | Qt::AlignVCenter, right_);
    const QRectF track(0, line + 16, width(), 6);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 61));
    p.drawRoundedRect(track, 3, 3);
    p.setBrush(PlayerStyle::accent(this));
    // The filled part starts at the left edge: with a width of 400 and a fraction of 0.25 it is
    // 100 wide.
    p.drawRoundedRect(QRectF(track.x(), track.y(), track.width() * fraction_, 6), 3, 3);
    if (hint_) {
      const QFont hintFont = PlayerStyle::font(this, 18);
      p.setFont(hintFont);
      p.setPen(kTvNearWhite);
      // For a QRectF the bottom is exactly y plus height, here line + 22, so the hint starts 14
      // below the bar, as sizeHint counts it.
      p.drawText(QRect(0, int(track.bottom()) + 14, width(), QFontMetrics(hintFont).height()),
                 Qt::AlignLeft | Qt::AlignVCenter, *hint_);
    }
  }

 private:
  QString left_, right_;
  double fraction_ = 0;
  std::optional<QString> hint_;
};

// Builds the widgets and leaves the changing parts empty: control labels, the title and list rows
// get their content from refresh, and the seek bar from setState. The controls box and the side
// panel are plain children without a common layout, because layoutChildren places them so that
// they can overlap.
PlayerTvLayer::PlayerTvLayer(PlayerPage* page) : QWidget(page), page_(page) {
  setObjectName(QStringLiteral("tv-player-layer"));
  controlsBox_ = new QWidget(this);
  controlsBox_->setObjectName(QStringLiteral("tv-player-controls"));
  auto* column = new QVBoxLayout(controlsBox_);
  column->setContentsMargins(kTvMargin, kTvMargin, kTvMargin, kTvMargin);
  column->setSpacing(0);
  auto* top = new QHBoxLayout;
  top->setSpacing(24);
  top->addWidget(makeControl(QStringLiteral("back"), char32_t(PlayerGlyph::back), controlsBox_));
  title_ = new QLabel(controlsBox_);
  title_->setObjectName(QStringLiteral("tv-player-title"));
  title_->setWordWrap(true);
  title_->setFont(PlayerStyle::font(this, 24, QFont::DemiBold));
  QPalette titlePalette = title_->palette();
  titlePalette.setColor(QPalette::WindowText, kTvNearWhite);
  title_->setPalette(titlePalette);
  // Room for two wrapped lines and a few spare pixels; refresh shortens the title to about that
  // much text.
  title_->setMaximumHeight(QFontMetrics(title_->font()).lineSpacing() * 2 + 4);
  top->addWidget(title_, 1);
  column->addLayout(top);
  column->addStretch(1);

  seekView_ = new PlayerTvSeekView;
  TvActionOptions seekOptions;
  seekOptions.semanticLabel = playerScreenText(page, PlayerScreenText::PlaybackPosition);
  auto* seek = new TvAction(seekView_, seekOptions, controlsBox_);
  seek->setObjectName(QStringLiteral("tv-player-seek"));
  // Entered by hand because its content is the seek view, not the icon and label that makeControl
  // builds. Being in the map gives it the same focus handling in refresh as the others.
  controls_.insert(QStringLiteral("seek"), seek);
  column->addWidget(seek);
  column->addSpacing(20);

  auto* row = new QHBoxLayout;
  row->setSpacing(14);
  row->addWidget(
      makeControl(QStringLiteral("rewind"), char32_t(PlayerGlyph::rewind), controlsBox_));
  row->addWidget(makeControl(QStringLiteral("play"), char32_t(PlayerGlyph::play), controlsBox_));
  row->addWidget(
      makeControl(QStringLiteral("forward"), char32_t(PlayerGlyph::fastForward), controlsBox_));
  row->addWidget(makeControl(QStringLiteral("audio"), char32_t(PlayerGlyph::audio), controlsBox_));
  row->addWidget(
      makeControl(QStringLiteral("subtitles"), char32_t(PlayerGlyph::subtitles), controlsBox_));
  row->addWidget(makeControl(QStringLiteral("speed"), char32_t(PlayerGlyph::speed), controlsBox_));
  row->addStretch(1);
  column->addLayout(row);

  // The side list: opaque dark background at the end side.
  panel_ = new QWidget(this);
  panel_->setAutoFillBackground(true);
  QPalette panelPalette = panel_->palette();
  panelPalette.setColor(QPalette::Window, PlayerStyle::theme(this).colors.background);
  panel_->setPalette(panelPalette);
  auto* panelColumn = new QVBoxLayout(panel_);
  panelColumn->setContentsMargins(24, 24, 24, 24);
  panelScroll_ = new QScrollArea(panel_);
  panelScroll_->setFrameShape(QFrame::NoFrame);
  panelScroll_->setWidgetResizable(true);
  // Neither the scroll area nor its bars may take focus, so moving through the list stops only at
  // its rows.
  panelScroll_->setFocusPolicy(Qt::NoFocus);
  panelScroll_->viewport()->setAutoFillBackground(false);
  panelScroll_->horizontalScrollBar()->setFocusPolicy(Qt::NoFocus);
  panelScroll_->verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
  panelList_ = new QWidget;
  panelList_->setAutoFillBackground(false);
  auto* listColumn = new QVBoxLayout(panelList_);
  listColumn->setContentsMargins(0, 0, 0, 0);
  listColumn->setSpacing(0);
  QWidget* closeContent = tvControlContent(char32_t(PlayerGlyph::back), 24, 22, this);
  closeContent->layout()->setSpacing(12);
  closeContent->findChild<QLabel*>(QStringLiteral("icon"))->setText(tvGlyph(glyph::close));
  TvActionOptions closeOptions;
  closeOptions.semanticLabel = playerPageText(page, PlayerPageText::Close);
  // The close handler may run after the page is gone, so it keeps a guarded pointer instead of the
  // bare one.
  QPointer<PlayerPage> owner(page);
  closeOptions.onPressed = [owner] {
    if (owner) owner->closePanel();
  };
  closeRow_ = new TvAction(closeContent, closeOptions, panelList_);
  closeRow_->setObjectName(QStringLiteral("tv-panel-close"));
  listColumn->addWidget(closeRow_);
  listColumn->addSpacing(24);
  panelHeading_ = new QLabel(panelList_);
  panelHeading_->setObjectName(QStringLiteral("tv-panel-heading"));
  panelHeading_->setFont(PlayerStyle::font(this, 28, QFont::DemiBold));
  QPalette headingPalette = panelHeading_->palette();
  headingPalette.setColor(QPalette::WindowText, kTvNearWhite);
  panelHeading_->setPalette(headingPalette);
  listColumn->addWidget(panelHeading_);
  listColumn->addSpacing(24);
  // The option rows have a layout of their own, so rebuildPanelRows can empty it without touching
  // the close row and the heading above.
  panelRowsLayout_ = new QVBoxLayout;
  panelRowsLayout_->setSpacing(12);
  listColumn->addLayout(panelRowsLayout_);
  listColumn->addStretch(1);
  panelScroll_->setWidget(panelList_);
  // The list's arrows are the remote's, not the scroll area's.
  panelScroll_->installEventFilter(this);
  panelColumn->addWidget(panelScroll_);
  panel_->hide();
}

// Registers the control under its short name, so play is the key for the object tv-player-play. It
// has no action yet; setControl supplies that together with the label.
TvAction* PlayerTvLayer::makeControl(const QString& name, char32_t icon, QWidget* parent) {
  TvActionOptions options;
  auto* action = new TvAction(tvControlContent(icon, 28, 20, this), options, parent);
  action->setObjectName(QStringLiteral("tv-player-") + name);
  controls_.insert(name, action);
  return action;
}

// Replaces label, icon and action together. An unknown name is ignored. An empty action is
// meaningful: refresh reads it through hasAction and takes the control out of focus traversal.
void PlayerTvLayer::setControl(const QString& name, const QString& label, char32_t icon,
                               std::function<void()> action) {
  TvAction* control = controls_.value(name);
  if (!control) return;
  control->child()->findChild<QLabel*>(QStringLiteral("label"))->setText(label);
  control->child()->findChild<QLabel*>(QStringLiteral("icon"))->setText(tvGlyph(icon));
  control->setAccessibleName(label);
  control->setOnPressed(std::move(action));
}

// Brings the whole layer in line with the page. The order matters: actions are set first, because
// the focus policies and the choice of the play control depend on hasAction, and the side panel
// comes after the controls have given up their focus.
void PlayerTvLayer::refresh() {
  PlayerPage* page = page_;
  QPointer<PlayerPage> owner(page);
  const auto snapshot = page->snapshot();
  const bool enabled = page->enabled();
  const bool seekable = page->seekable();
  const bool panelOpen = page->panel().has_value();

  // Title.
  QString title;
  if (page->hasLibraryTitle()) {
    title = page->title();
  } else if (page->controller().state().name) {
    title = *page->controller().state().name;
  } else {
    title = playerKitText(this, PlayerKitText::OpenVideoToStart);
  }
  // The text is cut to twice the label's width, as it wraps onto two lines: a label 500 wide gets
  // up to 1000 pixels of text. The floor of 200 covers a label that has not been laid out yet.
  title_->setText(QFontMetrics(title_->font())
                      .elidedText(title, Qt::ElideRight, std::max(200, title_->width()) * 2));

  // Seek block.
  const qint64 duration = snapshot->duration.count() / 1000;
  const double shown = page->tvShownPositionMs();
  // Both values are in milliseconds by now, since the duration was divided by 1000: a shown
  // position of 1350000 in a duration of 5400000 gives 0.25. An unknown duration of zero gives 0
  // instead of a division by zero. The hint is there only while a scrub position is set.
  seekView_->setState(
      formatClock(std::chrono::milliseconds(std::llround(shown)), snapshot->duration),
      formatTime(snapshot->duration), duration > 0 ? shown / double(duration) : 0.0,
      page->scrubPosition()
          ? std::optional<QString>(playerScreenText(this, PlayerScreenText::SeekHint))
          : std::nullopt);
  controls_.value(QStringLiteral("seek"))
      ->setOnPressed(seekable ? std::function<void()>([owner] {
        if (owner) owner->tvConfirmSeek();
      })
                              : std::function<void()>());
  // The action wraps the seek view, whose height changes with the hint, so its own place in the
  // layout is worked out again too.
  controls_.value(QStringLiteral("seek"))->updateGeometry();

  // Wraps an action so that scheduleHide is called after it has run. Rewind, play and forward use
  // it; leaving the player and opening a panel do not.
  const auto withHide = [owner](std::function<void(PlayerPage&)> run) {
    return std::function<void()>([owner, run] {
      if (!owner) return;
      run(*owner);
      owner->scheduleHide();
    });
  };
  // The only control that gets an action in every state, so there is a way out even when the page
  // is not enabled.
  setControl(QStringLiteral("back"), playerPageText(this, PlayerPageText::Back),
             char32_t(PlayerGlyph::back), [owner] {
               if (owner) detach(owner->exitPlayback(), QStringLiteral("Leaving the player"));
             });
  setControl(QStringLiteral("rewind"), playerScreenText(this, PlayerScreenText::RewindTen),
             char32_t(PlayerGlyph::rewind),
             seekable ? withHide([](PlayerPage& p) { p.jump(std::chrono::seconds(-10)); })
                      : std::function<void()>());
  const bool playing = snapshot->status == PlaybackStatus::playing;
  // Label and icon tell what a press will do, so they show pause while playing and play in any
  // other status.
  setControl(
      QStringLiteral("play"),
      playerPageText(this, playing ? PlayerPageText::Pause : PlayerPageText::Play),
      char32_t(playing ? PlayerGlyph::pause : PlayerGlyph::play),
      enabled ? withHide([](PlayerPage& p) { p.togglePlayback(); }) : std::function<void()>());
  setControl(QStringLiteral("forward"), playerScreenText(this, PlayerScreenText::ForwardTen),
             char32_t(PlayerGlyph::fastForward),
             seekable ? withHide([](PlayerPage& p) { p.jump(std::chrono::seconds(10)); })
                      : std::function<void()>());
  // Makes the action for a control that opens a side list, or an empty one while the page is not
  // enabled. The name passed along is the control's key in the map.
  auto opener = [owner, enabled](PlayerPanel panel, QString name) {
    return enabled ? std::function<void()>([owner, panel, name] {
      if (owner) owner->tvOpenPanel(panel, name);
    })
                   : std::function<void()>();
  };
  setControl(QStringLiteral("audio"), playerPageText(this, PlayerPageText::AudioTrack),
             char32_t(PlayerGlyph::audio), opener(PlayerPanel::audio, QStringLiteral("audio")));
  setControl(QStringLiteral("subtitles"), playerPageText(this, PlayerPageText::SubtitlesWord),
             char32_t(PlayerGlyph::subtitles),
             opener(PlayerPanel::subtitles, QStringLiteral("subtitles")));
  setControl(QStringLiteral("speed"), formatSpeed(page->controller().tools().state().speed),
             char32_t(PlayerGlyph::speed), opener(PlayerPanel::speed, QStringLiteral("speed")));

  // Shown only with the controls; out of focus traversal while a panel is open.
  const bool controlsShown = page->controlsVisible();
  controlsBox_->setVisible(controlsShown);
  for (TvAction* control : std::as_const(controls_)) {
    // Setting the policy to NoFocus does not take away focus a control already has, so it is
    // cleared first; otherwise keys would still reach a control behind the open panel.
    if (panelOpen && control->hasFocus()) control->clearFocus();
    control->setFocusPolicy(!panelOpen && control->hasAction() ? Qt::StrongFocus : Qt::NoFocus);
  }
  // The play control takes focus (autofocus) while the controls show on the page that is on
  // screen and no control of the layer has it.
  TvAction* play = controls_.value(QStringLiteral("play"));
  QWidget* focused = QApplication::focusWidget();
  const bool layerHasFocus = focused && isAncestorOf(focused);
  // Focus is taken when nothing has it, when the page itself has it, or when it lies outside the
  // page. A focused child of the page outside this layer keeps it.
  if (controlsShown && !panelOpen && page->isActive() && play->hasAction() && !layerHasFocus &&
      (!focused || focused == page || !page->isAncestorOf(focused))) {
    play->setFocus(Qt::OtherFocusReason);
  }
  refreshPanel();
  layoutChildren();
  update();
}

void PlayerTvLayer::refreshPanel() {
  const auto panel = page_->panel();
  if (!panel) {
    // Has to be read before the panel is hidden, because hiding a widget takes the focus away from
    // its children.
    const bool hadFocus = panel_->isAncestorOf(QApplication::focusWidget());
    panel_->hide();
    shownPanel_.reset();
    // Focus goes to the page and not straight to a control. A later refresh finds the page focused
    // and can then move it to the play control if the controls are showing.
    if (hadFocus) page_->setFocus(Qt::OtherFocusReason);
    return;
  }
  const QString name = playerPanelName(*panel);
  panel_->setObjectName(QStringLiteral("tv-panel-scope-") + name);
  panelScroll_->setObjectName(QStringLiteral("tv-panel-") + name);
  // Any panel other than audio and subtitles is headed as speed, which matches the last branch in
  // rebuildPanelRows.
  panelHeading_->setText(
      *panel == PlayerPanel::audio       ? playerPageText(this, PlayerPageText::AudioTrack)
      : *panel == PlayerPanel::subtitles ? playerPageText(this, PlayerPageText::SubtitlesWord)
                                         : playerPageText(this, PlayerPageText::PlaybackSpeed));
  closeRow_->child()
      ->findChild<QLabel*>(QStringLiteral("label"))
      ->setText(playerPageText(this, PlayerPageText::Close));
  rebuildPanelRows(*panel);
  // True for the first showing and for a switch to another panel. Only then does focus go to the
  // close row; doing it on each refresh would pull the user back to the top of the list.
  const bool opening = shownPanel_ != panel;
  shownPanel_ = panel;
  panel_->show();
  panel_->raise();
  if (opening) closeRow_->setFocus(Qt::OtherFocusReason);
}

// First describes the wanted rows as plain data, then compares them with what is shown, and only
// on a difference replaces the widgets.
void PlayerTvLayer::rebuildPanelRows(PlayerPanel panel) {
  struct Option {
    QString suffix;
    QString label;
    bool selected;
    std::function<void()> action;
  };
  QPointer<PlayerPage> owner(page_);
  QList<Option> options;
  std::optional<QString> note;
  if (panel == PlayerPanel::audio) {
    const auto& audio = page_->controller().audio().state();
    if (audio.tracks.isEmpty()) note = playerPageText(this, PlayerPageText::NoAudioTracks);
    // With no explicit selection the first track counts as the current one, and with no tracks
    // there is none, so first() is never called on an empty list.
    const std::optional<int> current =
        audio.selected
            ? audio.selected
            : (audio.tracks.isEmpty() ? std::nullopt : std::optional<int>(audio.tracks.first().id));
    for (const auto& track : audio.tracks) {
      const int id = track.id;
      options << Option{QStringLiteral("audio-") + QString::number(id), page_->audioName(track),
                        current == id, [owner, id] {
                          if (owner) detach(owner->selectAudio(id), QStringLiteral("Audio track"));
                        }};
    }
  } else if (panel == PlayerPanel::subtitles) {
    const auto& subtitles = page_->controller().subtitles().state();
    // The off row is added whatever the state holds, so the subtitle list is never without a row.
    options << Option{QStringLiteral("off"), playerPageText(this, PlayerPageText::SubtitlesOff),
                      std::holds_alternative<SubtitleOff>(subtitles.selection), [owner] {
                        if (owner) detach(owner->subtitleOff(), QStringLiteral("Subtitles off"));
                      }};
    const SubtitleOption* selected = subtitles.selected();
    for (const SubtitleOption& option : subtitles.options) {
      options << Option{QStringLiteral("subtitle-") + option.key, page_->subtitleName(option),
                        selected && selected->key == option.key, [owner, option] {
                          if (owner)
                            detach(owner->chooseSubtitle(option), QStringLiteral("Subtitle"));
                        }};
    }
  } else {
    const double current = page_->controller().tools().state().speed;
    // The same nine values as the presets of the speed popover, written out a second time here.
    for (double speed : {0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 3.0, 4.0}) {
      options << Option{QStringLiteral("speed-") + tvSpeedKey(speed), formatSpeed(speed),
                        current == speed, [owner, speed] {
                          if (owner) detach(owner->setSpeed(speed), QStringLiteral("Speed"));
                        }};
    }
  }
  // Joins all that can be seen of the list: panel, note, and for each row its suffix, label and a
  // star if selected. A new visible property has to be added here too, or a change to it alone
  // would not reach the screen.
  QString signature = playerPanelName(panel) + (note ? *note : QString());
  for (const Option& o : options)
    signature +=
        QLatin1Char('|') + o.suffix + o.label + (o.selected ? QStringLiteral("*") : QString());
  // Keeps the existing rows, and with them the focus, when a refresh changed nothing in the list.
  if (signature == rowsSignature_) return;
  rowsSignature_ = signature;

  // Remembers the focused row by name, as the widget itself is about to be replaced. After
  // choosing 1.5, the new tv-option-speed-1.5 row gets the focus that the old one had.
  QString focused;
  for (TvAction* row : std::as_const(rows_)) {
    if (row->hasFocus()) focused = row->objectName();
  }
  const bool focusWasHere = !focused.isEmpty();
  // takeAt hands over the layout item, which is deleted here. Its widget is deleted later, because
  // this can run from within that row's own press handler.
  while (QLayoutItem* item = panelRowsLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // The old rows are already on their way out, so their pointers must not stay in the list that
  // movePanelFocus walks.
  rows_.clear();
  if (note) {
    // The note is a plain label and is not added to rows_, so focus passes over it.
    auto* text = new QLabel(*note, panelList_);
    text->setObjectName(QStringLiteral("tv-panel-note"));
    text->setFont(PlayerStyle::font(this, 20));
    QPalette p = text->palette();
    p.setColor(QPalette::WindowText, PlayerStyle::mutedText());
    p.setColor(QPalette::ButtonText, PlayerStyle::mutedText());
    text->setPalette(p);
    panelRowsLayout_->addWidget(text);
  }
  for (const Option& o : options) {
    QWidget* content =
        tvControlContent(o.selected ? char32_t(PlayerGlyph::check) : 0, 22, 22, this);
    auto* row = qobject_cast<QHBoxLayout*>(content->layout());
    // The label first, the check mark at the end.
    QLabel* icon = content->findChild<QLabel*>(QStringLiteral("icon"));
    // Taking the icon out and adding it again puts it after the stretch, so the order becomes
    // label, stretch, icon and the check mark sits at the far edge.
    row->removeWidget(icon);
    row->addWidget(icon);
    // Clears the null character that a code of 0 left as text. The empty label stays in the row.
    if (!o.selected) icon->setText(QString());
    content->findChild<QLabel*>(QStringLiteral("label"))->setText(o.label);
    TvActionOptions rowOptions;
    rowOptions.semanticLabel = o.label;
    rowOptions.selected = o.selected;
    rowOptions.onPressed = o.action;
    auto* action = new TvAction(content, rowOptions, panelList_);
    action->setObjectName(QStringLiteral("tv-option-") + o.suffix);
    panelRowsLayout_->addWidget(action);
    rows_ << action;
    if (focusWasHere && action->objectName() == focused) action->setFocus(Qt::OtherFocusReason);
  }
}

QList<TvAction*> PlayerTvLayer::panelRows() const { return rows_; }

// Moves the focus in a ring made of the close row and the rows that have an action. As the close
// row is always in it, the ring is never empty and the remainder below is defined.
bool PlayerTvLayer::movePanelFocus(int step) {
  QList<TvAction*> loop{closeRow_};
  for (TvAction* row : rows_) {
    if (row->hasAction()) loop << row;
  }
  int at = -1;
  for (int i = 0; i < loop.size(); ++i) {
    if (loop[i]->hasFocus()) at = i;
  }
  // Adding the size before taking the remainder makes a step back from the top wrap round: with
  // four entries, 0 and -1 give 3, and 3 and 1 give 0. The step must not be lower than minus the
  // size. If no entry has focus, the close row gets it.
  const int next = at < 0 ? 0 : (at + step + int(loop.size())) % int(loop.size());
  loop[next]->setFocus(Qt::OtherFocusReason);
  return true;
}

// Key presses that reach the scroll area are handed to the page, and its answer decides whether
// the scroll area still gets to see them. Other events take the usual way.
bool PlayerTvLayer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == panelScroll_ && event->type() == QEvent::KeyPress) {
    return page_->handlePlayerKey(static_cast<QKeyEvent*>(event));
  }
  return QWidget::eventFilter(watched, event);
}

void PlayerTvLayer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutChildren();
}

// Gives the controls the full area and the panel a strip of at most 440 at the end side: in a
// layer 1920 wide it starts at 1480, or at 0 when the layout runs right to left. A narrower layer
// is covered completely.
void PlayerTvLayer::layoutChildren() {
  controlsBox_->setGeometry(rect());
  const int width = std::min(this->width(), 440);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  panel_->setGeometry(rtl ? 0 : this->width() - width, 0, width, height());
}

// Darkens the picture behind the controls, and only while they show. The shade fades out from the
// top until 40 percent of the height, then grows to nearly opaque at the bottom, where the seek
// bar and the buttons are.
void PlayerTvLayer::paintEvent(QPaintEvent*) {
  if (!page_->controlsVisible()) return;
  QPainter p(this);
  QLinearGradient shade(0, 0, 0, height());
  shade.setColorAt(0, QColor(0, 0, 0, 143));
  shade.setColorAt(0.4, QColor(0, 0, 0, 0));
  shade.setColorAt(1, QColor(0, 0, 0, 240));
  p.fillRect(rect(), shade);
}

}  // namespace cdl::player
