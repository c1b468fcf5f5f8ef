/*
 * Provides the wording of the player's bars, chips and messages over the video in English,
 * Simplified Chinese and Traditional Chinese. The locale overload looks up an id in a constant
 * table. The widget overload chooses where the locale name comes from: the localisation of the
 * given widget, or the current one when there is no widget. Both ways end in the same lookup.
 */
#include "l10n/player_kit_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/l10n.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// A table row in the order id, English, Simplified, Traditional. The order matters because the
// rows name no members, and the three texts could be exchanged without a compile error.
struct PlayerKitRow {
  // Each error id has its own advice for the user, and ErrorGeneric holds the general one, which
  // names no cause. A new kind of failure needs an enum value and a row here to get a more exact
  // message.
  PlayerKitText id;
  // FastForwardRelease begins with a space because a value goes in front of it: "2x" gives "2x
  // fast forward · release to restore".
  const char* en;
  const char* hans;
  // Several of these labels, such as the playback speed and picture-in-picture ones, also have
  // rows in the player page table. The tables are independent, so a change of wording has to be
  // made in both.
  const char* hant;
};

// clang-format off
const PlayerKitRow kPlayerKitRows[] = {
    {PlayerKitText::AlignmentMatching, "Matching dialogue and validating timing…", "正在匹配对白并独立检查时间轴…", "正在比對對白並獨立檢查時間軸…"},
    {PlayerKitText::AlignmentApplied, "Aligned subtitle applied", "已应用对齐字幕", "已套用對齊字幕"},
    {PlayerKitText::AlignmentReady, "Alignment ready to preview", "对齐完成，可以预览", "對齊完成，可以預覽"},
    {PlayerKitText::AlignmentMoreEvidence, "More evidence needed", "需要更多证据", "需要更多證據"},
    {PlayerKitText::SubtitleAlignment, "Subtitle alignment", "字幕智能对齐", "字幕智慧對齊"},
    {PlayerKitText::PlaybackSpeed, "Playback speed", "播放速度", "播放速度"},
    {PlayerKitText::EndOfItem, "End of item", "本集结束后", "本集結束後"},
    {PlayerKitText::SleepTimer, "Sleep timer", "睡眠定时", "睡眠定時"},
    {PlayerKitText::AbLoop, "A-B loop", "A-B 循环", "A-B 循環"},
    {PlayerKitText::AudioDelay, "Audio delay", "音频延迟", "音訊延遲"},
    {PlayerKitText::SubtitleDelay, "Subtitle delay", "字幕延迟", "字幕延遲"},
    {PlayerKitText::Picture, "Picture", "画面", "畫面"},
    {PlayerKitText::RepeatThisItem, "Repeat this item", "单项循环", "單項循環"},
    {PlayerKitText::PictureInPicture, "Picture in picture", "画中画", "子母畫面"},
    {PlayerKitText::ExitPictureInPicture, "Exit picture in picture", "退出画中画", "退出子母畫面"},
    {PlayerKitText::Remote, "Remote", "远程", "遠端"},
    {PlayerKitText::RemoteTooltip, "Streaming through remote access. Uses server traffic.", "经远程访问中转，会消耗服务器流量", "經遠端存取中轉，會消耗伺服器流量"},
    {PlayerKitText::PlaybackPosition, "Playback position", "播放进度", "播放進度"},
    {PlayerKitText::OpenVideoToStart, "Open a video to start watching", "打开一个视频，开始播放", "開啟影片，開始播放"},
    {PlayerKitText::Loading, "Loading…", "正在加载…", "正在載入…"},
    {PlayerKitText::ErrorOpenFile, "Could not open the file. Choose again.", "无法打开文件，请重新选择。", "無法開啟檔案，請重新選擇。"},
    {PlayerKitText::ErrorPlaybackCommand, "Playback failed. Reopen the media file.", "播放操作失败，请重新打开媒体文件。", "播放操作失敗，請重新開啟媒體檔案。"},
    {PlayerKitText::ErrorAudioDisc, "CDA files point to an audio CD. Open the track from a Windows optical drive with the original disc inserted.", "CDA 只是音乐 CD 的音轨索引。请插入原始光盘，从 Windows 光驱打开音轨。", "CDA 只是音樂 CD 的音軌索引。請插入原始光碟，從 Windows 光碟機開啟音軌。"},
    {PlayerKitText::ErrorProtectedAudio, "This audio is encrypted. Protected Audible/AAX playback is not supported; choose an authorized unencrypted audio file.", "此音频已加密，暂不支持受保护的 Audible/AAX 播放。请选择有权使用的未加密音频。", "此音訊已加密，暫不支援受保護的 Audible/AAX 播放。請選擇有權使用的未加密音訊。"},
    {PlayerKitText::ErrorGeneric, "Playback failed. Check the file or choose another.", "播放失败，请检查文件或重新选择。", "播放失敗，請檢查檔案或重新選擇。"},
    {PlayerKitText::FastForwardRelease, " fast forward · release to restore", " 快进中 · 松手恢复", " 快轉中 · 放開恢復"},
    {PlayerKitText::ZoomOriginal, "Original", "原始", "原始"},
    {PlayerKitText::FitBest, "Best fit", "最佳适配", "最佳適配"},
    {PlayerKitText::FitFill, "Fill", "填充", "填滿"},
    {PlayerKitText::FitOriginalSize, "Original size", "原始尺寸", "原始尺寸"},
    {PlayerKitText::VideoRotation, "Video rotation", "画面旋转", "畫面旋轉"},
    {PlayerKitText::AspectDefault, "Default", "默认", "預設"},
};
// clang-format on

}  // namespace

// Needs no widget, so code that already knows the locale name can call it directly.
QString playerKitText(PlayerKitText id, const QString& localeName) {
  return textTableCell(kPlayerKitRows, id, localeName);
}

// A null context is allowed. It is tested before AppLocalizations::of is called, and the locale
// name then comes from l10n(). Keep the test when changing this line, since callers without a
// widget depend on it.
QString playerKitText(const QWidget* context, PlayerKitText id) {
  const QString locale = context ? AppLocalizations::of(context).localeName() : l10n().localeName();
  return playerKitText(id, locale);
}

}  // namespace cdl
