/*
 * Provides the labels and input errors for shared resources and shared sources in three languages.
 * A widget's locale name, or one given directly, selects the string from a constant table through
 * textTableCell. The texts only describe the path rules to the user; no path is checked here, so
 * the wording has to be kept in step with the code that does the checking.
 */
#include "l10n/space_shared_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// One text with its translations, filled by position. A new enumerator needs its own row, with the
// strings in the order English, Simplified, Traditional.
struct SpaceSharedTextRow {
  SpaceSharedText id;
  const char* en;
  const char* hans;
  const char* hant;
};

using SpaceSharedTexts = SpaceSharedText;

// clang-format off
const SpaceSharedTextRow kSpaceSharedTextRows[] = {
    {SpaceSharedTexts::SearchResources, "Search resources by name", "按名称搜索资源", "依名稱搜尋資源"},
    {SpaceSharedTexts::ResourcesTitle, "Resources and watch history", "资源与观看记录", "資源與觀看紀錄"},
    {SpaceSharedTexts::NoRecords, "No shared records yet.", "暂无共享记录。", "尚無共享紀錄。"},
    {SpaceSharedTexts::ShowMore, "Show more", "显示更多", "顯示更多"},
    {SpaceSharedTexts::MediaEditorTitle, "Shared artwork and metadata", "共享封面与元数据", "共享封面與中繼資料"},
    {SpaceSharedTexts::DisplayTitle, "Display title", "显示标题", "顯示標題"},
    {SpaceSharedTexts::Description, "Description", "简介", "簡介"},
    {SpaceSharedTexts::PosterPath, "TMDB poster path (optional)", "TMDB 海报路径（可选）", "TMDB 海報路徑（選填）"},
    {SpaceSharedTexts::HideInAccount, "Hide in this account", "在此账户中隐藏", "在此帳戶中隱藏"},
    {SpaceSharedTexts::Cancel, "Cancel", "取消", "取消"},
    {SpaceSharedTexts::Save, "Save", "保存", "儲存"},
    {SpaceSharedTexts::SharedSources, "Shared sources", "共享来源", "共享來源"},
    {SpaceSharedTexts::RulesEditorTitle, "Shared source template and scan rules", "共享来源模板与扫描规则",
     "共享來源範本與掃描規則"},
    {SpaceSharedTexts::ScanRoots, "Relative scan roots (one per line)", "相对扫描根目录（每行一个）",
     "相對掃描根目錄（每行一個）"},
    {SpaceSharedTexts::ScanExclusions, "Relative exclusions (one per line)", "相对排除路径（每行一个）",
     "相對排除路徑（每行一個）"},
    {SpaceSharedTexts::BadRulePath,
     "“%1” is not a relative path inside the source. Leave out a leading “/”, “..”, “.”, “:”, “\\” and empty parts.",
     "“%1”不是来源内的相对路径。请去掉开头的“/”、“..”、“.”、“:”、“\\”和空的路径段。",
     "「%1」不是來源內的相對路徑。請去掉開頭的「/」、「..」、「.」、「:」、「\\」和空的路徑段。"},
    {SpaceSharedTexts::BadPosterPath,
     "Enter a TMDB poster path such as /abc123.jpg: “/”, then letters, digits, “_” or “-”, ending in .jpg or .png.",
     "请输入 TMDB 海报路径，例如 /abc123.jpg：以“/”开头，后接字母、数字、“_”或“-”，以 .jpg 或 .png 结尾。",
     "請輸入 TMDB 海報路徑，例如 /abc123.jpg：以「/」開頭，後接字母、數字、「_」或「-」，以 .jpg 或 .png 結尾。"},
};
// clang-format on

}  // namespace

// BadRulePath comes back with its %1 still in place, and the caller puts the rejected path there
// through QString::arg. BadPosterPath has no marker, since it shows a fixed example path instead.
QString spaceSharedText(SpaceSharedText id, const QString& localeName) {
  return textTableCell(kSpaceSharedTextRows, id, localeName);
}

QString spaceSharedText(const QWidget* context, SpaceSharedText id) {
  return spaceSharedText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
