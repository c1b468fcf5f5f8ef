/*
 * Sorts plugins into the groups of the plugin page, decides whether a plugin or instance counts as
 * available, and supplies the labels, glyphs and badges that show the result. Availability starts
 * at pluginStateUsable, to which plugin and instance checks add their own condition;
 * PluginStatusBadges turns the outcome into pills. Text follows the process-wide locale or, where
 * a context widget is passed, that widget. PluginScrollKeeper carries state from one list to the
 * next: leave() has to run on the old list before restore() gets the new one.
 */
#include "features/assistant/plugins/plugin_screen_kit.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

#include "data/sources/config/source_kind.h"
#include "l10n/app_localizations.h"
#include "l10n/l10n.h"
#include "l10n/plugin_screen_texts.h"
#include "ui/components/app_toast.h"
#include "ui/tokens/app_semantic_colors.h"

namespace cdl::assistant {

QString pluginGroupName(PluginGroup group) {
  switch (group) {
    case PluginGroup::model:
      return QStringLiteral("model");
    case PluginGroup::whisper:
      return QStringLiteral("whisper");
    case PluginGroup::external:
      return QStringLiteral("external");
    case PluginGroup::builtIn:
      return QStringLiteral("builtIn");
  }
  // Reached only by a value outside the enumerators, which gives a null string.
  return {};
}

// Searches through pluginGroupName itself, so both directions share one spelling; a new group must
// be added to this list too. The match is exact: "builtIn" is found, "builtin" gives nullopt.
std::optional<PluginGroup> pluginGroupFromName(const QString& name) {
  for (PluginGroup g : {PluginGroup::model, PluginGroup::whisper, PluginGroup::external,
                        PluginGroup::builtIn})
    if (pluginGroupName(g) == name) return g;
  return std::nullopt;
}

QString pluginGroupLabel(PluginGroup group) {
  // Indexed by the enumerator's number, so the entries must keep the order of PluginGroup:
  // external is 2 and picks GroupExternal. A group added without an entry here would read past the
  // end.
  const PluginScreenText ids[] = {PluginScreenText::GroupModel, PluginScreenText::GroupWhisper,
                                  PluginScreenText::GroupExternal, PluginScreenText::GroupBuiltIn};
  return pluginScreenText(ids[int(group)], l10n().localeName());
}

PluginGroup pluginGroupOf(const PluginDefinition& definition) {
  if (definition.category == PluginCategory::model) return PluginGroup::model;
  // Tested before the location, so a metadata plugin that runs as a cloudApi is still filed under
  // builtIn, not external. The model category above wins over both.
  if (definition.sourceKind || definition.category == PluginCategory::metadata)
    return PluginGroup::builtIn;
  if (definition.location == ExecutionLocation::selfHosted ||
      definition.location == ExecutionLocation::cloudApi)
    return PluginGroup::external;
  return PluginGroup::builtIn;
}

bool pluginStateUsable(PluginRuntimeState state) {
  return state == PluginRuntimeState::ready || state == PluginRuntimeState::validating ||
         state == PluginRuntimeState::starting;
}

bool pluginAvailable(const PluginSnapshot& snapshot) {
  return snapshot.platformSupported && pluginStateUsable(snapshot.state);
}

bool pluginInstanceAvailable(const PluginInstanceView& instance) {
  return instance.enabled && pluginStateUsable(instance.state);
}

QString unavailableReason(const PluginSnapshot& snapshot) {
  // A reason that is present but empty counts as none and falls through to the general text.
  if (snapshot.reason && !snapshot.reason->isEmpty()) return *snapshot.reason;
  return pluginScreenText(PluginScreenText::TemporarilyUnavailable, l10n().localeName());
}

char32_t pluginIcon(const PluginDefinition& definition) {
  if (definition.sourceKind)
    return source_kind::browsesFiles(*definition.sourceKind) ? 0xE0D7 : 0xE153;
  // Built once, on the first call that gets here. An id that isn't listed takes the default glyph
  // below.
  static const QHash<QString, char32_t> glyphs{
      {QStringLiteral("metadata.nfo"), 0xE0F9}, {QStringLiteral("metadata.tmdb"), 0xE29B},
      {QStringLiteral("media.ffmpeg"), 0xE321}, {QStringLiteral("asr.whisper"), 0xE3A4},
      {QStringLiteral("model.llm"), 0xE412}};
  return glyphs.value(definition.id, 0xE3C7);
}

void showPluginError(const QWidget* context, const QString& message) {
  showAppToast(context, message, FeedbackKind::Error);
}

QString pluginJoinParts(const QStringList& parts) {
  QStringList kept;
  for (const QString& p : parts)
    if (!p.isEmpty()) kept << p;
  return kept.join(QStringLiteral(" · "));
}

QString pluginInstanceCount(const QWidget* context, int count) {
  // Only exactly 1 takes the singular text; 0 takes the plural one.
  return pluginScreenText(context, count == 1 ? PluginScreenText::InstanceOne
                                              : PluginScreenText::InstanceMany)
      .replace(QStringLiteral("{count}"), QString::number(count));
}

QString pluginToolCount(const QWidget* context, int count) {
  return pluginScreenText(context, count == 1 ? PluginScreenText::ToolOne
                                              : PluginScreenText::ToolMany)
      .replace(QStringLiteral("{count}"), QString::number(count));
}

// The connected lambda holds a raw pointer to this keeper, and the scroll area may outlive it.
PluginScrollKeeper::~PluginScrollKeeper() { QObject::disconnect(connection_); }

void PluginScrollKeeper::leave(QWidget* oldList) {
  QObject::disconnect(connection_);
  // The old list was still waiting for its position, so its scroll bar may show 0 or a clipped
  // value. Keeping value_ carries the wanted position through a burst of rebuilds.
  if (pending_) return;
  auto* area = qobject_cast<QAbstractScrollArea*>(oldList);
  value_ = area ? area->verticalScrollBar()->value() : 0;
}

void PluginScrollKeeper::restore(QWidget* freshList) {
  auto* area = qobject_cast<QAbstractScrollArea*>(freshList);
  // A fresh list starts at the top anyway, so a position of 0 needs no connection.
  if (!area || value_ <= 0) return;
  pending_ = true;
  // The fresh list has no range until it is laid out: the position goes in as the range grows.
  QScrollBar* bar = area->verticalScrollBar();
  // With value_ 500, a range of 200 moves the bar to 200 and keeps waiting; a later range of 800
  // moves it to 500 and ends the wait. The area is the connection's context, so Qt drops the
  // connection when the list is destroyed.
  connection_ = QObject::connect(bar, &QScrollBar::rangeChanged, area, [this, bar](int, int maximum) {
    if (maximum <= 0) return;
    bar->setValue(std::min(value_, maximum));
    if (maximum >= value_) {
      pending_ = false;
      // From here on, range changes leave the user's own scrolling alone.
      QObject::disconnect(connection_);
    }
  });
}

StatusBadge::StatusBadge(const QString& label, bool positive, QWidget* parent)
    : QLabel(label, parent), positive_(positive) {
  setContentsMargins(8, 2, 8, 2);
  setAlignment(Qt::AlignCenter);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(label);
  applyTheme(AppTheme::of(this));
}

void StatusBadge::applyTheme(const AppTheme& theme) {
  QFont f = theme.small.font();
  f.setPixelSize(12);
  setFont(f);
  QColor text;
  if (positive_) {
    const AppSemanticColors semantic = AppSemanticColors::fromTheme(theme);
    text = semantic.success;
    surface_ = semantic.successSurface;
  } else {
    text = theme.colors.mutedForeground;
    surface_ = theme.colors.muted;
  }
  // QLabel draws its text in the WindowText colour, while the background is kept in surface_ for
  // paintEvent.
  QPalette p = palette();
  p.setColor(QPalette::WindowText, text);
  setPalette(p);
  update();
}

void StatusBadge::paintEvent(QPaintEvent* event) {
  {
    // The inner scope ends this painter before QLabel::paintEvent opens its own on the same
    // widget; two active painters on one widget are not allowed. The pill goes first so that the
    // text lies on top.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(surface_);
    const qreal r = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), r, r);
  }
  QLabel::paintEvent(event);
}

bool StatusBadge::event(QEvent* event) {
  // The constructor already themed the badge, but perhaps before it had its final parent;
  // polishing comes before the first show and reads the theme again.
  if (event->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QLabel::event(event);
}

namespace {

// Adding the badges to the installed layout makes them children of the row. The row itself has no
// parent, so the caller must place or delete it.
QWidget* pluginBadgeRow(QList<QWidget*> badges) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addStretch(1);
  for (QWidget* b : badges) layout->addWidget(b);
  return row;
}

}  // namespace

PluginStatusBadges::PluginStatusBadges(const PluginSnapshot& snapshot, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addStretch(1);
  const QString locale = l10n().localeName();
  const QString& id = snapshot.definition.id;
  // On an unsupported platform this badge is left out, and pluginAvailable is false too, so
  // "Unavailable" stands alone.
  if (snapshot.platformSupported) {
    const bool configured = snapshot.configured();
    auto* badge = new StatusBadge(
        pluginScreenText(configured ? PluginScreenText::Configured
                                    : PluginScreenText::NotConfigured,
                         locale),
        configured);
    badge->setObjectName(QStringLiteral("plugin-configured-") + id);
    layout->addWidget(badge);
  }
  const bool available = pluginAvailable(snapshot);
  auto* badge = new StatusBadge(
      pluginScreenText(available ? PluginScreenText::Available : PluginScreenText::Unavailable,
                       locale),
      available);
  badge->setObjectName(QStringLiteral("plugin-available-") + id);
  layout->addWidget(badge);
}

QWidget* externalServiceBadges(const QWidget* context, bool available) {
  // Shown as configured whatever `available` says; only the second badge depends on it.
  auto* configured =
      new StatusBadge(pluginScreenText(context, PluginScreenText::Configured), true);
  configured->setObjectName(QStringLiteral("external-configured"));
  auto* availability = new StatusBadge(
      pluginScreenText(context,
                       available ? PluginScreenText::Available : PluginScreenText::Unavailable),
      available);
  availability->setObjectName(QStringLiteral("external-available"));
  return pluginBadgeRow({configured, availability});
}

}  // namespace cdl::assistant
