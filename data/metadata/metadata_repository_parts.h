#pragma once

#include <QString>

#include "core/util/json.h"

namespace cdl {

// How the metadata store's files read and write its JSON columns.
inline OrderedJson parseOrdered(const QString& text) {
  return OrderedJson::parse(text.toStdString());
}

inline QString storedText(const OrderedJson& json) { return dumpJson(json); }

}  // namespace cdl
