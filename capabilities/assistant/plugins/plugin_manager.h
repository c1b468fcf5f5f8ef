#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "capabilities/assistant/plugins/plugin_catalog.h"
#include "capabilities/assistant/tools/media/media_tools.h"
#include "core/async/single_flight.h"

namespace cdl {
class AsrBackendRegistry;
class MediaProcessingService;
class SourceManager;
}  // namespace cdl

namespace cdl::assistant {

enum class PluginRuntimeState { validating, starting, ready, draining, blocked, disabled, error };
QString pluginRuntimeStateName(PluginRuntimeState state);

enum class InstanceHealth { local, lastOk, failing, unchecked };
QString instanceHealthName(InstanceHealth health);

struct PluginInstanceView {
  QString id;
  QString label;
  bool enabled = true;
  PluginRuntimeState state = PluginRuntimeState::ready;
  InstanceHealth health = InstanceHealth::local;
  std::optional<QString> detail;
  std::optional<qint64> savedRevision;
  std::optional<qint64> appliedRevision;
  std::optional<QString> errorCode;
  int playing = 0;
  int running = 0;
  bool configured = true;
};

struct PluginSnapshot {
  PluginDefinition definition;
  bool enabled = true;  // built-in plugins have no switch
  PluginRuntimeState state = PluginRuntimeState::validating;
  std::optional<QString> reason;
  QList<PluginInstanceView> instances;
  bool platformSupported = true;
  QStringList capabilities;  // usable by the assistant now

  bool configured() const;
};

// The chat model as the plugin list shows it.
struct ChatModelSummary {
  QString label;
  bool configured = false;
};

// Where the manager finds the subsystems that own plugin instances. Each may answer "nothing":
// the build or this run lacks that subsystem.
struct PluginManagerProviders {
  std::function<AsrBackendRegistry*()> speechRegistry;
  std::function<MediaProcessingService*()> mediaProcessing;
  std::function<std::optional<ChatModelSummary>()> model;
  // Whether TMDB counts as configured; none when the build has no TMDB settings.
  std::function<QCoro::Task<std::optional<bool>>()> tmdb;
};

// The live state of every built-in plugin and the assistant's questions about it: which tools
// it may call (decide), which capability of which instance it may use (aiAllows), the status it
// is told (describeForAi) and the record the detail view shows (diagnostics). The only policy it
// stores is the per-source write grant, through the source manager's capability switches.
// Main thread only.
class PluginManager : public QObject, public AssistantPluginAccess {
  Q_OBJECT

 public:
  PluginManager(SourceManager& sources, PluginManagerProviders providers,
                QObject* parent = nullptr);
  ~PluginManager() override;

  const PluginCatalog& catalog() const { return catalog_; }
  // In catalogue order; empty until the first rebuild.
  const QList<PluginSnapshot>& snapshots() const { return snapshots_; }
  const PluginSnapshot* snapshot(const QString& pluginId) const;

  // Gathers every plugin's instances again and rebuilds; concurrent callers share one run.
  // Never fails for a subsystem's failure.
  QCoro::Task<void> refresh() override;

  bool pluginEnabled(const QString& pluginId) const;
  bool sourceWriteGranted(const QString& instanceId) const;
  ToolDecision decide(const QString& tool) override;
  bool aiAllows(const QString& pluginId, const QString& capability,
                const QString& instanceId) override;
  // Grants or revokes writing into a source; PluginException "sourceNotWritable" for an unknown
  // source or a kind that cannot write, and the switches' own failure ("conflict") unchanged.
  void setSourceWrite(const QString& instanceId, bool granted);
  // Makes the switches read their stored state again (after a "conflict").
  void reloadPolicy();

  // The detail view's record: no instance ids or labels; {} for an unknown plugin.
  OrderedJson diagnostics(const QString& pluginId) const;
  // {"plugins", "external_capabilities", "note"} in the current UI language.
  OrderedJson describeForAi() override;
  qint64 registryRevision() const override { return registryRevision_; }
  void setExternalCapabilities(ExternalCapabilitiesLister lister) override;

  // Stops following the switches and notifying; a running refresh still completes.
  void dispose();

 signals:
  void changed();

 private:
  QCoro::Task<void> runRefresh();
  QCoro::Task<QList<PluginInstanceView>> gather(PluginDefinition definition);
  QCoro::Task<QList<PluginInstanceView>> gatherTmdb();
  QCoro::Task<QList<PluginInstanceView>> gatherSpeech(AsrBackendRegistry* registry);
  QList<PluginInstanceView> gatherSources(const PluginDefinition& definition);
  void rebuild(const QHash<QString, QList<PluginInstanceView>>& instances);
  void rebuildFromSnapshots();
  void switchesChanged();
  bool enabledAt(const QString& pluginId, int depth) const;
  bool usable(const PluginDefinition& definition, const QString& capability,
              const QList<PluginInstanceView>& instances) const;
  PluginSnapshot makeSnapshot(const PluginDefinition& definition,
                              const QList<PluginInstanceView>& instances) const;
  QString fingerprint() const;

  PluginCatalog catalog_;
  QPointer<SourceManager> sources_;
  PluginManagerProviders providers_;
  ExternalCapabilitiesLister external_;
  QList<PluginSnapshot> snapshots_;
  QHash<QString, QString> unsupported_;
  qint64 registryRevision_ = 0;
  QString lastFingerprint_;
  SingleFlight<int, void> refreshing_;
  QMetaObject::Connection switchesConnection_;
  bool disposed_ = false;
};

}  // namespace cdl::assistant
