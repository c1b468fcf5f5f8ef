#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the media opener (version labels and its error), in English, Simplified and
// Traditional Chinese (media_opener_texts.cpp).
enum class MediaOpenerText {
  Finished,
  WatchedPrefix,
  WatchedSuffix,
  LocalFile,
  ConfigureSource,
  NotFoundInScan,
  CheckedOnPlayback,
  OpenFailed,
};

QString mediaOpenerText(MediaOpenerText id, const QString& localeName);
// In the language of the widget's localisation (the process-wide one without a widget).
QString mediaOpenerText(const QWidget* context, MediaOpenerText id);

}  // namespace cdl
