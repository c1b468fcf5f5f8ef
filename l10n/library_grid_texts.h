#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the library grid and its tiles (library_grid_texts.cpp).
enum class LibraryGridText {
  Retry,
};

QString libraryGridText(LibraryGridText id, const QString& localeName);
// The text in the language of the root view above context.
QString libraryGridText(const QWidget* context, LibraryGridText id);

}  // namespace cdl
