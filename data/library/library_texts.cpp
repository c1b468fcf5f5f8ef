/*
 * Holds the library's messages and scan statuses in three languages and picks one at the moment of
 * the call. A text that a caller keeps therefore stays in the language it was read in, even if the
 * current language changes later.
 */
#include "data/library/library_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// Each row gives the key, then English, Simplified Chinese and Traditional Chinese. The cells are
// plain strings, so the compiler does not notice two swapped ones. For scanRunning, a Traditional
// Chinese session reads the last cell, 掃描已在進行中.
constexpr auto kLibraryTexts = makeTextTable<LibraryText>({
    {LibraryText::newerVersion,
     "The library was created by a newer version. Please update the App.",
     "媒体库由更新版本的应用创建。请更新应用。",
     "媒體庫由較新版本的應用程式建立。請更新應用程式。"},
    {LibraryText::explicitMigration,
     "This older library requires an explicit migration. Its data has been preserved; back it "
     "up before conversion.",
     "此旧版媒体库需要显式迁移。其数据已保留；转换前请先备份。",
     "此舊版媒體庫需要明確遷移。其資料已保留；轉換前請先備份。"},
    {LibraryText::closing, "The library is closing", "媒体库正在关闭", "媒體庫正在關閉"},
    {LibraryText::invalidPaging, "Invalid paging", "无效分页", "無效分頁"},
    {LibraryText::sourceIdentity, "Source identity does not match", "来源标识不匹配",
     "來源標識不符"},
    {LibraryText::circularRelation, "The source returned a circular season/episode relation",
     "来源返回了循环的季/集关系", "來源傳回了循環的季/集關係"},
    {LibraryText::scanRunning, "A scan is already running", "扫描已在进行中", "掃描已在進行中"},
    {LibraryText::fileSourceMissing, "The file source does not exist", "文件源不存在",
     "檔案來源不存在"},
    {LibraryText::fileSourceDisabled, "The file source is disabled", "文件源已停用",
     "檔案來源已停用"},
    {LibraryText::scanningNotEnabled, "Scanning is not enabled for this source", "此来源未启用扫描",
     "此來源未啟用掃描"},
    {LibraryText::sourceChanged, "The source or binding changed. Please scan again",
     "来源或绑定已更改，请重新扫描", "來源或綁定已變更，請重新掃描"},
    {LibraryText::cursorStuck, "The source paging cursor did not advance", "来源分页游标未前进",
     "來源分頁游標未前進"},
    {LibraryText::scanIncomplete, "The scan did not finish. Check the source and try again",
     "扫描未完成。请检查来源后重试", "掃描未完成。請檢查來源後重試"},
    {LibraryText::scanAgain, "Please scan again", "请重新扫描", "請重新掃描"},
    {LibraryText::enterName, "Please enter a name", "请输入名称", "請輸入名稱"},
    {LibraryText::statusNotScanned, "Not scanned", "待扫描", "待掃描"},
    {LibraryText::statusScanning, "Scanning", "扫描中", "掃描中"},
    {LibraryText::statusComplete, "Scan complete", "扫描完成", "掃描完成"},
    {LibraryText::statusFailed, "Scan failed", "扫描失败", "掃描失敗"},
    {LibraryText::statusInterrupted, "Scan interrupted", "扫描中断", "掃描中斷"},
});
// Names the last value of the enum. When a value is appended there, add its row above and name it
// here, or the check still asks about the old last one.
static_assert(kLibraryTexts.covers(LibraryText::statusInterrupted));

}  // namespace

QString libraryText(LibraryText text) { return kLibraryTexts.text(text); }

}  // namespace cdl
