#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

#include "core/capabilities/contract_types.h"
#include "data/sources/config/source_config.h"

namespace cdl {

// The operation that failed last; the page turns each into its own text when there is no
// message. `remove` is the deletion of a source.
enum class SourcesFailureKind { load, play, toggle, remove };

struct SourcesFailure {
  SourcesFailureKind kind = SourcesFailureKind::load;
  // The source's own (already localised) message; none for other errors and for removals.
  std::optional<QString> message;
};

// What the sources page shows, replaced whole on every change.
struct SourcesState {
  bool busy = true;
  std::optional<SourcesFailure> failure;
  // Connection groups the user expanded; an absent id is collapsed.
  QHash<QString, bool> expanded;
  // The source being browsed; none: the overview.
  std::optional<SourceConfig> browsing;
  // Folders opened inside the browsed source, outermost first; empty: its root.
  QList<SourceEntry> path;
  // Every loaded page of the current folder, in order.
  QList<SourceEntry> entries;
  std::optional<qint64> nextOffset;

  // An absent field keeps its value; failure, browsing and nextOffset can also be set to none.
  struct Changes {
    std::optional<bool> busy;
    std::optional<std::optional<SourcesFailure>> failure;
    std::optional<QHash<QString, bool>> expanded;
    std::optional<std::optional<SourceConfig>> browsing;
    std::optional<QList<SourceEntry>> path;
    std::optional<QList<SourceEntry>> entries;
    std::optional<std::optional<qint64>> nextOffset;
  };
  SourcesState copyWith(Changes changes) const;
};

// What removing or disabling a source would affect now.
struct SourceImpact {
  int fileSources = 0;
  int openStreams = 0;
  int runningCalls = 0;
};

}  // namespace cdl
