/*
 * Builds a player page's right-click menu in two stages: a plain tree of entries read from the
 * page's state, then a QMenu made from that tree. A secondary click enters through
 * openPlayerContextMenu(), which reloads the tracks if the page is enabled and calls open(); that
 * gets the tree from items(), where the registered extensions may change it, and shows the result.
 * Labels, ticks and availability are fixed at the build, so a later state change shows only in the
 * next menu. The page's own actions run later through a QPointer and do nothing once the page is
 * gone.
 */
#include "features/player/page/player_context_menu.h"

#include <QMenu>
#include <QPainter>

#include "core/async/detach.h"
#include "features/player/page/player_page.h"
#include "features/player/page/player_panel_parts.h"
#include "features/player/widgets/player_chrome.h"
#include "l10n/player_page_texts.h"

namespace cdl::player {

// Key, label and action stay empty, so enabled() is false for a divider and a search by key or
// label has to allow for blank entries.
PlayerMenuItem PlayerMenuItem::makeDivider() {
  PlayerMenuItem item;
  item.divider = true;
  return item;
}

// Dividers are skipped because their label is empty and would otherwise match a search for an
// empty string. With duplicate labels the first wins. The result points into `items`, so it lasts
// only while that list is neither changed nor destroyed.
const PlayerMenuItem* PlayerMenuItem::find(const QString& wanted) const {
  for (const PlayerMenuItem& item : items) {
    if (!item.divider && item.label == wanted) return &item;
  }
  return nullptr;
}

// Depth-first: an entry is tested before its submenu, and its submenu before the next sibling, so
// the first match in reading order wins. The result points into the caller's list, which must
// outlive it. An empty key would match the first divider, whose key is empty too.
const PlayerMenuItem* findPlayerMenuItem(const QList<PlayerMenuItem>& items, const QString& key) {
  for (const PlayerMenuItem& item : items) {
    if (item.key == key) return &item;
    if (const PlayerMenuItem* inner = findPlayerMenuItem(item.items, key)) return inner;
  }
  return nullptr;
}

// Extensions run in the order they were added, and items() calls them without a check, so an empty
// std::function here would throw at the next build.
void PlayerContextMenu::addExtension(PlayerMenuExtension extension) {
  extensions_.push_back(std::move(extension));
}

namespace {

using playback::PlaybackStatus;

// The builder of one entry.
PlayerMenuItem menuItem(const QString& key, const QString& label, std::function<void()> action = {},
                        bool checked = false, std::optional<char32_t> icon = std::nullopt,
                        QList<PlayerMenuItem> items = {}, const QString& shortcut = {}) {
  PlayerMenuItem item;
  // The prefix is added here, so callers pass the bare name: "play" becomes "menu-play". That full
  // key is what findPlayerMenuItem() compares and what becomes the action's object name.
  item.key = QStringLiteral("menu-") + key;
  item.label = label;
  item.action = std::move(action);
  item.checked = checked;
  item.icon = icon;
  item.items = std::move(items);
  item.shortcut = shortcut;
  return item;
}

// Makes the page's own entries, before any extension runs. Two kinds of unavailability are used: a
// command that cannot run now stays in the list without an action and is drawn disabled, while one
// the backend or page does not support is left out altogether.
QList<PlayerMenuItem> contextMenuEntries(PlayerPage& page) {
  auto t = [&page](PlayerPanelText id) { return panelText(&page, id); };
  auto pt = [&page](PlayerPageText id) { return playerPageText(&page, id); };
  // The actions are called after this function has returned, so they capture this guarded pointer
  // by value. The references below are for reading during the build and must not be captured by an
  // action.
  QPointer<PlayerPage> self(&page);
  const bool enabled = page.enabled();
  const bool seekable = page.seekable();
  auto& backend = page.backend();
  const auto& tools = page.controller().tools().state();
  const auto& audio = page.controller().audio().state();
  const auto& subtitles = page.controller().subtitles().state();
  const VideoFrameSettings frame = page.frame();
  // An action that runs while `when` holds at this build; none makes the entry disabled.
  auto when = [](bool condition, std::function<void()> action) {
    return condition ? std::move(action) : std::function<void()>();
  };
  // Takes an action and returns the callback for it. The page is checked at the click, not at the
  // build, and the result of PlayerPage::perform() goes to detach() because a menu callback has
  // nothing to await it with.
  auto perform = [self](PlayerAction action) {
    return [self, action] {
      if (self) detach(self->perform(action), QStringLiteral("Menu action"));
    };
  };
  auto shortcut = [](PlayerAction action) { return playerShortcutLabel(action); };

  QList<PlayerMenuItem> top;
  // Label and glyph follow this one flag, so they cannot disagree. Any status other than playing
  // offers Play.
  const bool playing = page.snapshot()->status == PlaybackStatus::playing;
  top << menuItem(
      QStringLiteral("play"), playing ? t(PlayerPanelText::Pause) : t(PlayerPanelText::Play),
      when(enabled, perform(PlayerAction::togglePlay)), false,
      playing ? char32_t(57646) : char32_t(57660), {}, shortcut(PlayerAction::togglePlay));
  top << menuItem(QStringLiteral("stop"), t(PlayerPanelText::Stop),
                  when(enabled, perform(PlayerAction::stop)), false, char32_t(57703), {},
                  shortcut(PlayerAction::stop));
  top << PlayerMenuItem::makeDivider();

  // Playback controls.
  QList<PlayerMenuItem> playback;
  playback << menuItem(QStringLiteral("faster"), t(PlayerPanelText::Faster),
                       when(enabled, perform(PlayerAction::faster)), false, std::nullopt, {},
                       shortcut(PlayerAction::faster));
  playback << menuItem(QStringLiteral("slower"), t(PlayerPanelText::Slower),
                       when(enabled, perform(PlayerAction::slower)), false, std::nullopt, {},
                       shortcut(PlayerAction::slower));
  playback << menuItem(QStringLiteral("normal-speed"), t(PlayerPanelText::NormalSpeed),
                       when(enabled, perform(PlayerAction::normalSpeed)), tools.speed == 1.0,
                       std::nullopt, {}, shortcut(PlayerAction::normalSpeed));
  // Jumps depend on `seekable` rather than `enabled`: media that can be controlled but not sought
  // keeps its speed entries while these are disabled.
  playback << menuItem(QStringLiteral("jump-to-time"), t(PlayerPanelText::JumpToTime),
                       when(seekable, perform(PlayerAction::jumpToTime)), false, std::nullopt, {},
                       shortcut(PlayerAction::jumpToTime));
  playback << menuItem(QStringLiteral("forward-minute"), t(PlayerPanelText::Forward1Minute),
                       when(seekable, perform(PlayerAction::jumpForwardMedium)), false,
                       std::nullopt, {}, shortcut(PlayerAction::jumpForwardMedium));
  playback << menuItem(QStringLiteral("back-minute"), t(PlayerPanelText::Back1Minute),
                       when(seekable, perform(PlayerAction::jumpBackMedium)), false, std::nullopt,
                       {}, shortcut(PlayerAction::jumpBackMedium));
  // One entry walks through the A-B loop: off offers to set A, A set offers to set B, and any
  // other phase offers to clear. The label names the step the click is meant to take through
  // advanceAb().
  const AbPhase phase = tools.ab.phase();
  const QString abLabel = phase == AbPhase::off    ? pt(PlayerPageText::SetPointA)
                          : phase == AbPhase::aSet ? pt(PlayerPageText::SetPointB)
                                                   : pt(PlayerPageText::ClearAb);
  playback << menuItem(QStringLiteral("ab"), abLabel, when(seekable, [self] {
                         if (self) self->advanceAb();
                       }));
  playback << menuItem(QStringLiteral("sleep"), t(PlayerPanelText::SleepTimer),
                       when(enabled,
                            [self] {
                              if (self) self->openPanel(PlayerPanel::sleep);
                            }),
                       false, char32_t(57630));
  // Unlike the A-B entry, this label names the repeat mode in force now, not the one a click leads
  // to.
  playback << menuItem(
      QStringLiteral("repeat"),
      tools.repeatOne ? t(PlayerPanelText::RepeatThisItem) : t(PlayerPanelText::NoRepeat),
      when(enabled, perform(PlayerAction::cycleRepeat)), false, char32_t(57853), {},
      shortcut(PlayerAction::cycleRepeat));
  // A submenu entry has no action of its own. Having sub-entries makes it enabled, so it can be
  // opened even when the commands inside are disabled.
  top << menuItem(QStringLiteral("playback"), t(PlayerPanelText::PlaybackControls), {}, false,
                  char32_t(57791), playback);

  // Audio.
  QList<PlayerMenuItem> sound;
  // Empty when no track is current. Comparing an empty optional with an id gives false, so no
  // track is then ticked.
  const std::optional<int> current = audio.current();
  for (const auto& track : audio.tracks) {
    // The id is copied out so that the callback does not refer to the loop's track, which belongs
    // to the audio state and may have changed by the time of the click.
    const int id = track.id;
    sound << menuItem(QStringLiteral("audio-%1").arg(id), page.audioName(track),
                      when(enabled,
                           [self, id] {
                             if (self) detach(self->selectAudio(id), QStringLiteral("Audio track"));
                           }),
                      current == id);
  }
  // An entry without an action is drawn disabled, so this works as a notice in place of the
  // missing tracks.
  if (audio.tracks.isEmpty()) {
    sound << menuItem(QStringLiteral("no-audio-tracks"), t(PlayerPanelText::NoAudioTracks));
  }
  sound << menuItem(QStringLiteral("next-audio"), t(PlayerPanelText::NextAudioTrack),
                    when(enabled, perform(PlayerAction::nextAudioTrack)), false, std::nullopt, {},
                    shortcut(PlayerAction::nextAudioTrack));
  sound << menuItem(QStringLiteral("mute"), t(PlayerPanelText::Mute),
                    when(enabled, perform(PlayerAction::mute)), false, std::nullopt, {},
                    shortcut(PlayerAction::mute));
  if (backend.supportsDelays()) {
    sound << menuItem(
        QStringLiteral("audio-delay"),
        t(PlayerPanelText::AudioDelay) + QStringLiteral("  ") + formatDelay(audio.delay),
        when(enabled, [self] {
          if (self) self->openSync();
        }));
  }
  top << menuItem(QStringLiteral("audio"), t(PlayerPanelText::Audio), {}, false, char32_t(58714),
                  sound);

  // Video.
  QList<PlayerMenuItem> video;
  // Not wrapped in when(): full screen can be switched with no media loaded. The callback asks for
  // the opposite of the mode seen at the build, so the click does what the label says.
  if (page.fullscreenSupported()) {
    const bool full = page.fullscreen();
    video << menuItem(
        QStringLiteral("fullscreen"),
        full ? t(PlayerPanelText::ExitFullScreen) : t(PlayerPanelText::FullScreen),
        [self, full] {
          if (self) detach(self->setFullscreen(!full), QStringLiteral("Full screen"));
        },
        false, std::nullopt, {}, shortcut(PlayerAction::toggleFullscreen));
  }
  // The callback carries a complete VideoFrameSettings derived from `frame`. Choosing a zoom
  // therefore also writes back the fit mode and aspect as they were when the menu was built.
  auto setFrame = [self](VideoFrameSettings next) {
    return [self, next] {
      if (self) self->setFrame(next);
    };
  };
  QList<PlayerMenuItem> sizes;
  for (VideoFitMode mode : {VideoFitMode::fit, VideoFitMode::fill, VideoFitMode::original}) {
    sizes << menuItem(QStringLiteral("fit-%1").arg(int(mode)), fitLabel(mode, &page),
                      when(enabled, setFrame(frame.copyWith(mode))), frame.mode == mode);
  }
  video << menuItem(QStringLiteral("picture-size"), t(PlayerPanelText::PictureSize), {}, false,
                    std::nullopt, sizes);
  QList<PlayerMenuItem> aspects;
  // The aspect is stored as an index, not a ratio. Index 0 takes the "Default" text here and 1 to
  // 8 are named by aspectLabel(), so the bound must stay in step with the indices that function
  // knows.
  for (int i = 0; i < 9; ++i) {
    aspects << menuItem(QStringLiteral("aspect-%1").arg(i),
                        i == 0 ? t(PlayerPanelText::Default) : aspectLabel(i, &page),
                        when(enabled, setFrame(frame.copyWith(std::nullopt, i))),
                        frame.aspectIndex == i);
  }
  video << menuItem(QStringLiteral("aspect"), t(PlayerPanelText::AspectRatio), {}, false,
                    std::nullopt, aspects);
  QList<PlayerMenuItem> zooms;
  int zoomIndex = 0;
  // These values are exact in binary floating point, so == is enough to find the current one; a
  // zoom outside the list leaves the submenu without a tick. Keys use the position: 1.0 is
  // "menu-zoom-2".
  for (double zoom : {0.25, 0.5, 1.0, 2.0}) {
    zooms << menuItem(QStringLiteral("zoom-%1").arg(zoomIndex++), zoomLabel(zoom, &page),
                      when(enabled, setFrame(frame.copyWith(std::nullopt, std::nullopt, zoom))),
                      frame.zoom == zoom);
  }
  video << menuItem(QStringLiteral("zoom"), t(PlayerPanelText::Zoom), {}, false, std::nullopt,
                    zooms);
  QList<PlayerMenuItem> rotations;
  // Rotation is counted in quarter turns, and only the label is in degrees: 3 turns reads "270°".
  for (int turns = 0; turns < 4; ++turns) {
    rotations << menuItem(QStringLiteral("rotation-%1").arg(turns),
                          turns == 0 ? t(PlayerPanelText::OriginalRotation)
                                     : QString::number(turns * 90) + QStringLiteral("°"),
                          when(enabled,
                               [self, turns] {
                                 if (self) self->setRotation(turns);
                               }),
                          page.rotation() == turns);
  }
  video << menuItem(QStringLiteral("rotation"), t(PlayerPanelText::VideoRotation), {}, false,
                    std::nullopt, rotations);
  // This command also appears at the top level. The key here is "menu-video-snapshot" and there
  // "menu-snapshot", so a search by key can tell them apart.
  if (backend.supportsSnapshot()) {
    video << menuItem(QStringLiteral("video-snapshot"), t(PlayerPanelText::Snapshot),
                      when(enabled, perform(PlayerAction::snapshot)), false, char32_t(57444), {},
                      shortcut(PlayerAction::snapshot));
  }
  top << menuItem(QStringLiteral("video"), t(PlayerPanelText::Video), {}, false, char32_t(58011),
                  video);

  // Subtitles.
  QList<PlayerMenuItem> subs;
  subs << menuItem(QStringLiteral("subtitles-off"), t(PlayerPanelText::SubtitlesOff),
                   when(enabled,
                        [self] {
                          if (self) detach(self->subtitleOff(), QStringLiteral("Subtitles off"));
                        }),
                   std::holds_alternative<SubtitleOff>(subtitles.selection));
  // May be null, hence the test before the key is compared. Options are matched by key, not by
  // address, because the lists below can be copies.
  const SubtitleOption* chosen = subtitles.selected();
  // The outer lambda captures by reference because it is used only during this build. The action
  // inside copies `option`, since it runs after these lists are gone.
  auto optionItem = [&](const SubtitleOption& option) {
    return menuItem(QStringLiteral("subtitle-") + option.key, page.subtitleName(option),
                    when(enabled,
                         [self, option] {
                           if (self)
                             detach(self->chooseSubtitle(option), QStringLiteral("Subtitle"));
                         }),
                    chosen && chosen->key == option.key);
  };
  for (const SubtitleOption& option : subtitles.embedded()) subs << optionItem(option);
  const QList<SubtitleOption> external = subtitles.external();
  // The divider and heading are added only together with at least one option, so no empty group
  // appears. The heading has no action and is therefore drawn disabled.
  if (!external.isEmpty()) {
    subs << PlayerMenuItem::makeDivider();
    subs << menuItem(QStringLiteral("external-heading"), t(PlayerPanelText::ExternalSubtitles));
    for (const SubtitleOption& option : external) subs << optionItem(option);
  }
  const QList<SubtitleOption> recognized = subtitles.recognized();
  if (!recognized.isEmpty()) {
    subs << PlayerMenuItem::makeDivider();
    subs << menuItem(QStringLiteral("recognized-heading"), t(PlayerPanelText::RecognisedSubtitles));
    for (const SubtitleOption& option : recognized) subs << optionItem(option);
  }
  if (backend.supportsExternalSubtitles()) {
    subs << menuItem(QStringLiteral("load-subtitle"), t(PlayerPanelText::LoadSubtitleFile),
                     when(enabled,
                          [self] {
                            if (self)
                              detach(self->addSubtitleFile(), QStringLiteral("Subtitle file"));
                          }),
                     false, char32_t(57545));
  }
  if (backend.supportsDelays()) {
    subs << menuItem(
        QStringLiteral("subtitle-delay"),
        t(PlayerPanelText::SubtitleDelay) + QStringLiteral("  ") + formatDelay(subtitles.delay),
        when(enabled, [self] {
          if (self) self->openSync();
        }));
  }
  if (backend.supportsSubtitleScale()) {
    QList<PlayerMenuItem> scales;
    int scaleIndex = 0;
    // The scale can be changed without media, so there is no when(). As with zoom, the values are
    // exact in binary and can be compared with ==.
    for (double scale : {0.75, 1.0, 1.25, 1.5, 2.0}) {
      scales << menuItem(
          QStringLiteral("subtitle-size-%1").arg(scaleIndex++), formatSubtitleScale(scale),
          [self, scale] {
            if (self) self->setSubtitleScale(scale);
          },
          page.subtitleScale() == scale);
    }
    subs << menuItem(QStringLiteral("subtitle-size"), t(PlayerPanelText::SubtitleSize), {}, false,
                     std::nullopt, scales);
  }
  top << menuItem(QStringLiteral("subtitles"), t(PlayerPanelText::Subtitles), {}, false,
                  char32_t(58276), subs);

  // View.
  QList<PlayerMenuItem> view;
  // Read once so that the tick and the callback agree: a ticked entry switches the tools off, an
  // unticked one switches them on.
  const bool advanced = page.advancedTools();
  view << menuItem(
      QStringLiteral("advanced-tools"), t(PlayerPanelText::AdvancedToolsRow),
      [self, advanced] {
        if (self) self->setAdvancedTools(!advanced);
      },
      advanced);
  if (backend.supportsMediaInfo()) {
    view << menuItem(
        QStringLiteral("stats-overlay"), t(PlayerPanelText::StatisticsOverlay),
        [self] {
          if (self) self->toggleStatsOverlay();
        },
        page.statsOverlay());
  }
  // Opens the settings panel without choosing a tab, unlike the top-level settings entry, which
  // selects the picture tab and can also close the panel.
  view << menuItem(QStringLiteral("view-settings"), t(PlayerPanelText::SettingsAndEffects),
                   when(enabled, [self] {
                     if (self) self->openPanel(PlayerPanel::settings);
                   }));
  view << menuItem(
      QStringLiteral("shortcuts"), t(PlayerPanelText::KeyboardShortcuts),
      [self] {
        if (self) self->openPanel(PlayerPanel::help);
      },
      false, char32_t(57988), {}, shortcut(PlayerAction::shortcutHelp));
  top << menuItem(QStringLiteral("view"), t(PlayerPanelText::View), {}, false, char32_t(58010),
                  view);
  top << PlayerMenuItem::makeDivider();

  if (backend.supportsSnapshot()) {
    top << menuItem(QStringLiteral("snapshot"), t(PlayerPanelText::Snapshot),
                    when(enabled, perform(PlayerAction::snapshot)), false, char32_t(57444), {},
                    shortcut(PlayerAction::snapshot));
  }
  // Set the tab, then toggle the panel: an open settings panel closes.
  auto settingsOn = [self](SettingsTab tab) {
    return [self, tab] {
      if (!self) return;
      // Whichever tab is showing, an open settings panel is closed, not switched: choosing Media
      // info while the picture tab is visible closes the panel, and a second click opens it on
      // Media info.
      if (self->panel() == PlayerPanel::settings) {
        self->closePanel();
        self->setSettingsTab(tab);
      } else {
        self->setSettingsTab(tab);
        self->openPanel(PlayerPanel::settings);
      }
    };
  };
  if (backend.supportsMediaInfo()) {
    top << menuItem(QStringLiteral("media-info"), t(PlayerPanelText::MediaInfo),
                    when(enabled, settingsOn(SettingsTab::info)), false, char32_t(57593));
  }
  top << menuItem(QStringLiteral("settings"), t(PlayerPanelText::SettingsAndEffects),
                  when(enabled, settingsOn(SettingsTab::picture)), false, char32_t(57684));
  top << menuItem(
      QStringLiteral("open-file"), t(PlayerPanelText::OpenFile),
      [self] {
        if (self) detach(self->openFile(), QStringLiteral("Open file"));
      },
      false, char32_t(58145), {}, shortcut(PlayerAction::openFile));
  return top;
}

// Draws at double density: the 32-pixel pixmap with ratio 2 measures 16 by 16 in painter units,
// which is why the font size and rectangle use 16. The fill must come before painting, because a
// new QPixmap has undefined contents.
QIcon menuGlyphIcon(char32_t glyph, QColor color) {
  QPixmap pixmap(32, 32);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setFont(PlayerStyle::iconFont(16));
  painter.setPen(color);
  painter.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, QString::fromUcs4(&glyph, 1));
  return QIcon(pixmap);
}

// A label as an action's text: "&" would mark a mnemonic ("Settings & effects").
QString menuActionText(QString label) {
  return label.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Fills a menu with the entries; submenus recurse.
void fillPlayerMenu(QMenu* menu, const QList<PlayerMenuItem>& items) {
  const QColor iconColor = menu->palette().color(QPalette::Text);
  for (const PlayerMenuItem& item : items) {
    if (item.divider) {
      menu->addSeparator();
      continue;
    }
    QAction* action = nullptr;
    // An entry with sub-entries becomes a submenu and its own action, if it has one, is not
    // connected. An entry whose list is empty takes the other branch and is disabled unless it has
    // an action.
    if (!item.items.isEmpty()) {
      QMenu* sub = menu->addMenu(menuActionText(item.label));
      sub->setObjectName(item.key + QStringLiteral("-menu"));
      sub->setMinimumWidth(240);
      fillPlayerMenu(sub, item.items);
      // The submenu's own QAction stands for it in the parent menu, so the shared lines below
      // name, enable and decorate both kinds of entry.
      action = sub->menuAction();
    } else {
      // A tab before the shortcut draws it at the trailing end without binding the key.
      action = menu->addAction(
          item.shortcut.isEmpty() ? item.label : item.label + QLatin1Char('\t') + item.shortcut);
      // The connection keeps a copy of the action, so the menu does not need the entry list after
      // the build. With `menu` as context object, the connection ends when the menu is destroyed.
      if (item.action) QObject::connect(action, &QAction::triggered, menu, item.action);
    }
    action->setObjectName(item.key);
    action->setEnabled(item.enabled());
    // The tick takes the icon's place: an entry that is both checked and has a glyph shows only
    // the tick. setChecked() emits toggled, not triggered, so building the menu does not run the
    // command.
    if (item.checked) {
      action->setCheckable(true);
      action->setChecked(true);
    } else if (item.icon) {
      action->setIcon(menuGlyphIcon(*item.icon, iconColor));
    }
  }
}

}  // namespace

// Rebuilds the entries on each call. An extension sees what earlier extensions added, so the order
// of registration can matter.
QList<PlayerMenuItem> PlayerContextMenu::items(PlayerPage& page) const {
  QList<PlayerMenuItem> entries = contextMenuEntries(page);
  for (const auto& extension : extensions_) extension(page, entries);
  return entries;
}

QMenu* PlayerContextMenu::open(PlayerPage& page, QPoint globalPos) {
  // Only one menu is tracked at a time, so the previous one is closed before its pointer is
  // replaced.
  if (open_) open_->close();
  QMenu* menu = buildPlayerMenu(items(page), &page);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  open_ = menu;
  // WA_DeleteOnClose deletes the menu later, from the event loop. The old menu's signal can thus
  // arrive when open_ already holds the new one, and the comparison keeps it from clearing that
  // pointer.
  QObject::connect(menu, &QObject::destroyed, [this, menu] {
    if (open_ == menu) open_ = nullptr;
  });
  // popup() returns at once, unlike exec(), so the caller gets the menu while it is still showing.
  menu->popup(globalPos);
  return menu;
}

QMenu* PlayerContextMenu::openMenu() const { return open_; }

// The guarded pointer is passed by value and lives in the coroutine's frame, so it can be tested
// again after the wait.
QCoro::Task<void> openPlayerContextMenu(QPointer<PlayerPage> page, QPoint globalPos) {
  if (!page) co_return;
  if (page->enabled()) {
    QCoro::Task<void> loading = page->loadTracks();
    co_await std::move(loading);
    // The page may have been destroyed while the tracks were loading. Without media the load is
    // skipped and the menu opens straight away.
    if (!page) co_return;
  }
  page->contextMenu().open(*page, globalPos);
}

// The menu is only built here, not shown, and it does not delete itself; open() adds both. Until
// then the parent owns it, if there is one.
QMenu* buildPlayerMenu(const QList<PlayerMenuItem>& items, QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setObjectName(QStringLiteral("player-context-menu"));
  menu->setMinimumWidth(240);
  fillPlayerMenu(menu, items);
  return menu;
}

}  // namespace cdl::player
