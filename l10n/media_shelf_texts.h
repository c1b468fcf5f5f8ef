#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the media shelves, in English, Simplified and Traditional Chinese
// (media_shelf_texts.cpp).
enum class MediaShelfText {
  Previous,
  Next,
};

QString mediaShelfText(MediaShelfText id, const QString& localeName);
// In the language of the widget's localisation.
QString mediaShelfText(const QWidget* context, MediaShelfText id);

}  // namespace cdl
