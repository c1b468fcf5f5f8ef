// The tracks panel (audio and subtitle columns, delay cards) and the delay row of the Sync tab.
#include <QHBoxLayout>
#include <QPushButton>

#include "core/async/detach.h"
#include "features/player/page/player_page.h"
#include "features/player/page/player_panel_parts.h"

namespace cdl::player {

using playback::Micros;

// The maximum vertical policy keeps a column from growing past its size hint, so spare height is
// not spread between its rows. The new layout is handed out through the second argument for the
// caller to fill.
QWidget* panelColumn(const QString& objectName, QVBoxLayout** layout, QWidget* parent) {
  auto* column = new QWidget(parent);
  column->setObjectName(objectName);
  column->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  auto* box = new QVBoxLayout(column);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(2);
  *layout = box;
  return column;
}

// The trailing widget may be null: playerSleepContent passes null when no deadline is set, and
// playerFrameContent does so when there is nothing to reset.
PlayerSectionLabel* panelHeading(const QString& text, const QString& objectName,
                                 QWidget* trailing) {
  auto* heading = new PlayerSectionLabel(text, trailing);
  heading->setObjectName(objectName);
  return heading;
}

PlayerMenuRow* panelRow(const QString& objectName, PlayerMenuRowSpec spec) {
  auto* row = new PlayerMenuRow(std::move(spec));
  row->setObjectName(objectName);
  return row;
}

// The accent flag is kept as a property as well as turned into a colour, so it can be read back
// from the label. The colour goes through the palette, which a style sheet on a parent can
// override; trackDelayCard therefore repeats it in its own sheet.
QLabel* panelValueLabel(const QString& text, const QString& objectName, bool accent,
                        int pixelSize) {
  auto* label = new QLabel(text);
  label->setObjectName(objectName);
  label->setAccessibleName(text);
  label->setProperty("accent", accent);
  label->setFont(PlayerStyle::font(label, pixelSize, QFont::DemiBold, true));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, accent ? PlayerStyle::accent(label) : PlayerStyle::text());
  label->setPalette(palette);
  return label;
}

namespace {

// Lets a row handler start a coroutine and return at once; the text names the command for detach.
void runTracksCommand(QCoro::Task<void> task, const char* what) {
  detach(std::move(task), QString::fromLatin1(what));
}

// One press of plus or minus. Delays are held in microseconds, and chrono converts this value
// exactly, to 50000, when it is added or subtracted.
constexpr auto kTrackDelayStep = std::chrono::milliseconds(50);

QWidget* trackAudioColumn(PlayerPage& page) {
  QVBoxLayout* box = nullptr;
  QWidget* column = panelColumn(QStringLiteral("tracks-audio-column"), &box);
  box->addWidget(panelHeading(panelText(column, PlayerPanelText::AudioTrack),
                              QStringLiteral("audio-track-heading")));
  const AudioTrackState& audio = page.controller().audio().state();
  // The disabled row stands in for the list; the loop below then has nothing to add, so no early
  // return is needed.
  if (audio.tracks.isEmpty()) {
    PlayerMenuRowSpec spec;
    spec.label = panelText(column, PlayerPanelText::NoAudioTracks);
    spec.enabled = false;
    box->addWidget(panelRow(QStringLiteral("no-audio-tracks"), spec));
  }
  // May hold nothing. Comparing an empty optional with an id gives false, so no row is marked in
  // that case.
  const std::optional<int> current = audio.current();
  QPointer<PlayerPage> self(&page);
  for (const auto& track : audio.tracks) {
    PlayerMenuRowSpec spec;
    spec.label = page.audioName(track);
    spec.detail = track.language.value_or(QString());
    spec.selected = current == track.id;
    // The handler keeps the plain id, because the track reference is only good while this loop
    // runs over the state.
    const int id = track.id;
    spec.onTap = [self, id] {
      if (self) runTracksCommand(self->selectAudio(id), "Audio track");
    };
    box->addWidget(panelRow(QStringLiteral("audio-%1").arg(track.id), spec));
  }
  return column;
}

// Builds one subtitle row for whichever group the option belongs to; trackSubtitleColumn decides
// the order and the headings.
PlayerMenuRow* trackSubtitleRow(PlayerPage& page, const SubtitleOption& option) {
  PlayerMenuRowSpec spec;
  spec.label = page.subtitleName(option);
  spec.detail = page.subtitleDetail(option).value_or(QString());
  spec.selected = page.controller().subtitles().state().isSelected(option);
  QPointer<PlayerPage> self(&page);
  // The option is captured by value, so a tap still has a whole option to pass on even if the list
  // in the state has been replaced since the row was built.
  spec.onTap = [self, option] {
    if (self) runTracksCommand(self->chooseSubtitle(option), "Subtitle");
  };
  // Recognised subtitles are named by their binding id and the others by the option's key. The two
  // prefixes keep the object names apart even where an id and a key have the same text.
  const auto* recognized = std::get_if<RecognizedSubtitleSource>(&option.source);
  const QString key = recognized ? QStringLiteral("recognized-") + recognized->subtitle.bindingId
                                 : QStringLiteral("subtitle-") + option.key;
  return panelRow(key, spec);
}

// Stacks the off row, the subtitle groups, and then the extra rows that depend on the backend and
// the session. The off row is there even when no subtitles exist.
QWidget* trackSubtitleColumn(PlayerPage& page) {
  QVBoxLayout* box = nullptr;
  QWidget* column = panelColumn(QStringLiteral("tracks-subtitle-column"), &box);
  box->addWidget(panelHeading(panelText(column, PlayerPanelText::Subtitles),
                              QStringLiteral("subtitles-heading")));
  const SubtitleState& subtitles = page.controller().subtitles().state();
  QPointer<PlayerPage> self(&page);
  PlayerMenuRowSpec off;
  off.label = panelText(column, PlayerPanelText::SubtitlesOff);
  off.selected = std::holds_alternative<SubtitleOff>(subtitles.selection);
  off.onTap = [self] {
    if (self) runTracksCommand(self->subtitleOff(), "Subtitles off");
  };
  box->addWidget(panelRow(QStringLiteral("subtitles-off"), off));
  if (subtitles.options.isEmpty()) {
    PlayerMenuRowSpec none;
    none.label = panelText(column, PlayerPanelText::NoSubtitles);
    none.enabled = false;
    box->addWidget(panelRow(QStringLiteral("no-subtitles"), none));
  }
  // These three lists have to be locals that live to the end of the loop, because the groups below
  // hold pointers to them.
  const QList<SubtitleOption> embedded = subtitles.embedded();
  const QList<SubtitleOption> external = subtitles.external();
  const QList<SubtitleOption> recognized = subtitles.recognized();
  // Group headings appear only once there is something besides embedded subtitles. Two embedded
  // tracks alone make a plain list; add one external file and both the embedded and the external
  // group get a heading.
  const bool grouped = !external.isEmpty() || !recognized.isEmpty();
  struct Group {
    const QList<SubtitleOption>* options;
    PlayerPanelText heading;
    const char* key;
  };
  const Group groups[] = {
      {&embedded, PlayerPanelText::EmbeddedSubtitles, "embedded-subtitles"},
      {&external, PlayerPanelText::ExternalSubtitles, "external-subtitles"},
      {&recognized, PlayerPanelText::RecognisedSubtitles, "recognized-subtitles"},
  };
  for (const Group& group : groups) {
    // Skipping an empty group here also keeps its heading from standing over nothing.
    if (group.options->isEmpty()) continue;
    if (grouped) {
      box->addWidget(
          panelHeading(panelText(column, group.heading), QString::fromLatin1(group.key)));
    }
    for (const SubtitleOption& option : *group.options)
      box->addWidget(trackSubtitleRow(page, option));
  }
  auto& backend = page.backend();
  if (backend.supportsExternalSubtitles()) {
    PlayerMenuRowSpec load;
    load.label = panelText(column, PlayerPanelText::LoadSubtitleFile);
    load.icon = static_cast<PlayerGlyph>(57545);
    load.onTap = [self] {
      if (self) runTracksCommand(self->addSubtitleFile(), "Subtitle file");
    };
    box->addWidget(panelRow(QStringLiteral("load-subtitle-file"), load));
  }
  auto& history = page.controller().history();
  // The scope row needs a resource id in the session, since one of its two choices limits the
  // scope to this resource.
  if (history.session().resourceId) {
    PlayerMenuRowSpec scope;
    // The label tells the scope now in force, not the one a tap would switch to.
    scope.label = panelText(column, history.onlyResource ? PlayerPanelText::ScopeThisResource
                                                         : PlayerPanelText::ScopeWholeSeries);
    scope.onTap = [self] {
      if (!self) return;
      // The flag is flipped directly on the history object, so the handler has to ask for a
      // refresh itself; without it the row would go on showing the old scope.
      self->controller().history().onlyResource = !self->controller().history().onlyResource;
      self->refreshPanels();
    };
    box->addWidget(panelRow(QStringLiteral("subtitle-scope"), scope));
  }
  // The alignment row hangs on the same backend ability as loading a file, but comes after the
  // scope row.
  if (backend.supportsExternalSubtitles()) {
    PlayerMenuRowSpec align;
    align.label = panelText(column, PlayerPanelText::SubtitleAlignment);
    align.icon = PlayerGlyph::alignment;
    align.onTap = [self] {
      if (self) self->openPanel(PlayerPanel::alignment);
    };
    box->addWidget(panelRow(QStringLiteral("open-subtitle-alignment"), align));
  }
  if (backend.supportsSubtitleScale()) {
    box->addWidget(panelHeading(panelText(column, PlayerPanelText::SubtitleSize),
                                QStringLiteral("subtitle-size-heading")));
    PlayerChoiceWrapSpec sizes;
    sizes.values = {0.75, 1.0, 1.25, 1.5, 2.0};
    // The page's scale is handed over as it is, with no search for a match as in the speed
    // popover.
    sizes.current = page.subtitleScale();
    sizes.label = [](const QVariant& value) { return formatSubtitleScale(value.toDouble()); };
    sizes.onSelected = [self](const QVariant& value) {
      if (self) self->setSubtitleScale(value.toDouble());
    };
    auto* wrap = new PlayerChoiceWrap(sizes);
    wrap->setObjectName(QStringLiteral("subtitle-size"));
    wrap->setAccessibleName(panelText(column, PlayerPanelText::SubtitleSize));
    box->addWidget(wrap);
  }
  return column;
}

// A button that shows one delay and opens the Sync tab.
QWidget* trackDelayCard(PlayerPage& page, PlayerGlyph icon, const QString& label, Micros delay,
                        const QString& key) {
  auto* card = new QPushButton;
  card->setObjectName(key);
  card->setAccessibleName(label);
  // The card can be reached with the Tab key, but a click on it does not move the focus there.
  card->setFocusPolicy(Qt::TabFocus);
  card->setCursor(Qt::PointingHandCursor);
  card->setMinimumHeight(44);
  // The button's style sheet reaches its labels, so their colours are set here too.
  card->setStyleSheet(
      QStringLiteral(
          "QPushButton{background:rgba(255,255,255,14);border:1px solid rgba(255,255,255,24);"
          "border-radius:10px;}QPushButton:hover{background:rgba(255,255,255,26);}"
          "QLabel{background:transparent;border:none;color:%1;}QLabel#%2{color:%3;}"
          "QLabel#%4{color:%5;}")
          .arg(PlayerStyle::text().name(), key + QStringLiteral("-value"),
               (delay.count() != 0 ? PlayerStyle::accent(card) : PlayerStyle::text()).name(),
               key + QStringLiteral("-glyph"), PlayerStyle::mutedText().name()));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(12, 6, 12, 6);
  const char32_t codePoint = char32_t(icon);
  // The glyph is a character of the icon font, so the code point becomes a string of one character
  // and depends on the font set below.
  auto* glyph = new QLabel(QString::fromUcs4(&codePoint, 1));
  glyph->setObjectName(key + QStringLiteral("-glyph"));
  glyph->setFont(PlayerStyle::iconFont(17));
  QPalette muted = glyph->palette();
  muted.setColor(QPalette::WindowText, PlayerStyle::mutedText());
  glyph->setPalette(muted);
  auto* name = new QLabel(label);
  name->setFont(PlayerStyle::font(name, 13));
  QPalette plain = name->palette();
  plain.setColor(QPalette::WindowText, PlayerStyle::text());
  name->setPalette(plain);
  row->addWidget(glyph);
  row->addWidget(name, 1);
  // The name suffix has to match the id selector in the style sheet above: for audio-delay-card
  // the sheet colours audio-delay-card-value. A changed suffix would lose the accent for a delay
  // other than zero.
  row->addWidget(
      panelValueLabel(formatDelay(delay), key + QStringLiteral("-value"), delay.count() != 0));
  // Lets hovers and clicks on the text reach the button underneath. It has to run after the three
  // labels are in the layout, because only then are they children of the card and found by this
  // search.
  for (QLabel* part : card->findChildren<QLabel*>()) {
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QPointer<PlayerPage> self(&page);
  QObject::connect(card, &QPushButton::clicked, card, [self] {
    if (self) self->openSync();
  });
  return card;
}

}  // namespace

// Builds a minus button, the value, a plus button and a reset, all of which call set with a
// complete new delay and not a difference. The delay is the one passed in at build time, so a
// second press goes further only after the row has been built again with the new value.
QWidget* playerDelayRow(PlayerPage& page, const QString& label, Micros delay,
                        std::function<void(Micros)> set, const QString& keyPrefix) {
  auto* line = new QWidget;
  line->setObjectName(keyPrefix + QStringLiteral("-row"));
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(4, 2, 4, 2);
  row->setSpacing(6);
  auto* name = new QLabel(label);
  name->setFont(PlayerStyle::font(name, 13));
  QPalette plain = name->palette();
  plain.setColor(QPalette::WindowText, PlayerStyle::text());
  name->setPalette(plain);
  row->addWidget(name, 1);
  const bool enabled = page.enabled();
  // Taken from the step constant, so the button labels follow if the step changes. With the
  // present step they end in 50 ms.
  const QString step = QStringLiteral("%1 ms").arg(kTrackDelayStep.count());
  PlayerIconButtonSpec minus;
  minus.label = label + QStringLiteral(" \u2212") + step;
  minus.icon = static_cast<PlayerGlyph>(57628);
  minus.size = 32;
  minus.iconSize = 16;
  // From a delay of 0 this asks for -50 ms; there is no lower limit in this row. The handler
  // copies set, since the argument is gone once the function returns.
  if (enabled) minus.onPressed = [set, delay] { set(delay - kTrackDelayStep); };
  auto* minusButton = new PlayerIconButton(minus);
  minusButton->setObjectName(keyPrefix + QStringLiteral("-minus"));
  row->addWidget(minusButton);
  auto* value =
      panelValueLabel(formatDelay(delay), keyPrefix + QStringLiteral("-value"), delay.count() != 0);
  value->setAlignment(Qt::AlignCenter);
  // A fixed width keeps the plus and reset buttons in place when the text changes between a short
  // and a long delay.
  value->setFixedWidth(72);
  row->addWidget(value);
  PlayerIconButtonSpec plus;
  plus.label = label + QStringLiteral(" +") + step;
  plus.icon = static_cast<PlayerGlyph>(57661);
  plus.size = 32;
  plus.iconSize = 16;
  if (enabled) plus.onPressed = [set, delay] { set(delay + kTrackDelayStep); };
  auto* plusButton = new PlayerIconButton(plus);
  plusButton->setObjectName(keyPrefix + QStringLiteral("-plus"));
  row->addWidget(plusButton);
  auto* reset = new QPushButton(panelText(line, PlayerPanelText::Reset));
  reset->setObjectName(keyPrefix + QStringLiteral("-reset"));
  reset->setAccessibleName(reset->text());
  reset->setFlat(true);
  reset->setCursor(Qt::PointingHandCursor);
  reset->setStyleSheet(QStringLiteral("QPushButton{color:%1;border:none;padding:4px 6px;}"
                                      "QPushButton:disabled{color:rgba(181,181,190,110);}")
                           .arg(PlayerStyle::accent(line).name()));
  // Nothing to reset at zero, so the button is off then as well as while the page is not enabled.
  reset->setEnabled(enabled && delay.count() != 0);
  QObject::connect(reset, &QPushButton::clicked, reset, [set] { set(Micros(0)); });
  row->addWidget(reset);
  return line;
}

// Puts the audio and subtitle columns side by side or on top of each other, depending on the width
// given, with the delay cards below them. The choice is made once, so a new width needs new
// content.
QWidget* playerTracksContent(PlayerPage& page, int width) {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("tracks-content"));
  auto* outer = new QVBoxLayout(panel);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(8);
  QWidget* audio = trackAudioColumn(page);
  QWidget* subtitles = trackSubtitleColumn(page);
  // At 420 the columns share the width equally; at 419 they are stacked.
  if (width >= 420) {
    auto* columns = new QHBoxLayout;
    columns->setSpacing(12);
    // Top alignment keeps the shorter column level with the start of the longer one instead of
    // centring it.
    columns->addWidget(audio, 1, Qt::AlignTop);
    columns->addWidget(subtitles, 1, Qt::AlignTop);
    outer->addLayout(columns);
    // Records the chosen arrangement on the panel, so it can be told without measuring the
    // columns.
    panel->setProperty("sideBySide", true);
  } else {
    outer->addWidget(audio);
    outer->addWidget(subtitles);
    panel->setProperty("sideBySide", false);
  }
  auto& backend = page.backend();
  // The cards only show the delays and open the Sync tab. That tab has nothing to set without
  // delay support, so the divider and the cards go together.
  if (backend.supportsDelays()) {
    auto* divider = new QFrame;
    divider->setObjectName(QStringLiteral("tracks-divider"));
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background:rgba(255,255,255,30);"));
    outer->addWidget(divider);
    auto* cards = new QHBoxLayout;
    cards->setSpacing(8);
    cards->addWidget(
        trackDelayCard(page, PlayerGlyph::volume, panelText(panel, PlayerPanelText::AudioDelay),
                       page.controller().audio().state().delay, QStringLiteral("audio-delay-card")),
        1);
    cards->addWidget(trackDelayCard(page, PlayerGlyph::subtitles,
                                    panelText(panel, PlayerPanelText::SubtitleDelay),
                                    page.controller().subtitles().state().delay,
                                    QStringLiteral("subtitle-delay-card")),
                     1);
    outer->addLayout(cards);
  }
  return panel;
}

}  // namespace cdl::player
