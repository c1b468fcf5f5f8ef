// The speed and sleep-timer popovers and the Picture and Sync tabs of the settings panel.
#include <QDateTime>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSlider>
#include <cmath>

#include "core/async/detach.h"
#include "features/player/page/player_page.h"
#include "features/player/page/player_panel_parts.h"
#include "features/player/widgets/player_chrome.h"

namespace cdl::player {

using playback::Micros;

namespace {

// Nine speeds offered as one-tap choices. They end at 4.0, like the slider, but the slider starts
// lower, at 0.25.
constexpr double kToolSpeedPresets[] = {0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 3.0, 4.0};
constexpr double kToolSpeedMin = 0.25;
constexpr double kToolSpeedStep = 0.05;
// Follows from the other limits: 0.25 + 75 * 0.05 = 4.0. A change to the minimum, the step or the
// top speed has to change this count too, or the slider's last position no longer lands on the top
// speed.
constexpr int kToolSpeedDivisions = 75;
// Minutes, except for the negative last entry, which playerSleepContent shows as the end-of-item
// row and passes to setSleep as it is.
constexpr int kToolSleepChoices[] = {15, 30, 45, 60, 90, -1};

// Hands the coroutine to detach, so a button handler returns without waiting for the command to
// finish. The text names the command and is read as Latin-1.
void runToolCommand(QCoro::Task<void> task, const char* what) {
  detach(std::move(task), QString::fromLatin1(what));
}

// The panel comes back without a parent, so the caller has to place it in a widget tree or delete
// it. Its layout is handed out through box because each builder goes on to fill it from top to
// bottom.
QWidget* toolPanel(const QString& objectName, QVBoxLayout** box) {
  auto* panel = new QWidget;
  panel->setObjectName(objectName);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  *box = layout;
  return panel;
}

PlayerChoiceWrap* toolChoices(const QString& objectName, const QString& accessibleName,
                              PlayerChoiceWrapSpec spec) {
  auto* wrap = new PlayerChoiceWrap(std::move(spec));
  wrap->setObjectName(objectName);
  wrap->setAccessibleName(accessibleName);
  return wrap;
}

// Zero turns gets a worded label; the rest are shown in degrees, so 3 quarter turns read as 270°.
QString toolRotationLabel(const QWidget* context, int quarterTurns) {
  if (quarterTurns == 0) return panelText(context, PlayerPanelText::OriginalRotation);
  return QString::number(quarterTurns * 90) + QStringLiteral("°");
}

}  // namespace

// Builds the popover from the speed at the time of the call. The slower and faster handlers keep
// that value, so the content has to be built again after a change for the next press to step from
// the new speed.
QWidget* playerSpeedContent(PlayerPage& page, int) {
  QVBoxLayout* box = nullptr;
  QWidget* panel = toolPanel(QStringLiteral("speed-content"), &box);
  const double speed = page.controller().tools().state().speed;
  const bool enabled = page.enabled();
  // The handlers can outlive the page, so they hold a guarded pointer that turns null when the
  // page is destroyed, and each one tests it first.
  QPointer<PlayerPage> self(&page);
  box->addWidget(panelHeading(
      panelText(panel, PlayerPanelText::PlaybackSpeed), QStringLiteral("speed-heading"),
      panelValueLabel(formatSpeed(speed), QStringLiteral("speed-value"), true)));
  PlayerChoiceWrapSpec presets;
  for (double preset : kToolSpeedPresets) presets.values << preset;
  // The comparison is exact and current is set only on a match, so a speed between presets, such
  // as 1.1, leaves no preset marked.
  for (double preset : kToolSpeedPresets) {
    if (preset == speed) presets.current = preset;
  }
  presets.label = [](const QVariant& value) { return formatSpeed(value.toDouble()); };
  presets.onSelected = [self](const QVariant& value) {
    if (self) runToolCommand(self->setSpeed(value.toDouble()), "Speed");
  };
  box->addWidget(toolChoices(QStringLiteral("speed-presets"),
                             panelText(panel, PlayerPanelText::PlaybackSpeed), presets));

  auto* line = new QHBoxLayout;
  PlayerIconButtonSpec slower;
  slower.label = panelText(panel, PlayerPanelText::Slower);
  slower.icon = static_cast<PlayerGlyph>(57628);
  // While the page is not enabled the button gets no handler at all, rather than one that does
  // nothing.
  if (enabled) {
    slower.onPressed = [self, speed] {
      if (self) runToolCommand(self->setSpeed(speed - kToolSpeedStep), "Speed");
    };
  }
  auto* slowerButton = new PlayerIconButton(slower);
  slowerButton->setObjectName(QStringLiteral("speed-slower"));
  line->addWidget(slowerButton);
  auto* slider = new QSlider(Qt::Horizontal);
  // The speed is part of the name, so the slider is called speed-slider-1.5 at 1.5 and has another
  // name after a change.
  slider->setObjectName(QStringLiteral("speed-slider-") + QString::number(speed));
  slider->setAccessibleName(panelText(panel, PlayerPanelText::PlaybackSpeed));
  slider->setRange(0, kToolSpeedDivisions);
  // Turns the speed into a slider position: 1.5 gives (1.5 - 0.25) / 0.05 = 25. The clamp keeps
  // speeds outside 0.25 to 4.0 at the ends, and rounding is needed because the division can land
  // just below a whole number, which a plain cast would cut to the position before.
  slider->setValue(
      int(std::lround((std::clamp(speed, 0.25, 4.0) - kToolSpeedMin) / kToolSpeedStep)));
  // Acts on release, so a drag sends one command and not one for each position passed. Position 35
  // gives 0.25 + 35 * 0.05 = 2.0.
  QObject::connect(slider, &QSlider::sliderReleased, slider, [self, slider] {
    if (self) {
      runToolCommand(self->setSpeed(kToolSpeedMin + slider->value() * kToolSpeedStep), "Speed");
    }
  });
  line->addWidget(slider, 1);
  PlayerIconButtonSpec faster;
  faster.label = panelText(panel, PlayerPanelText::Faster);
  faster.icon = static_cast<PlayerGlyph>(57661);
  if (enabled) {
    faster.onPressed = [self, speed] {
      if (self) runToolCommand(self->setSpeed(speed + kToolSpeedStep), "Speed");
    };
  }
  auto* fasterButton = new PlayerIconButton(faster);
  fasterButton->setObjectName(QStringLiteral("speed-faster"));
  line->addWidget(fasterButton);
  box->addLayout(line);

  PlayerMenuRowSpec normal;
  normal.label = panelText(panel, PlayerPanelText::NormalSpeed);
  normal.value = formatSpeed(1.0);
  // Offered only when it would change something: the row is off at 1.0 and while the page is not
  // enabled.
  normal.enabled = enabled && speed != 1.0;
  normal.onTap = [self] {
    if (self) runToolCommand(self->setSpeed(1.0), "Speed");
  };
  box->addWidget(panelRow(QStringLiteral("speed-normal"), normal));
  return panel;
}

QWidget* playerSleepContent(PlayerPage& page, int) {
  QVBoxLayout* box = nullptr;
  QWidget* panel = toolPanel(QStringLiteral("sleep-content"), &box);
  const PlaybackToolsState& tools = page.controller().tools().state();
  // Stays null when no deadline is set, and the heading then gets no trailing widget.
  QWidget* remaining = nullptr;
  if (tools.sleepAt) {
    // A deadline that has just passed would give a negative time, so the remainder stops at zero.
    // It is worked out once here and does not count down by itself.
    const qint64 ms = std::max<qint64>(0, QDateTime::currentDateTime().msecsTo(*tools.sleepAt));
    remaining = panelValueLabel(formatTime(std::chrono::milliseconds(ms)),
                                QStringLiteral("sleep-remaining"), true);
  }
  box->addWidget(panelHeading(panelText(panel, PlayerPanelText::SleepTimer),
                              QStringLiteral("sleep-heading"), remaining));
  QPointer<PlayerPage> self(&page);
  PlayerMenuRowSpec off;
  off.label = panelText(panel, PlayerPanelText::Off);
  // Off is marked only when neither kind of timer is set, a deadline or the end of the item.
  off.selected = !tools.sleepAt && !tools.sleepAtEnd;
  off.onTap = [self] {
    if (!self) return;
    self->setSleep(std::nullopt);
    self->closePanel();
  };
  box->addWidget(panelRow(QStringLiteral("sleep-off"), off));
  for (int choice : kToolSleepChoices) {
    PlayerMenuRowSpec row;
    row.label = choice < 0 ? panelText(panel, PlayerPanelText::EndOfItem)
                           : QString::number(choice) + panelText(panel, PlayerPanelText::Minutes);
    // A minute row is never marked, even while its timer runs; the remaining time in the heading
    // shows that instead. Only the end-of-item row can be selected here.
    row.selected = choice < 0 && tools.sleepAtEnd;
    // Copied for the handler because row is gone after this pass of the loop, while the message is
    // flashed when the row is tapped.
    const QString label = row.label;
    row.onTap = [self, choice, label] {
      if (!self) return;
      self->setSleep(choice);
      self->closePanel();
      self->flashMessage(char32_t(PlayerGlyph::sleep), label);
    };
    box->addWidget(panelRow(
        choice < 0 ? QStringLiteral("sleep-end") : QStringLiteral("sleep-%1").arg(choice), row));
  }
  return panel;
}

// Works on a copy of the frame settings taken at build time. The fit, aspect and zoom handlers
// each derive a new value from that copy with one field replaced, so the other fields keep what
// they had when the panel was built.
QWidget* playerFrameContent(PlayerPage& page, int) {
  QVBoxLayout* box = nullptr;
  QWidget* panel = toolPanel(QStringLiteral("frame-content"), &box);
  const VideoFrameSettings frame = page.frame();
  QPointer<PlayerPage> self(&page);
  QWidget* reset = nullptr;
  // The reset link exists only while some setting differs from a default-built VideoFrameSettings;
  // otherwise reset stays null and the heading has nothing trailing.
  if (!(frame == VideoFrameSettings{})) {
    auto* link = new QPushButton(panelText(panel, PlayerPanelText::Reset));
    link->setObjectName(QStringLiteral("frame-reset"));
    link->setAccessibleName(link->text());
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(QStringLiteral("QPushButton{color:%1;border:none;padding:0 4px;}")
                            .arg(PlayerStyle::accent(panel).name()));
    QObject::connect(link, &QPushButton::clicked, link, [self] {
      if (self) self->resetFrame();
    });
    reset = link;
  }
  box->addWidget(panelHeading(panelText(panel, PlayerPanelText::PictureSize),
                              QStringLiteral("picture-size-heading"), reset));
  PlayerChoiceWrapSpec fits;
  fits.values = {int(VideoFitMode::fit), int(VideoFitMode::fill), int(VideoFitMode::original)};
  fits.current = int(frame.mode);
  // Capturing the bare panel pointer works because the choice widget that keeps this function
  // becomes a child of panel and goes away with it.
  fits.label = [panel](const QVariant& value) {
    return fitLabel(VideoFitMode(value.toInt()), panel);
  };
  fits.onSelected = [self, frame](const QVariant& value) {
    if (self) self->setFrame(frame.copyWith(VideoFitMode(value.toInt())));
  };
  box->addWidget(toolChoices(QStringLiteral("fit-choices"),
                             panelText(panel, PlayerPanelText::PictureSize), fits));

  box->addWidget(panelHeading(panelText(panel, PlayerPanelText::AspectRatio),
                              QStringLiteral("aspect-heading")));
  PlayerChoiceWrapSpec aspects;
  for (int i = 0; i < 9; ++i) aspects.values << i;
  aspects.current = frame.aspectIndex;
  aspects.label = [panel](const QVariant& value) { return aspectLabel(value.toInt(), panel); };
  aspects.onSelected = [self, frame](const QVariant& value) {
    // The arguments go by position: mode, aspect index, zoom. The ones before the chosen field are
    // passed as nullopt.
    if (self) self->setFrame(frame.copyWith(std::nullopt, value.toInt()));
  };
  box->addWidget(toolChoices(QStringLiteral("aspect-choices"),
                             panelText(panel, PlayerPanelText::AspectRatio), aspects));

  box->addWidget(
      panelHeading(panelText(panel, PlayerPanelText::Zoom), QStringLiteral("zoom-heading")));
  PlayerChoiceWrapSpec zooms;
  zooms.values = {0.25, 0.5, 1.0, 2.0};
  // As with the speed presets, a zoom that is not exactly one of the four leaves none marked.
  for (double zoom : {0.25, 0.5, 1.0, 2.0}) {
    if (zoom == frame.zoom) zooms.current = zoom;
  }
  zooms.label = [panel](const QVariant& value) { return zoomLabel(value.toDouble(), panel); };
  zooms.onSelected = [self, frame](const QVariant& value) {
    if (self) self->setFrame(frame.copyWith(std::nullopt, std::nullopt, value.toDouble()));
  };
  box->addWidget(
      toolChoices(QStringLiteral("zoom-choices"), panelText(panel, PlayerPanelText::Zoom), zooms));

  box->addWidget(panelHeading(displayLabel(panel), QStringLiteral("rotation-heading")));
  PlayerChoiceWrapSpec rotations;
  rotations.values = {0, 1, 2, 3};
  // Rotation is read from the page and set on it directly, as quarter turns from 0 to 3, not
  // through the frame copy used above.
  rotations.current = page.rotation();
  rotations.label = [panel](const QVariant& value) {
    return toolRotationLabel(panel, value.toInt());
  };
  rotations.onSelected = [self](const QVariant& value) {
    if (self) self->setRotation(value.toInt());
  };
  box->addWidget(toolChoices(QStringLiteral("rotation-choices"), displayLabel(panel), rotations));
  return panel;
}

QWidget* playerSyncContent(PlayerPage& page, int) {
  QVBoxLayout* box = nullptr;
  QWidget* panel = toolPanel(QStringLiteral("sync-content"), &box);
  // Without delay support the tab is a single disabled row, and the return keeps the delay
  // controls from being built at all.
  if (!page.backend().supportsDelays()) {
    PlayerMenuRowSpec none;
    none.label = panelText(panel, PlayerPanelText::NotAvailable);
    none.enabled = false;
    box->addWidget(panelRow(QStringLiteral("sync-unavailable"), none));
    return panel;
  }
  QPointer<PlayerPage> self(&page);
  box->addWidget(
      panelHeading(panelText(panel, PlayerPanelText::Sync), QStringLiteral("sync-heading")));
  // Both rows come from playerDelayRow and differ only in the delay they show, the setter they
  // call and the prefix of their object names.
  box->addWidget(playerDelayRow(
      page, panelText(panel, PlayerPanelText::AudioDelay), page.controller().audio().state().delay,
      [self](Micros delay) {
        if (self) runToolCommand(self->setAudioDelay(delay), "Audio delay");
      },
      QStringLiteral("audio-delay")));
  box->addWidget(playerDelayRow(
      page, panelText(panel, PlayerPanelText::SubtitleDelay),
      page.controller().subtitles().state().delay,
      [self](Micros delay) {
        if (self) runToolCommand(self->setSubtitleDelay(delay), "Subtitle delay");
      },
      QStringLiteral("subtitle-delay")));
  auto* note = new QLabel(panelText(panel, PlayerPanelText::DelayNote));
  note->setObjectName(QStringLiteral("sync-note"));
  note->setWordWrap(true);
  note->setFont(PlayerStyle::font(note, 11.5));
  QPalette muted = note->palette();
  muted.setColor(QPalette::WindowText, PlayerStyle::mutedText());
  note->setPalette(muted);
  box->addWidget(note);
  return panel;
}

}  // namespace cdl::player
