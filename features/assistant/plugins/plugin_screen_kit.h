#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>
#include <optional>

#include "capabilities/assistant/plugins/plugin_manager.h"
#include "ui/theme/app_theme.h"

namespace cdl::assistant {

// The groups of the plugin page, in this order.
enum class PluginGroup { model, whisper, external, builtIn };

// "model", "whisper", "external", "builtIn": element keys and the page context use it.
QString pluginGroupName(PluginGroup group);
std::optional<PluginGroup> pluginGroupFromName(const QString& name);
// The group's label in the process-wide current language.
QString pluginGroupLabel(PluginGroup group);
// The group a catalogue plugin is filed under (never whisper).
PluginGroup pluginGroupOf(const PluginDefinition& definition);

// ready, validating and starting.
bool pluginStateUsable(PluginRuntimeState state);
bool pluginAvailable(const PluginSnapshot& snapshot);
bool pluginInstanceAvailable(const PluginInstanceView& instance);
// Why a plugin is unavailable: its own reason, else "Temporarily unavailable".
QString unavailableReason(const PluginSnapshot& snapshot);
// The Lucide glyph of a plugin.
char32_t pluginIcon(const PluginDefinition& definition);
// A failed operation of the plugin screens: an error toast.
void showPluginError(const QWidget* context, const QString& message);
// Joins parts by " · ", leaving out empty ones.
QString pluginJoinParts(const QStringList& parts);
// "1 instance" / "{count} instances" and the tool counts, in the language above context.
QString pluginInstanceCount(const QWidget* context, int count);
QString pluginToolCount(const QWidget* context, int count);

// Keeps the scroll position of a list that is rebuilt: read from the list that goes (or the
// position still waiting to be applied when rebuilds come in a burst), given to the next once it
// is laid out.
class PluginScrollKeeper {
 public:
  PluginScrollKeeper() = default;
  PluginScrollKeeper(const PluginScrollKeeper&) = delete;
  PluginScrollKeeper& operator=(const PluginScrollKeeper&) = delete;
  ~PluginScrollKeeper();
  void leave(QWidget* oldList);
  void restore(QWidget* freshList);

 private:
  int value_ = 0;
  bool pending_ = false;
  QMetaObject::Connection connection_;
};

// A small pill with a label in 12-point text: success colours when positive, muted otherwise.
class StatusBadge : public QLabel, public ThemeAware {
  Q_OBJECT
 public:
  StatusBadge(const QString& label, bool positive, QWidget* parent = nullptr);
  bool positive() const { return positive_; }
  void applyTheme(const AppTheme& theme) override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  bool positive_;
  QColor surface_;
};

// The badges of a plugin: "Configured"/"Not configured" (only when supported on this platform),
// then "Available"/"Unavailable"; end-aligned, 4 apart.
class PluginStatusBadges : public QWidget {
  Q_OBJECT
 public:
  explicit PluginStatusBadges(const PluginSnapshot& snapshot, QWidget* parent = nullptr);
};

// Two badges 4 apart, end-aligned (the external service rows and overview).
QWidget* externalServiceBadges(const QWidget* context, bool available);

}  // namespace cdl::assistant
