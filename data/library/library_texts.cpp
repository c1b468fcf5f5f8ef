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
  }
  return {};
}

void setLibraryTextLanguage(const QString& language) { threadLanguage = language; }

QString libraryTextLanguage() { return threadLanguage; }

}  // namespace cdl
