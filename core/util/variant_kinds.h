// What kind of number a QVariant from a channel or a script carries: integers and reals are
// told apart by their type, never by converting (a string "12" is neither).
#pragma once

#include <QMetaType>
#include <QVariant>

namespace cdl {

inline bool isIntegerVariant(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return true;
    default:
      return false;
  }
}

inline bool isRealVariant(const QVariant& value) {
  return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

}  // namespace cdl
