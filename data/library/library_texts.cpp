#include "data/library/library_texts.h"

namespace cdl {

namespace {

thread_local QString threadLanguage = QStringLiteral("en");

}  // namespace

QString libraryText(LibraryText text) {
  const bool hans = threadLanguage == QLatin1String("zh-Hans");
  const bool hant = threadLanguage == QLatin1String("zh-Hant");
  switch (text) {
    case LibraryText::newerVersion:
      if (hans) return QStringLiteral("媒体库由更新版本的应用创建。请更新应用。");
      if (hant) return QStringLiteral("媒體庫由較新版本的應用程式建立。請更新應用程式。");
      return QStringLiteral("The library was created by a newer version. Please update the App.");
    case LibraryText::explicitMigration:
      if (hans) return QStringLiteral("此旧版媒体库需要显式迁移。其数据已保留；转换前请先备份。");
      if (hant) return QStringLiteral("此舊版媒體庫需要明確遷移。其資料已保留；轉換前請先備份。");
      return QStringLiteral(
          "This older library requires an explicit migration. Its data has been preserved; back it "
          "up before conversion.");
    case LibraryText::closing:
      if (hans) return QStringLiteral("媒体库正在关闭");
      if (hant) return QStringLiteral("媒體庫正在關閉");
      return QStringLiteral("The library is closing");
    case LibraryText::invalidPaging:
      if (hans) return QStringLiteral("无效分页");
      if (hant) return QStringLiteral("無效分頁");
      return QStringLiteral("Invalid paging");
    case LibraryText::sourceIdentity:
      if (hans) return QStringLiteral("来源标识不匹配");
      if (hant) return QStringLiteral("來源標識不符");
      return QStringLiteral("Source identity does not match");
    case LibraryText::circularRelation:
      if (hans) return QStringLiteral("来源返回了循环的季/集关系");
      if (hant) return QStringLiteral("來源傳回了循環的季/集關係");
      return QStringLiteral("The source returned a circular season/episode relation");
    case LibraryText::scanRunning:
      if (hans) return QStringLiteral("扫描已在进行中");
      if (hant) return QStringLiteral("掃描已在進行中");
      return QStringLiteral("A scan is already running");
    case LibraryText::fileSourceMissing:
      if (hans) return QStringLiteral("文件源不存在");
      if (hant) return QStringLiteral("檔案來源不存在");
      return QStringLiteral("The file source does not exist");
    case LibraryText::fileSourceDisabled:
      if (hans) return QStringLiteral("文件源已停用");
      if (hant) return QStringLiteral("檔案來源已停用");
      return QStringLiteral("The file source is disabled");
    case LibraryText::scanningNotEnabled:
      if (hans) return QStringLiteral("此来源未启用扫描");
      if (hant) return QStringLiteral("此來源未啟用掃描");
      return QStringLiteral("Scanning is not enabled for this source");
    case LibraryText::sourceChanged:
      if (hans) return QStringLiteral("来源或绑定已更改，请重新扫描");
      if (hant) return QStringLiteral("來源或綁定已變更，請重新掃描");
      return QStringLiteral("The source or binding changed. Please scan again");
    case LibraryText::cursorStuck:
      if (hans) return QStringLiteral("来源分页游标未前进");
      if (hant) return QStringLiteral("來源分頁游標未前進");
      return QStringLiteral("The source paging cursor did not advance");
    case LibraryText::scanIncomplete:
      if (hans) return QStringLiteral("扫描未完成。请检查来源后重试");
      if (hant) return QStringLiteral("掃描未完成。請檢查來源後重試");
      return QStringLiteral("The scan did not finish. Check the source and try again");
    case LibraryText::scanAgain:
      if (hans) return QStringLiteral("请重新扫描");
      if (hant) return QStringLiteral("請重新掃描");
      return QStringLiteral("Please scan again");
    case LibraryText::enterName:
      if (hans) return QStringLiteral("请输入名称");
      if (hant) return QStringLiteral("請輸入名稱");
      return QStringLiteral("Please enter a name");
    case LibraryText::statusNotScanned:
      if (hans) return QStringLiteral("待扫描");
      if (hant) return QStringLiteral("待掃描");
      return QStringLiteral("Not scanned");
    case LibraryText::statusScanning:
      if (hans) return QStringLiteral("扫描中");
      if (hant) return QStringLiteral("掃描中");
      return QStringLiteral("Scanning");
    case LibraryText::statusComplete:
      if (hans) return QStringLiteral("扫描完成");
      if (hant) return QStringLiteral("掃描完成");
      return QStringLiteral("Scan complete");
    case LibraryText::statusFailed:
      if (hans) return QStringLiteral("扫描失败");
      if (hant) return QStringLiteral("掃描失敗");
      return QStringLiteral("Scan failed");
    case LibraryText::statusInterrupted:
      if (hans) return QStringLiteral("扫描中断");
      if (hant) return QStringLiteral("掃描中斷");
      return QStringLiteral("Scan interrupted");
  }
  return {};
}

void setLibraryTextLanguage(const QString& language) { threadLanguage = language; }

QString libraryTextLanguage() { return threadLanguage; }

}  // namespace cdl
