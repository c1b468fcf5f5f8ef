#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the plugin group page, the plugin detail view and the external service screens, in
// English, Simplified and Traditional Chinese. "{count}", "{label}", "{name}"… are filled by the
// caller.
enum class PluginScreenText {
  // Group labels.
  GroupModel,
  GroupWhisper,
  GroupExternal,
  GroupBuiltIn,
  // Page, badges and reasons.
  TemporarilyUnavailable,
  Configured,
  NotConfigured,
  Available,
  Unavailable,
  ShipsWithApp,
  NoneYet,
  InstanceOne,
  InstanceMany,
  ExternalHint,
  ToolOne,
  ToolMany,
  SelectItem,
  SetUpExternal,
  NoAssistant,
  // Plugin detail.
  Overview,
  WhyUnavailable,
  PluginSwitch,
  RunsWhere,
  RunsDevice,
  RunsNetwork,
  RunsSelfHosted,
  RunsCloudApi,
  Dependencies,
  Capabilities,
  CapabilitiesDescription,
  InstancesCount,
  InUse,
  NoInstances,
  OpenSettings,
  WriteNewFiles,
  WriteNewFilesValue,
  StatusDiagnostics,
  SavedRevision,
  NotYet,
  PendingRevision,
  ActiveCounts,
  LastError,
  RefreshStatus,
  CopyDiagnostics,
  CopyDiagnosticsNote,
  DiagnosticsCopied,
  SomethingWrong,
  // External service screens.
  ConfigDescription,
  ServiceAddress,
  AccessToken,
  NameOptional,
  Detected,
  VersionOf,
  Tools,
  ConnectDetect,
  Save,
  Connecting,
  Saving,
  Added,
  ServiceRemoved,
  Address,
  AiCalls,
  ToolsCount,
  NoTools,
  NeedsRedetection,
  NotForAi,
  AsksConfirmation,
  ServiceUnavailable,
  TapRedetect,
  AiCanCall,
  Redetect,
  Remove,
  ConnectionOk,
  RemoveTitle,
  RemoveDescription,
  Cancel,
};

QString pluginScreenText(PluginScreenText id, const QString& localeName);
// The text in the language of the root view above context.
QString pluginScreenText(const QWidget* context, PluginScreenText id);
// Whether the language of the root view above context is a Chinese one (lists join by "、",
// parentheses are full width).
bool pluginScreenChinese(const QWidget* context);

}  // namespace cdl
