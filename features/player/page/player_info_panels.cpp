// The Info tab, the statistics card over the video and the keyboard-shortcut help.
#include <QGridLayout>
#include <QHBoxLayout>
#include <cmath>

#include "features/player/page/player_page.h"
#include "features/player/page/player_panel_parts.h"
#include "features/player/widgets/player_chrome.h"

namespace cdl::player {

// A missing, zero or negative rate reads "--". `megabits` permits the larger unit but does not
// force it: 2500 reads "2.50 Mb/s" with it and "2500 kb/s" without, while 640 reads "640 kb/s"
// either way.
QString infoBitrateText(std::optional<double> kbits, bool megabits) {
  if (!kbits || *kbits <= 0) return QStringLiteral("--");
  // Rounded first, so that 999.6 reads "1000 kb/s" and not "1.00 Mb/s" nor "999 kb/s".
  if (megabits && *kbits >= 1000) {
    return QString::number(*kbits / 1000, 'f', 2) + QStringLiteral(" Mb/s");
  }
  return QString::number(std::llround(*kbits)) + QStringLiteral(" kb/s");
}

// Width and height are rounded separately to whole pixels, so 1919.6 by 1080 reads "1920×1080".
// The Info tab uses the spaced form and the statistics card the compact one.
QString videoSizeText(QSizeF size, bool spaced) {
  return QString::number(std::llround(size.width())) +
         (spaced ? QStringLiteral(" × ") : QStringLiteral("×")) +
         QString::number(std::llround(size.height()));
}

// Both "subtitle" and "text" count as subtitles. A type not known here is shown as it came,
// untranslated, so the row still has a label.
QString trackTypeLabel(const QWidget* context, const QString& type) {
  if (type == QLatin1String("video")) return panelText(context, PlayerPanelText::Video);
  if (type == QLatin1String("audio")) return panelText(context, PlayerPanelText::Audio);
  if (type == QLatin1String("subtitle") || type == QLatin1String("text")) {
    return panelText(context, PlayerPanelText::Subtitle);
  }
  return type;
}

// Joins only the facts that are present, in a fixed order, so no stray separators appear: an audio
// track might read "aac · 2 ch · 48000 Hz · eng". The size needs both width and height. A track
// with no facts gives an empty string.
QString trackInfoValue(const playback::PlayerTrackInfo& track) {
  QStringList parts;
  if (track.codec && !track.codec->isEmpty()) parts << *track.codec;
  if (track.width && track.height) {
    parts << QString::number(*track.width) + QStringLiteral("×") + QString::number(*track.height);
  }
  if (track.channels) parts << QString::number(*track.channels) + QStringLiteral(" ch");
  if (track.sampleRate) parts << QString::number(*track.sampleRate) + QStringLiteral(" Hz");
  if (track.language && !track.language->isEmpty()) parts << *track.language;
  return parts.join(QStringLiteral(" · "));
}

namespace {

PlayerMenuRow* infoRow(const QString& key, const QString& label, const QString& value) {
  PlayerMenuRowSpec spec;
  spec.label = label;
  spec.value = value;
  spec.minHeight = 32;
  auto* row = panelRow(key, spec);
  // A read-only figure: announced with its value, not as a button that does something.
  row->setAccessibleDescription(value);
  // Keeps the row out of the Tab order, so keyboard users move between the controls that do
  // something.
  row->setFocusPolicy(Qt::NoFocus);
  return row;
}

// Gives "shown / lost" for frames or "played / lost" for audio buffers: 1200 frames shown and 3
// lost reads "1200 / 3". Without statistics it gives the same "--" as the bitrates.
QString infoPairText(const std::optional<playback::PlayerStats>& stats, bool frames) {
  if (!stats) return QStringLiteral("--");
  return frames ? QStringLiteral("%1 / %2").arg(stats->displayedFrames).arg(stats->lostFrames)
                : QStringLiteral("%1 / %2")
                      .arg(stats->playedAudioBuffers)
                      .arg(stats->lostAudioBuffers);
}

// Folds "no statistics yet" into an empty value, which infoBitrateText() turns into "--", so
// callers need no check of their own.
std::optional<double> infoStat(const std::optional<playback::PlayerStats>& stats, bool input) {
  if (!stats) return std::nullopt;
  return input ? stats->inputBitrate : stats->demuxBitrate;
}

// Label and shortcut of each help row, by group.
struct HelpGroup {
  PlayerPanelText heading;
  // The rows appear in this order.
  std::vector<PlayerAction> actions;
};

// Names an action for the help list. The up and down variants share one translated noun and add a
// sign, so they need no texts of their own.
QString helpActionLabel(const QWidget* context, PlayerAction action) {
  auto t = [context](PlayerPanelText id) { return panelText(context, id); };
  switch (action) {
    case PlayerAction::togglePlay:
      return t(PlayerPanelText::Play) + QStringLiteral(" / ") + t(PlayerPanelText::Pause);
    case PlayerAction::stop:
      return t(PlayerPanelText::Stop);
    case PlayerAction::jumpBackShort:
      return t(PlayerPanelText::Back10Seconds);
    case PlayerAction::jumpForwardShort:
      return t(PlayerPanelText::Forward10Seconds);
    case PlayerAction::jumpForwardExtraShort:
      return t(PlayerPanelText::Jump3Seconds);
    case PlayerAction::jumpForwardMedium:
      return t(PlayerPanelText::Forward1Minute);
    case PlayerAction::jumpForwardLong:
      return t(PlayerPanelText::Jump5Minutes);
    case PlayerAction::faster:
      return t(PlayerPanelText::Faster);
    case PlayerAction::slower:
      return t(PlayerPanelText::Slower);
    case PlayerAction::normalSpeed:
      return t(PlayerPanelText::NormalSpeed);
    case PlayerAction::jumpToTime:
      return t(PlayerPanelText::JumpToTime);
    case PlayerAction::showPosition:
      return t(PlayerPanelText::ShowPosition);
    case PlayerAction::cycleRepeat:
      return t(PlayerPanelText::Repeat);
    case PlayerAction::volumeUp:
      return t(PlayerPanelText::Volume) + QStringLiteral(" +");
    case PlayerAction::volumeDown:
      return t(PlayerPanelText::Volume) + QStringLiteral(" \u2212");
    case PlayerAction::mute:
      return t(PlayerPanelText::Mute);
    case PlayerAction::nextAudioTrack:
      return t(PlayerPanelText::NextAudioTrack);
    case PlayerAction::audioDelayUp:
      return t(PlayerPanelText::AudioDelay) + QStringLiteral(" +");
    case PlayerAction::audioDelayDown:
      return t(PlayerPanelText::AudioDelay) + QStringLiteral(" \u2212");
    case PlayerAction::nextSubtitle:
      return t(PlayerPanelText::NextSubtitle);
    case PlayerAction::toggleSubtitles:
      return t(PlayerPanelText::SubtitlesOnOff);
    case PlayerAction::subtitleDelayUp:
      return t(PlayerPanelText::SubtitleDelay) + QStringLiteral(" +");
    case PlayerAction::subtitleDelayDown:
      return t(PlayerPanelText::SubtitleDelay) + QStringLiteral(" \u2212");
    case PlayerAction::toggleFullscreen:
      return t(PlayerPanelText::FullScreen);
    case PlayerAction::cycleAspectRatio:
      return t(PlayerPanelText::AspectRatio);
    case PlayerAction::cycleFitMode:
      return t(PlayerPanelText::PictureSize);
    case PlayerAction::cycleZoom:
      return t(PlayerPanelText::Zoom);
    case PlayerAction::snapshot:
      return t(PlayerPanelText::Snapshot);
    case PlayerAction::toggleControls:
      return t(PlayerPanelText::ShowHideControls);
    // An action without a case falls back to playerActionName(), the name also used in the row's
    // object name. Because of this default the compiler does not warn about a missing case, so an
    // action added to the help groups needs its label added above.
    default:
      return playerActionName(action);
  }
}

}  // namespace

// Copies the current figures into rows; nothing here updates them afterwards, so fresh figures
// need a new call. The unnamed parameter is the width, which this layout does not use but the
// shared builder signature requires.
QWidget* playerInfoContent(PlayerPage& page, int) {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("info-content"));
  auto* box = new QVBoxLayout(panel);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  auto t = [panel](PlayerPanelText id) { return panelText(panel, id); };
  const MediaInfoState& info = page.controller().info().state();
  const auto snapshot = page.snapshot();
  box->addWidget(panelHeading(t(PlayerPanelText::MediaInfo), QStringLiteral("info-heading")));
  // The three tests run left to right, each guarding the next dereference. A missing or empty
  // title in the media falls back to the page's own title.
  const QString title = info.mediaInfo && info.mediaInfo->title && !info.mediaInfo->title->isEmpty()
                            ? *info.mediaInfo->title
                            : page.title();
  box->addWidget(infoRow(QStringLiteral("info-title"), t(PlayerPanelText::Title), title));
  // The resolution row is left out when no video size is known, whereas the statistics card keeps
  // its line and shows "--".
  if (snapshot->videoSize) {
    box->addWidget(infoRow(QStringLiteral("info-resolution"), t(PlayerPanelText::Resolution),
                           videoSizeText(*snapshot->videoSize, true)));
  }
  // A duration of zero or less is treated as unknown and shown as "--:--" instead of being
  // formatted.
  box->addWidget(infoRow(
      QStringLiteral("info-duration"), t(PlayerPanelText::Duration),
      snapshot->duration.count() <= 0 ? QStringLiteral("--:--") : formatTime(snapshot->duration)));
  if (info.mediaInfo) {
    // Counts tracks of every type together, so keys follow the position in the list: the first
    // stream is "info-stream-0" whether it is video or audio.
    int index = 0;
    for (const auto& track : info.mediaInfo->tracks) {
      box->addWidget(infoRow(QStringLiteral("info-stream-%1").arg(index++),
                             trackTypeLabel(panel, track.type), trackInfoValue(track)));
    }
  }
  box->addWidget(panelHeading(t(PlayerPanelText::Statistics), QStringLiteral("stats-heading")));
  box->addWidget(infoRow(QStringLiteral("info-read-speed"), t(PlayerPanelText::ReadSpeed),
                         readSpeedText(snapshot->readSpeed)));
  // Passing true allows Mb/s in this tab. The statistics card passes false and stays in kb/s, so
  // the same rate can read differently in the two places.
  box->addWidget(infoRow(QStringLiteral("info-input-bitrate"), t(PlayerPanelText::InputBitrate),
                         infoBitrateText(infoStat(info.stats, true), true)));
  box->addWidget(infoRow(QStringLiteral("info-demux-bitrate"), t(PlayerPanelText::DemuxBitrate),
                         infoBitrateText(infoStat(info.stats, false), true)));
  box->addWidget(infoRow(QStringLiteral("info-frames"), t(PlayerPanelText::FramesShownLost),
                         infoPairText(info.stats, true)));
  box->addWidget(infoRow(QStringLiteral("info-audio"), t(PlayerPanelText::AudioPlayedLost),
                         infoPairText(info.stats, false)));
  // Offered under the same backend condition as the statistics entry in the context menu, and it
  // toggles the same page state.
  if (page.backend().supportsMediaInfo()) {
    PlayerMenuRowSpec overlay;
    overlay.label = t(PlayerPanelText::StatisticsOverlay);
    overlay.icon = static_cast<PlayerGlyph>(58018);
    overlay.selected = page.statsOverlay();
    // The tap comes later than this build, so the row holds a guarded pointer and does nothing if
    // the page has gone.
    QPointer<PlayerPage> self(&page);
    overlay.onTap = [self] {
      if (self) self->toggleStatsOverlay();
    };
    box->addWidget(panelRow(QStringLiteral("info-stats-overlay"), overlay));
  }
  return panel;
}

// Returns null while the overlay is switched off, so the caller must test the result. Like the
// Info tab, the card holds the figures of the moment it was built.
QWidget* buildPlayerStatsCard(PlayerPage& page) {
  if (!page.statsOverlay()) return nullptr;
  const MediaInfoState& info = page.controller().info().state();
  const auto snapshot = page.snapshot();
  auto* body = new QWidget;
  auto* box = new QVBoxLayout(body);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(2);
  auto t = [body](PlayerPanelText id) { return panelText(body, id); };
  auto* header = new QHBoxLayout;
  auto* heading = new QLabel(t(PlayerPanelText::Statistics));
  heading->setFont(PlayerStyle::font(heading, 13, QFont::DemiBold));
  // This palette is kept and used again for the figure lines below, so the heading and the lines
  // share one text colour.
  QPalette plain = heading->palette();
  plain.setColor(QPalette::WindowText, PlayerStyle::text());
  heading->setPalette(plain);
  // The stretch gives the heading the spare width and pushes the close button to the trailing
  // edge.
  header->addWidget(heading, 1);
  PlayerIconButtonSpec close;
  close.label = t(PlayerPanelText::Close);
  close.icon = static_cast<PlayerGlyph>(57778);
  close.size = 24;
  close.iconSize = 14;
  QPointer<PlayerPage> self(&page);
  // The button changes the page's overlay state rather than closing the card itself; this function
  // returns null once that state is off.
  close.onPressed = [self] {
    if (self) self->toggleStatsOverlay();
  };
  auto* closeButton = new PlayerIconButton(close);
  closeButton->setObjectName(QStringLiteral("stats-overlay-close"));
  header->addWidget(closeButton);
  box->addLayout(header);
  const QString lines[][2] = {
      {t(PlayerPanelText::Resolution),
       snapshot->videoSize ? videoSizeText(*snapshot->videoSize, false) : QStringLiteral("--")},
      {t(PlayerPanelText::ReadSpeed), readSpeedText(snapshot->readSpeed)},
      {t(PlayerPanelText::InputBitrate), infoBitrateText(infoStat(info.stats, true), false)},
      {t(PlayerPanelText::DemuxBitrate), infoBitrateText(infoStat(info.stats, false), false)},
      {t(PlayerPanelText::FramesShownLost), infoPairText(info.stats, true)},
      {t(PlayerPanelText::AudioPlayedLost), infoPairText(info.stats, false)},
  };
  // Matched to `lines` by position: the third line becomes "stats-input-bitrate". A line added,
  // removed or moved above needs the same change here, as an extra line would read past the end of
  // this array.
  const char* keys[] = {"resolution",    "read-speed", "input-bitrate",
                        "demux-bitrate", "frames",     "audio"};
  int index = 0;
  for (const auto& line : lines) {
    auto* label = new QLabel(line[0] + QStringLiteral("  ") + line[1]);
    label->setObjectName(QStringLiteral("stats-") + QLatin1String(keys[index++]));
    label->setAccessibleName(label->text());
    label->setFont(PlayerStyle::font(label, 11.5, QFont::Normal, true));
    label->setPalette(plain);
    box->addWidget(label);
  }
  auto* card = new PlayerGlass(body, QMargins(12, 8, 12, 10), 12);
  card->setObjectName(QStringLiteral("stats-overlay"));
  card->setAccessibleName(t(PlayerPanelText::Statistics));
  return card;
}

// Lays out the shortcut list from fixed groups; the page is not used. Only the width matters,
// because it decides how many columns fit side by side.
QWidget* playerHelpContent(PlayerPage&, int width) {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("help-content"));
  auto* outer = new QVBoxLayout(panel);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(panelHeading(panelText(panel, PlayerPanelText::KeyboardShortcuts),
                                QStringLiteral("help-heading")));
  using A = PlayerAction;
  // No action appears in two groups, which keeps the row keys below distinct. The order of the
  // groups must match `keys`, which names them by position.
  const std::vector<HelpGroup> groups = {
      {PlayerPanelText::PlaybackGroup,
       {A::togglePlay, A::stop, A::jumpBackShort, A::jumpForwardShort, A::jumpForwardExtraShort,
        A::jumpForwardMedium, A::jumpForwardLong, A::faster, A::slower, A::normalSpeed,
        A::jumpToTime, A::showPosition, A::cycleRepeat}},
      {PlayerPanelText::Audio,
       {A::volumeUp, A::volumeDown, A::mute, A::nextAudioTrack, A::audioDelayUp,
        A::audioDelayDown}},
      {PlayerPanelText::Subtitles,
       {A::nextSubtitle, A::toggleSubtitles, A::subtitleDelayUp, A::subtitleDelayDown}},
      {PlayerPanelText::Video,
       {A::toggleFullscreen, A::cycleAspectRatio, A::cycleFitMode, A::cycleZoom, A::snapshot,
        A::toggleControls}},
  };
  // Columns of 270 flow side by side and wrap.
  const int perLine = std::max(1, width / 270);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(8);
  int index = 0;
  const char* keys[] = {"playback", "audio", "subtitles", "video"};
  for (const HelpGroup& group : groups) {
    // Set by panelColumn() through its last argument to the layout that takes the heading and
    // rows, so it must not be used before that call.
    QVBoxLayout* box = nullptr;
    QWidget* column = panelColumn(QStringLiteral("help-group-") + QLatin1String(keys[index]), &box);
    // Must stay equal to the divisor in `perLine`, or the number of columns no longer fits their
    // real width.
    column->setFixedWidth(270);
    box->addWidget(panelHeading(panelText(panel, group.heading),
                                QStringLiteral("help-heading-") + QLatin1String(keys[index])));
    for (PlayerAction action : group.actions) {
      PlayerMenuRowSpec spec;
      spec.label = helpActionLabel(panel, action);
      // Both the label and the shortcut are looked up from the action, and the context menu uses
      // the same playerShortcutLabel(), so the two places show the same key.
      spec.value = playerShortcutLabel(action);
      spec.minHeight = 28;
      auto* row = panelRow(QStringLiteral("help-") + playerActionName(action), spec);
      row->setFocusPolicy(Qt::NoFocus);
      box->addWidget(row);
    }
    box->addStretch(1);
    // Fills the grid row by row: with two per line, index 3 lands in row 1, column 1. Top
    // alignment keeps a short group level with the top of a taller neighbour.
    grid->addWidget(column, index / perLine, index % perLine, Qt::AlignTop);
    ++index;
  }
  outer->addLayout(grid);
  return panel;
}

// Ties panels and settings tabs to the functions that build their content. The settings panel gets
// no content function here; its tabs are registered instead. Builders take the page and a width
// and return a widget, so a new one must keep that signature even if it ignores an argument.
void installPlayerPanels(PlayerPanelHost& host) {
  host.set(PlayerPanel::tracks, {playerTracksContent, false, false});
  host.set(PlayerPanel::speed, {playerSpeedContent, false, false});
  host.set(PlayerPanel::sleep, {playerSleepContent, false, false});
  host.set(PlayerPanel::help, {playerHelpContent, false, false});
  host.setTab(SettingsTab::picture, {playerFrameContent, false, false});
  host.setTab(SettingsTab::sync, {playerSyncContent, false, false});
  host.setTab(SettingsTab::info, {playerInfoContent, true, false});
}

}  // namespace cdl::player
