/*
 * Supplies the version labels and the open error of the media opener in three languages. The
 * widget overload finds the locale name and hands it to the locale overload, which picks the text
 * from one constant table.
 */
#include "l10n/media_opener_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

struct MediaOpenerRow {
  MediaOpenerText id;
  // Edge spaces and dots belong to the text, because some rows are only parts of a label:
  // WatchedPrefix, the number 12 and WatchedSuffix join to " · Watched 12 min".
  const char* en;
  const char* hans;
  const char* hant;
};

using MOT = MediaOpenerText;

// clang-format off
const MediaOpenerRow kMediaOpenerRows[] = {
    {MOT::Finished, " · Finished", " · 已看完", " · 已看完"},
    {MOT::WatchedPrefix, " · Watched ", " · 已看 ", " · 已看 "},
    {MOT::WatchedSuffix, " min", " 分钟", " 分鐘"},
    {MOT::LocalFile, "Local file (access checked on playback)", "本机文件（播放时检查访问权限）",
     "本機檔案（播放時檢查存取權限）"},
    {MOT::ConfigureSource, "Configure or enable the source", "需要配置或启用来源",
     "需要設定或啟用來源"},
    {MOT::NotFoundInScan, "Not found in scan; may be unavailable", "扫描未发现，可能已失联",
     "掃描未發現，可能已失聯"},
    {MOT::CheckedOnPlayback, "Availability checked on playback", "播放时验证可用性",
     "播放時驗證可用性"},
    {MOT::OpenFailed, "Could not open this version. Check its source or choose another.",
     "此版本无法打开，请检查来源或选择其他版本", "此版本無法開啟，請檢查來源或選擇其他版本"},
};
// clang-format on

}  // namespace

QString mediaOpenerText(MediaOpenerText id, const QString& localeName) {
  return textTableCell(kMediaOpenerRows, id, localeName);
}

QString mediaOpenerText(const QWidget* context, MediaOpenerText id) {
  return mediaOpenerText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
