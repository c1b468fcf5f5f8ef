#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the Connector connection details view. Each has an English, a Simplified and a
// Traditional Chinese form (connection_details_texts.cpp).
enum class ConnectionDetailsText {
  Title,
  Loading,
  NoProfile,
  ProfileStale,
  NoNodes,
  NoServices,
  RelayNode,
  FollowsConnector,
  WaitingForConnector,
  Unreachable,
  MillisecondsSuffix,    // " ms"
  PlatformFailedPrefix,  // "Platform request failed: "
  HiddenSources,
  Refresh,
  ConnectionDetails,
  Server,
  ServerName,
  Credentials,
  SavedSecurely,
  SourcesPrefix,  // "Sources: "
  NotUsed,
  PortPrefix,  // "Port "
  TestNote,
  TestNodes,
  ServiceUnavailable,
  ActionFailed,
  Status,
};

QString connectionDetailsText(ConnectionDetailsText id, const QString& localeName);
QString connectionDetailsText(const QWidget* context, ConnectionDetailsText id);

}  // namespace cdl
