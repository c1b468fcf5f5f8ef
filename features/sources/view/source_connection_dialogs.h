#pragma once

#include <QCoroTask>
#include <optional>

#include "data/remote_access/remote_config.h"
#include "data/sources/config/discovered_source.h"
#include "data/sources/config/source_config.h"
#include "features/sources/model/sources_state.h"

class QWidget;

namespace cdl {

class LibraryScanner;
class SourceManager;

// The dialogs of a connection's menu. Each answers no when dismissed; the buttons are keyed
// "source-dialog-cancel" and "source-dialog-confirm".

// "Delete <title>?" (or "Clear device configuration" for an offered source) with the counts of
// what the removal takes: file sources, playing items and running requests.
QCoro::Task<bool> confirmSourceDeletion(QWidget* context, SourceConfig config, SourceImpact impact,
                                        bool connectorOffered);
// "Disable media source?" with the playing items and running requests.
QCoro::Task<bool> confirmSourceDisable(QWidget* context, SourceImpact impact);
// How an offered source is reached; the chosen mode, or none when cancelled.
QCoro::Task<std::optional<RemoteConnectionMode>> chooseConnectionMode(
    QWidget* context, SourceConfig config, std::optional<DiscoveredSource> offered);
// The modes the connection settings offer for a source.
QList<RemoteConnectionMode> offeredConnectionModes(const SourceConfig& config,
                                                   const std::optional<DiscoveredSource>& offered);

// What removing a source takes now, for screens without a sources controller (the source
// form's "Disconnect account"): its user file sources and its open streams and calls.
SourceImpact sourceImpactOf(LibraryScanner* library, SourceManager& sources, const QString& id);

}  // namespace cdl
