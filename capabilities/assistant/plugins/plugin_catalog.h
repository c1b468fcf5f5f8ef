#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/capabilities/contract_types.h"
#include "data/sources/config/source_kind.h"

namespace cdl::assistant {

enum class PluginCategory { source, metadata, mediaProcessing, speech, model };
// The category's name in the current UI language.
QString pluginCategoryLabel(PluginCategory category);

// Where a plugin's work happens.
enum class ExecutionLocation { device, network, selfHosted, cloudApi };

struct PluginCapabilityInfo {
  QString id;  // "source.browse"
  QString labelKey;
  QString descriptionKey;   // "unregistered" for a source capability the catalogue lacks
  QStringList tools;        // decided by the plugin manager
  QStringList routedTools;  // host tools that reach the plugin's instances
  QStringList taskTools;

  QString label() const;
};

struct PluginDefinition {
  QString id;
  QString nameKey;
  QString summaryKey;
  std::optional<QString> toggleKey;
  std::optional<QString> dataKey;
  PluginCategory category = PluginCategory::source;
  ExecutionLocation location = ExecutionLocation::device;
  QString version = QStringLiteral("1.0.0");
  QList<PluginCapabilityInfo> capabilities;
  bool instanceBased = false;
  QStringList dependencies;
  std::optional<SourceKind> sourceKind;  // source plugins only

  QString name() const;
  QString summary() const;
  std::optional<QString> toggleNote() const;
  // The first capability with the id, or null.
  const PluginCapabilityInfo* capability(const QString& id) const;
};

// One (plugin, capability) that lists a tool.
struct PluginCapabilityOwner {
  QString pluginId;
  QString capabilityId;
  bool operator==(const PluginCapabilityOwner&) const = default;
};

using PluginToolIndex = QHash<QString, QList<PluginCapabilityOwner>>;

// The fixed list of built-in plugins. Immutable once built; texts are looked up at every call.
class PluginCatalog {
 public:
  // The manifest of a source kind (SourceSchemas::forKind in the product).
  using ManifestLookup = std::function<PluginManifest(SourceKind)>;

  // The 18 built-in plugins, validated. Throws std::logic_error when the manifests name a
  // capability the catalogue does not know.
  static PluginCatalog builtIn(const ManifestLookup& manifests = {});
  // Copies the definitions in order and validates them; throws std::logic_error with the
  // validation message.
  explicit PluginCatalog(QList<PluginDefinition> definitions);

  const QList<PluginDefinition>& definitions() const { return definitions_; }
  // The first definition with the id, or null.
  const PluginDefinition* operator[](const QString& id) const;
  // Tool name to its owners, in catalogue and declaration order; built on first use.
  const PluginToolIndex& exclusiveTools() const;
  const PluginToolIndex& taskTools() const;
  void validate() const;

  // The 17 tools of the host that no capability may list under tools or task tools.
  static const QStringList& hostTools();

 private:
  QList<PluginDefinition> definitions_;
  mutable std::optional<PluginToolIndex> exclusiveTools_;
  mutable std::optional<PluginToolIndex> taskTools_;
};

// The text of a catalogue key in the current UI language; "source:<kind>" keys give the kind's
// label, and any other unknown key is its own text ("TMDB").
QString catalogText(const QString& key);

}  // namespace cdl::assistant
