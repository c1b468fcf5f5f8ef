/*
 * Provides the wording of the player page in English, Simplified Chinese and Traditional Chinese:
 * button labels, tooltips, track names, dialog texts and short notices. All of it sits in one
 * constant table, which the locale overload searches by id. The widget overload takes the locale
 * name from its context's localisation and forwards to the locale overload. A good part of the
 * rows are openings that the caller completes with a time, number or name.
 */
#include "l10n/player_page_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Holds one id and its three translations, filled by position from the table. Insert a new member
// only together with a change to the rows, and keep the language order, which the compiler can't
// check.
struct PlayerPageTextRow {
  // Some ids come in pairs that differ in use. AudioTrackNumbered ends in a space and expects a
  // number, giving "Audio track 2", while AudioTrack is the bare label for a track without one.
  // Swapping them leaves a stray space or glues the number to the word.
  PlayerPageText id;
  // Spaces at the edges are deliberate parts of the text. JumpSeconds starts with one, so 10
  // becomes "10 s", and ASetAt ends with one, so a time of 1:05 gives "A set at 1:05".
  const char* en;
  // Spacing follows the language and not the English text. SnapshotSaved ends in a colon and a
  // space in English, but in a full-width colon without a space in Chinese. The caller should
  // append the value directly and add no space of its own.
  const char* hans;
  // A text that needs no translation is still written three times, as NoDuration shows with
  // "--:--" in each column. An omitted last column would be a null pointer and would not fall back
  // to English.
  const char* hant;
};

using T = PlayerPageText;

// clang-format off
const PlayerPageTextRow kPlayerPageTextRows[] = {
    {T::JumpSeconds, " s", " 秒", " 秒"},
    {T::NoDuration, "--:--", "--:--", "--:--"},
    {T::Stop, "Stop", "停止", "停止"},
    {T::Muted, "Muted", "已静音", "已靜音"},
    {T::RepeatOn, "Repeat this item", "单项循环", "單項循環"},
    {T::RepeatOff, "No repeat", "不重复", "不重複"},
    {T::AspectDefault, "Default", "默认", "預設"},
    {T::Looping, "Looping ", "循环 ", "循環 "},
    {T::ASetAt, "A set at ", "已设置 A 点 ", "已設定 A 點 "},
    {T::AbCleared, "A-B loop cleared", "已清除 A-B 循环", "已清除 A-B 循環"},
    {T::SnapshotSaved, "Snapshot saved: ", "截图已保存：", "截圖已儲存："},
    {T::SnapshotFailed, "Could not save the snapshot", "截图保存失败", "截圖儲存失敗"},
    {T::JumpDialogTitle, "Jump to time", "跳到时间", "跳到時間"},
    {T::Cancel, "Cancel", "取消", "取消"},
    {T::Go, "Go", "跳转", "跳轉"},
    {T::JumpHint, "Enter a time such as 1:23:45 or 12:30.", "请输入如 1:23:45 或 12:30 的时间。",
     "請輸入如 1:23:45 或 12:30 的時間。"},
    {T::AudioTrackNumbered, "Audio track ", "音轨 ", "音軌 "},
    {T::AudioTrack, "Audio track", "音轨", "音軌"},
    {T::SubtitleNumbered, "Subtitle ", "字幕 ", "字幕 "},
    {T::SubtitlesWord, "Subtitles", "字幕", "字幕"},
    {T::Recognised, "Recognised", "识别", "辨識"},
    {T::SavedAt, "Saved ", "保存于 ", "儲存於 "},
    {T::Loading, "Loading…", "正在加载…", "正在載入…"},
    {T::Partial, "Partial ", "部分 ", "部分 "},
    {T::WholeEpisode, "Whole episode", "整集", "整集"},
    {T::SharedRuleNotSaved,
     "Shared subtitle rule was not saved; this playback selection remains local.",
     "共享字幕规则未保存，本次播放仍使用本机选择。", "共享字幕規則未儲存，本次播放仍使用本機選擇。"},
    {T::SubtitlesOff, "Subtitles off", "关闭字幕", "關閉字幕"},
    {T::NoSubtitles, "No selectable subtitles", "此媒体没有可选字幕", "此媒體沒有可選字幕"},
    {T::NoAudioTracks, "No selectable audio tracks", "此媒体没有可选音轨", "此媒體沒有可選音軌"},
    {T::SubtitleDelay, "Subtitle delay ", "字幕延迟 ", "字幕延遲 "},
    {T::AudioDelay, "Audio delay ", "音频延迟 ", "音訊延遲 "},
    {T::SubtitleSize, "Subtitle size ", "字幕大小 ", "字幕大小 "},
    {T::PipFailed, "Unable to enter picture in picture. Please try again.", "无法进入画中画，请重试。",
     "無法進入子母畫面，請重試。"},
    {T::AlignmentReady, "Alignment ready to preview", "对齐完成，可以预览", "對齊完成，可以預覽"},
    {T::MoreEvidence, "More evidence needed", "需要更多证据", "需要更多證據"},
    {T::Back, "Back", "返回", "返回"},
    {T::Close, "Close", "关闭", "關閉"},
    {T::MorePlaybackSettings, "More playback settings", "更多播放设置", "更多播放設定"},
    {T::Play, "Play", "播放", "播放"},
    {T::Pause, "Pause", "暂停", "暫停"},
    {T::Snapshot, "Snapshot", "截图", "截圖"},
    {T::SetPointA, "Set point A", "设置 A 点", "設定 A 點"},
    {T::SetPointB, "Set point B", "设置 B 点", "設定 B 點"},
    {T::ClearAb, "Clear A-B loop", "清除 A-B 循环", "清除 A-B 循環"},
    {T::Back10, "Back 10 seconds", "快退 10 秒", "倒退 10 秒"},
    {T::Forward10, "Forward 10 seconds", "快进 10 秒", "快轉 10 秒"},
    {T::TimeTooltip, "Click: total/remaining · Double-click: jump to time",
     "单击切换剩余时间，双击跳到时间", "按一下切換剩餘時間，按兩下跳到時間"},
    {T::PlayerVolume, "Player volume", "播放器音量", "播放器音量"},
    {T::AudioAndSubtitles, "Audio & subtitles", "音轨与字幕", "音軌與字幕"},
    {T::PlaybackSpeed, "Playback speed", "播放速度", "播放速度"},
    {T::SettingsAndEffects, "Settings & effects", "设置与效果", "設定與效果"},
    {T::FullScreen, "Full screen", "全屏", "全螢幕"},
    {T::ExitFullScreen, "Exit full screen", "退出全屏", "結束全螢幕"},
    {T::TabPicture, "Picture", "画面", "畫面"},
    {T::TabSync, "Sync", "同步", "同步"},
    {T::TabInfo, "Info", "信息", "資訊"},
    {T::PictureInPicture, "Picture in picture", "画中画", "子母畫面"},
    {T::ExitPictureInPicture, "Exit picture in picture", "退出画中画", "結束子母畫面"},
    {T::Help, "Keyboard shortcuts", "键盘快捷键", "鍵盤快速鍵"},
    {T::Speed, "Playback speed", "播放速度", "播放速度"},
    {T::Sleep, "Sleep timer", "睡眠定时", "睡眠定時"},
    {T::PlayerRegion, "Player", "播放器", "播放器"},
    {T::VideoArea, "Video", "视频", "影片"},
    {T::PlaybackControls, "Playback controls", "播放控制", "播放控制"},
    {T::VideoPicture, "video", "视频画面", "影片畫面"},
};
// clang-format on

}  // namespace

// The text comes back as stored in the table. Values such as a delay, a subtitle size or a file
// name are added by the caller afterwards.
QString playerPageText(PlayerPageText id, const QString& localeName) {
  return textTableCell(kPlayerPageTextRows, id, localeName);
}

// The language is resolved anew on each call, so a page that stays open through a language change
// has to request its texts again. Parts of one message should use the same context to avoid mixing
// languages.
QString playerPageText(const QWidget* context, PlayerPageText id) {
  return playerPageText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
