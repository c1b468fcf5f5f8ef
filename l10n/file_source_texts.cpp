/*
 * Supplies the wording for file sources: the rows with their actions and dialogs, the scan scope
 * page, the file browser and the scan statuses. A request by widget is turned into a request by
 * locale name, and that picks one cell of the table. Texts that report counts are returned with
 * their markers in place, so the caller must fill them before display. Error texts hold only fixed
 * wording and carry no detail of the cause.
 */
#include "l10n/file_source_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// The strings are literals and the table is a namespace-scope constant, so both last for the whole
// program. The lookup index depends on this, since it stores pointers to the rows instead of
// copies.
struct FileSourceRowText {
  FileSourceText id;
  const char* en;
  const char* hans;
  const char* hant;
};

using FST = FileSourceText;

// clang-format off
const FileSourceRowText kFileSourceRows[] = {
    {FST::FailureBind, "Could not add the source. Check the connection and retry.",
     "无法添加来源。请检查连接后重试。", "無法新增來源。請檢查連線後重試。"},
    {FST::FailureScan, "Scan failed. Indexed media is retained; you can retry.",
     "扫描失败。已索引的媒体会保留，可以重试。", "掃描失敗。已索引的媒體會保留，可以重試。"},
    {FST::RootFolder, "Root folder", "根目录", "根目錄"},
    {FST::SourceSetupRequired, "Source setup required", "需要设置来源", "需要設定來源"},
    {FST::Disabled, "Disabled", "已停用", "已停用"},
    {FST::MediaFilesFound, "%1 media files found", "已发现 %1 个媒体文件", "已發現 %1 個媒體檔案"},
    {FST::Scraping, "Scraping %1/%2", "正在刮削 %1/%2", "正在刮削 %1/%2"},
    {FST::ScrapingDone, "Scraping done", "刮削完成", "刮削完成"},
    {FST::WaitingForNetwork, "Waiting for the network to identify %1", "等待网络连接以识别 %1 项",
     "等待網路連線以識別 %1 項"},
    {FST::Rescan, "Rescan", "重新扫描", "重新掃描"},
    {FST::BrowseFiles, "Browse files", "浏览文件", "瀏覽檔案"},
    {FST::Edit, "Edit", "编辑", "編輯"},
    {FST::Disable, "Disable", "停用", "停用"},
    {FST::Enable, "Enable", "启用", "啟用"},
    {FST::Remove, "Remove", "移除", "移除"},
    {FST::NameTitle, "Name this file source", "为此文件源命名", "為此檔案來源命名"},
    {FST::Cancel, "Cancel", "取消", "取消"},
    {FST::Save, "Save", "保存", "儲存"},
    {FST::DeleteTitle, "Delete this file source?", "删除此文件源？", "刪除此檔案來源？"},
    {FST::DeleteText,
     "This file source links %1 items. Removing it also deletes the file records, playback "
     "progress and metadata found only by it; items another file source also found are kept. The "
     "original files on your storage are not touched.",
     "此文件源关联 %1 个项目。移除后，仅由它发现的文件记录、播放进度和影视信息也会删除；其他文件源也发现的项目会保留。存储中的原始文件不受影响。",
     "此檔案來源關聯 %1 個項目。移除後，僅由它發現的檔案記錄、播放進度和影視資訊也會刪除；其他檔案來源也發現的項目會保留。儲存空間中的原始檔案不受影響。"},
    {FST::NameField, "Name", "名称", "名稱"},
    {FST::RenameFailed, "Could not rename the file source.", "无法重命名文件源。", "無法重新命名檔案來源。"},
    {FST::EnableFailed, "Could not change the file source.", "无法更改文件源。", "無法變更檔案來源。"},
    {FST::RemoveFailed, "Could not remove the file source.", "无法移除文件源。", "無法移除檔案來源。"},
    {FST::ChooseScope, "Choose scan scope", "选择扫描范围", "選擇掃描範圍"},
    {FST::ScopeIntro,
     "Scanning indexes media without downloading it. Choose an authorized folder or server "
     "library.",
     "扫描只建立媒体索引，不会下载文件。请选择已授权的文件夹或服务器媒体库。",
     "掃描只建立媒體索引，不會下載檔案。請選擇已授權的資料夾或伺服器媒體庫。"},
    {FST::Retry, "Retry", "重试", "重試"},
    {FST::ParentFolder, "Parent folder", "上级文件夹", "上層資料夾"},
    {FST::LoadMore, "Load more", "加载更多", "載入更多"},
    {FST::AddToHome, "Add and show on Home", "添加并在首页显示", "新增並在首頁顯示"},
    {FST::ScanThisScope, "Scan this scope", "扫描此范围", "掃描此範圍"},
    {FST::BrowseFailed, "Could not browse. Check the source and retry.",
     "无法浏览。请检查来源后重试。", "無法瀏覽。請檢查來源後重試。"},
    {FST::BackToParent, "Back to parent folder", "返回上级文件夹", "返回上層資料夾"},
    {FST::NoBrowsableMedia, "No browsable media in this folder.", "此文件夹中没有可浏览的媒体。",
     "此資料夾中沒有可瀏覽的媒體。"},
    {FST::LoadFailed, "Could not load sources. Try again.", "无法加载来源，请重试。",
     "無法載入來源，請重試。"},
    {FST::PlayFailed, "Could not play this file.", "无法播放此文件。", "無法播放此檔案。"},
    {FST::StatusNotScanned, "Not scanned", "待扫描", "待掃描"},
    {FST::StatusScanning, "Scanning", "扫描中", "掃描中"},
    {FST::StatusComplete, "Scan complete", "扫描完成", "掃描完成"},
    {FST::StatusFailed, "Scan failed", "扫描失败", "掃描失敗"},
    {FST::StatusInterrupted, "Scan interrupted", "扫描中断", "掃描中斷"},
    {FST::ScanAgain, "Please scan again", "请重新扫描", "請重新掃描"},
};
// clang-format on

}  // namespace

// Scraping takes two arguments, the first number before the slash: 3 and 10 give "Scraping 3/10".
// MediaFilesFound, WaitingForNetwork and DeleteText take one. A translation may move a marker
// within its sentence, as the Chinese forms of WaitingForNetwork do, but must keep the same set of
// numbers, or QString::arg would leave a value out.
QString fileSourceText(FileSourceText id, const QString& localeName) {
  // The first call indexes the whole table by id and later calls reuse that index, so the order of
  // the rows has no effect. Should two rows share an id, the later one wins. An id added to the
  // enum without a row compiles and returns an empty string.
  return textTableCell(kFileSourceRows, id, localeName);
}

// Use this one wherever a widget is at hand; code that has only a locale name calls the other
// overload and gets the same text for the same locale.
QString fileSourceText(const QWidget* context, FileSourceText id) {
  return fileSourceText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
