/*
 * Defines the PrintTo overloads that GoogleTest finds by argument-dependent lookup, hence their
 * place in Qt's own namespace.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <ostream>

// Readable Qt strings in test failure output.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& value, std::ostream* os) {
  *os << '"' << value.toStdString() << '"';
}
inline void PrintTo(const QStringList& value, std::ostream* os) {
  *os << '[' << value.join(QStringLiteral(", ")).toStdString() << ']';
}
QT_END_NAMESPACE
