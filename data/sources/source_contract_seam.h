#pragma once

// Stand-in for the capability contract types until core/capabilities lands them; same names and
// fields, so the switch is an include.
#include <QList>
#include <QString>
#include <optional>

#include "core/capabilities/plugin_exception.h"

namespace cdl {

struct ResourceRef {
  QString instance;
  QString id;
};

struct CallContext {
  QString instanceId;
  static CallContext forInstance(const QString& id) { return CallContext{id}; }
};

struct SourceEntry {
  ResourceRef ref;
  QString name;
  bool isFolder = false;
  bool isDisc = false;
  std::optional<qint64> size;
};

struct BrowseRequest {
  std::optional<ResourceRef> parent;
  std::optional<QString> query;
  int offset = 0;
  int limit = 0;
};

struct BrowseResult {
  QList<SourceEntry> entries;
  std::optional<int> nextOffset;
};

}  // namespace cdl
