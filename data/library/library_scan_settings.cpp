/*
 * Picks the file extensions for a scan: the saved list if it can be read and is an array,
 * otherwise the built-in one.
 */
#include "data/library/library_scan_settings.h"

#include "data/configuration/configuration_database.h"

namespace cdl {

const QStringList& builtInScanExtensions() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const QStringList list{"mp4", "mkv", "avi", "mov", "webm", "m4v", "ts", "m2ts", "mts", "wmv", "flv", "rmvb", "mpg", "mpeg", "3gp", "vob", "asf", "rm", "divx", "xvid", "qt", "m2t", "m2v", "tp", "wtv", "mxf", "dv", "3g2", "amv", "f4v", "mk3d", "mpe", "ogv", "ogm", "pva", "nsv", "fli", "svq3", "vp3", "ty", "rec", "mp3", "flac", "m4a", "aac", "wav", "ogg", "opus", "ape", "wma", "aiff", "alac", "dsf", "wv", "mka", "rf64", "ac3", "eac3", "ec3", "dts", "mp2", "mpa", "oga", "aif", "aifc", "au", "ra", "gsm", "m4b", "adx", "ast", "mmf", "amr", "awb", "act", "mod", "xm", "it", "s3m", "669", "amf", "far", "med", "okt", "stm", "ult", "dmf", "gdm", "imf", "m15", "sfx", "nsf", "gym", "dsm", "aax", "uni", "dsp", "hps", "ymf", "nmf", "sid"};
  return list;
}

QStringList libraryScanExtensions(sql::Database& configuration) {
  Json saved;
  try {
    saved = ConfigurationDatabase::readSetting(configuration, QStringLiteral("sources"), QStringLiteral("scanExtensions"));
  } catch (const std::exception&) {
    return builtInScanExtensions();  // an unreadable setting counts as never saved
  }
  // Only a value that is not an array falls back here; a saved [] passes and gives an empty list.
  if (!saved.is_array()) return builtInScanExtensions();
  QStringList list;
  for (const Json& value : saved) {
    // Entries that are not strings are skipped and the rest kept unchanged: ["mp4", 5] gives just
    // "mp4".
    if (value.is_string()) list << QString::fromStdString(value.get<std::string>());
  }
  return list;
}

}  // namespace cdl
