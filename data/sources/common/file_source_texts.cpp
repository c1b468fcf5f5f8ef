/*
 * Holds the user messages of the file sources in English, Simplified Chinese and Traditional
 * Chinese, in a table built at compile time. Callers pass an enum value to fileText() and get a
 * QString, mostly to put into a PluginException. The cap messages come back as templates, and the
 * caller fills in the numbers.
 */
#include "data/sources/common/file_source_texts.h"

#include "core/l10n/text_table.h"

namespace cdl::sources {
namespace {

// The three texts of a row must carry the same markers. In ListingTooComplex the first arg() fills
// %1 with the depth and the second fills %2 with the element count, so a translation without %2
// would lose that number. The English cap messages are also compared word for word in
// hostile_listing_test.cpp.
constexpr auto kFileTexts = makeTextTable<FileText>({
    {FileText::NotThisSource, "The resource does not belong to this media source.",
     "该资源不属于此媒体源。", "該資源不屬於此媒體來源。"},
    {FileText::UnsupportedAttachment, "Unsupported attachment type or read limit",
     "不支持的附件类型或读取上限", "不支援的附件類型或讀取上限"},
    {FileText::DoesNotExist, "The file or folder does not exist.", "文件或文件夹不存在。",
     "檔案或資料夾不存在。"},
    {FileText::OutsideFolder, "The file is outside the authorized folder.",
     "该文件不在已授权的文件夹内。", "該檔案不在已授權的資料夾內。"},
    {FileText::OutsideScope,
     "This folder is outside the access scope configured for this instance.",
     "此文件夹不在该实例配置的访问范围内。", "此資料夾不在該實例設定的存取範圍內。"},
    {FileText::AttachmentTooLarge, "Attachment too large", "附件过大", "附件過大"},
    {FileText::OutsideSmbShare, "The path is outside the configured SMB share.",
     "该路径不在配置的 SMB 共享内。", "該路徑不在設定的 SMB 共用內。"},
    {FileText::ShareListUnreadable,
     "Cannot read the share list. Enter the shared folder path under \u201cAdvanced\u201d and "
     "try again.",
     "无法读取共享列表。请在\u201c高级\u201d中填写共享文件夹路径后重试。",
     "無法讀取共用清單。請在\u300c進階\u300d中填寫共用資料夾路徑後重試。"},
    {FileText::ChooseFolder, "Please choose a folder.", "请选择文件夹。", "請選擇資料夾。"},
    {FileText::ChooseFile, "Please choose a file.", "请选择文件。", "請選擇檔案。"},
    {FileText::AttachmentNotFound, "Attachment not found", "未找到附件", "未找到附件"},
    {FileText::ConnectionClosed, "The connection is closed.", "连接已关闭。", "連線已關閉。"},
    {FileText::OutsideRoot, "The path is outside the configured root.",
     "该路径不在配置的根目录内。", "該路徑不在設定的根目錄內。"},
    {FileText::CannotPlaySmb, "Cannot play this SMB file.", "无法播放此 SMB 文件。",
     "無法播放此 SMB 檔案。"},
    {FileText::ListingTooLarge, "The server's folder listing is larger than %1 MiB.",
     "服务器返回的文件夹列表超过 %1 MiB。", "伺服器傳回的資料夾清單超過 %1 MiB。"},
    {FileText::ListingTooComplex,
     "The server's folder listing nests deeper than %1 levels or holds more than %2 elements.",
     "服务器返回的文件夹列表嵌套超过 %1 层或包含超过 %2 个元素。",
     "伺服器傳回的資料夾清單巢狀超過 %1 層或包含超過 %2 個元素。"},
    {FileText::ListingTooLong, "The server's folder listing went on past %1 pages or %2 seconds.",
     "服务器返回的文件夹列表超过 %1 页或 %2 秒仍未结束。",
     "伺服器傳回的資料夾清單超過 %1 頁或 %2 秒仍未結束。"},
    {FileText::ListingTooManyEntries, "The server's folder listing holds more than %1 entries.",
     "服务器返回的文件夹列表超过 %1 个项目。", "伺服器傳回的資料夾清單超過 %1 個項目。"},
});
// Names the enumerator that stands last in FileText; when one is appended to the enum, move this
// argument on to it.
static_assert(kFileTexts.covers(FileText::ListingTooManyEntries));

}  // namespace

// Markers are left in place: "larger than %1 MiB" reads "larger than 16 MiB" only after
// listingTooLarge() has applied arg(kMaxListingBytes >> 20).
QString fileText(FileText text) { return kFileTexts.text(text); }

}  // namespace cdl::sources
