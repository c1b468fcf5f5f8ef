/*
 * Answers the wording of the skip prompt and the television player layout from a constant
 * three-language table. A lookup by widget finds the locale name first and then uses the lookup by
 * name, so both read the same rows. No state is kept between calls.
 */
#include "l10n/player_screen_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Cells are matched to fields by position, so the order id, English, Simplified, Traditional must
// hold in each row.
struct PlayerScreenTextRow {
  PlayerScreenText id;
  // RewindTen starts with the minus sign U+2212, not an ASCII hyphen, so comparing it with "-10 s"
  // fails.
  const char* en;
  const char* hans;
  const char* hant;
};

// clang-format off
const PlayerScreenTextRow kPlayerScreenTextRows[] = {
    {PlayerScreenText::SkipIntro, "Skip intro", "跳过片头", "跳過片頭"},
    {PlayerScreenText::SkipOutro, "Skip outro", "跳过片尾", "跳過片尾"},
    {PlayerScreenText::AdjustSkipInterval, "Adjust skip interval", "调整跳过区间", "調整跳過區間"},
    {PlayerScreenText::SetStartHere, "Set start to current position", "起点设为当前位置", "起點設為目前位置"},
    {PlayerScreenText::SetEndHere, "Set end to current position", "终点设为当前位置", "終點設為目前位置"},
    {PlayerScreenText::HideForPlayback, "Hide for this playback", "本次播放隐藏", "本次播放隱藏"},
    {PlayerScreenText::PlaybackPosition, "Playback position", "播放位置", "播放位置"},
    {PlayerScreenText::SeekHint, "Left / right to preview · Confirm to seek · Back to cancel",
     "左右键预览 · 确认跳转 · 返回取消", "左右鍵預覽 · 確認跳轉 · 返回取消"},
    {PlayerScreenText::RewindTen, "\u221210 s", "\u221210 秒", "\u221210 秒"},
    {PlayerScreenText::ForwardTen, "+10 s", "+10 秒", "+10 秒"},
};
// clang-format on

}  // namespace

QString playerScreenText(PlayerScreenText id, const QString& localeName) {
  return textTableCell(kPlayerScreenTextRows, id, localeName);
}

QString playerScreenText(const QWidget* context, PlayerScreenText id) {
  return playerScreenText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
