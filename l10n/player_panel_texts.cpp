/*
 * Holds the wording of the player's panels and context menu in a constant table and answers
 * lookups by text id and locale name. A caller either names the locale itself or passes a widget;
 * the widget form reads the locale name from AppLocalizations and then goes through the same table
 * lookup. The table is plain constant data and nothing here changes at run time, so a lookup
 * depends on no earlier call. The result is an ordinary QString, so a text already on screen keeps
 * its language until the caller asks again.
 */
#include "l10n/player_panel_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// One table row: the id that keys it and its wording in three languages. Rows are filled by
// position, and the three text fields share one type, so swapping two cells, or two fields here,
// still compiles and shows the wrong language. The compiler does not check that an id has a row
// either, so a new enum value needs its row added by hand.
struct PlayerPanelTextRow {
  PlayerPanelText id;
  // Spaces at the edge of a text are part of it, because the caller joins a number there: "Audio
  // track " followed by 2 gives "Audio track 2", and 30 followed by " minutes" gives "30 minutes".
  // The Chinese cells of those two rows keep the same spaces.
  const char* en;
  // Different ids may share a wording: Close and Off are both "关闭" here. Keep such rows apart,
  // since their English differs, and do not work back from a shown text to its id.
  const char* hans;
  const char* hant;
};

using PT = PlayerPanelText;

// clang-format off
const PlayerPanelTextRow kPlayerPanelTextRows[] = {
    {PT::AudioTrack, "Audio track", "音轨", "音軌"},
    {PT::AudioTrackNumbered, "Audio track ", "音轨 ", "音軌 "},
    {PT::NoAudioTracks, "No selectable audio tracks", "此媒体没有可选音轨", "此媒體沒有可選音軌"},
    {PT::Subtitles, "Subtitles", "字幕", "字幕"},
    {PT::SubtitlesOff, "Subtitles off", "关闭字幕", "關閉字幕"},
    {PT::NoSubtitles, "No selectable subtitles", "此媒体没有可选字幕", "此媒體沒有可選字幕"},
    {PT::EmbeddedSubtitles, "Embedded subtitles", "内嵌字幕", "內嵌字幕"},
    {PT::ExternalSubtitles, "External subtitles", "外部字幕", "外部字幕"},
    {PT::RecognisedSubtitles, "Recognised subtitles", "识别字幕", "辨識字幕"},
    {PT::LoadSubtitleFile, "Load subtitle file…", "加载外部字幕…", "載入外部字幕…"},
    {PT::ScopeThisResource, "Subtitle choice: this resource only", "字幕选择：仅本集／资源",
     "字幕選擇：僅本集／資源"},
    {PT::ScopeWholeSeries, "Subtitle choice: whole series", "字幕选择：整部剧", "字幕選擇：整部劇"},
    {PT::SubtitleAlignment, "Subtitle alignment", "字幕智能对齐", "字幕智慧對齊"},
    {PT::SubtitleSize, "Subtitle size", "字幕大小", "字幕大小"},
    {PT::AudioDelay, "Audio delay", "音频延迟", "音訊延遲"},
    {PT::SubtitleDelay, "Subtitle delay", "字幕延迟", "字幕延遲"},
    {PT::Reset, "Reset", "重置", "重設"},
    {PT::MediaInfo, "Media info", "媒体信息", "媒體資訊"},
    {PT::Title, "Title", "标题", "標題"},
    {PT::Resolution, "Resolution", "分辨率", "解析度"},
    {PT::Duration, "Duration", "时长", "時長"},
    {PT::Video, "Video", "视频", "影片"},
    {PT::Audio, "Audio", "音频", "音訊"},
    {PT::Subtitle, "Subtitle", "字幕", "字幕"},
    {PT::Statistics, "Statistics", "统计信息", "統計資訊"},
    {PT::ReadSpeed, "Read speed", "读取速度", "讀取速度"},
    {PT::InputBitrate, "Input bitrate", "输入码率", "輸入位元率"},
    {PT::DemuxBitrate, "Demux bitrate", "解复用码率", "解多工位元率"},
    {PT::FramesShownLost, "Frames shown / lost", "帧 显示/丢失", "影格 顯示/遺失"},
    {PT::AudioPlayedLost, "Audio played / lost", "音频块 播放/丢失", "音訊區塊 播放/遺失"},
    {PT::StatisticsOverlay, "Statistics overlay", "统计浮层", "統計浮層"},
    {PT::Close, "Close", "关闭", "關閉"},
    {PT::KeyboardShortcuts, "Keyboard shortcuts", "快捷键", "快捷鍵"},
    {PT::PlaybackGroup, "Playback", "播放", "播放"},
    {PT::Play, "Play", "播放", "播放"},
    {PT::Pause, "Pause", "暂停", "暫停"},
    {PT::Stop, "Stop", "停止", "停止"},
    {PT::Back10Seconds, "Back 10 seconds", "快退 10 秒", "倒退 10 秒"},
    {PT::Forward10Seconds, "Forward 10 seconds", "快进 10 秒", "快轉 10 秒"},
    {PT::Jump3Seconds, "Jump 3 seconds", "跳转 3 秒", "跳轉 3 秒"},
    {PT::Forward1Minute, "Forward 1 minute", "前进 1 分钟", "前進 1 分鐘"},
    {PT::Jump5Minutes, "Jump 5 minutes", "跳转 5 分钟", "跳轉 5 分鐘"},
    {PT::Faster, "Faster", "加速", "加速"},
    {PT::Slower, "Slower", "减速", "減速"},
    {PT::NormalSpeed, "Normal speed", "恢复正常速度", "恢復正常速度"},
    {PT::JumpToTime, "Jump to time", "跳到时间", "跳到時間"},
    {PT::ShowPosition, "Show position", "显示当前位置", "顯示目前位置"},
    {PT::Repeat, "Repeat", "重复模式", "重複模式"},
    {PT::Volume, "Volume", "音量", "音量"},
    {PT::Mute, "Mute", "静音", "靜音"},
    {PT::NextAudioTrack, "Next audio track", "下一音轨", "下一音軌"},
    {PT::NextSubtitle, "Next subtitle", "下一字幕", "下一字幕"},
    {PT::SubtitlesOnOff, "Subtitles on/off", "字幕开关", "字幕開關"},
    {PT::FullScreen, "Full screen", "全屏", "全螢幕"},
    {PT::AspectRatio, "Aspect ratio", "宽高比", "長寬比"},
    {PT::PictureSize, "Picture size", "画面尺寸", "畫面尺寸"},
    {PT::Zoom, "Zoom", "缩放", "縮放"},
    {PT::Snapshot, "Snapshot", "截图", "截圖"},
    {PT::ShowHideControls, "Show/hide controls", "显示/隐藏控制层", "顯示/隱藏控制層"},
    {PT::PlaybackSpeed, "Playback speed", "播放速度", "播放速度"},
    {PT::SleepTimer, "Sleep timer", "睡眠定时", "睡眠定時"},
    {PT::Off, "Off", "关闭", "關閉"},
    {PT::Minutes, " minutes", " 分钟", " 分鐘"},
    {PT::EndOfItem, "End of item", "本集结束后", "本集結束後"},
    {PT::OriginalRotation, "Original (0°)", "原始方向（0°）", "原始方向（0°）"},
    {PT::Sync, "Sync", "同步", "同步"},
    {PT::DelayNote, "Positive values play audio or show subtitles later.", "正值表示声音或字幕延后。",
     "正值表示聲音或字幕延後。"},
    {PT::NotAvailable, "Not available for this player", "当前播放器不支持", "目前播放器不支援"},
    {PT::PlaybackControls, "Playback controls", "播放控制", "播放控制"},
    {PT::Back1Minute, "Back 1 minute", "后退 1 分钟", "倒退 1 分鐘"},
    {PT::RepeatThisItem, "Repeat this item", "单项循环", "單項循環"},
    {PT::NoRepeat, "No repeat", "不重复", "不重複"},
    {PT::ExitFullScreen, "Exit full screen", "退出全屏", "結束全螢幕"},
    {PT::Default, "Default", "默认", "預設"},
    {PT::VideoRotation, "Video rotation", "画面旋转", "畫面旋轉"},
    {PT::View, "View", "视图", "檢視"},
    {PT::AdvancedToolsRow, "Advanced tools row", "高级工具行", "進階工具列"},
    {PT::SettingsAndEffects, "Settings & effects", "设置与效果", "設定與效果"},
    {PT::OpenFile, "Open file", "打开文件", "開啟檔案"},
};
// clang-format on

}  // namespace

// Mute with "zh_Hant", for example, answers "靜音".
QString playerPanelText(PlayerPanelText id, const QString& localeName) {
  return textTableCell(kPlayerPanelTextRows, id, localeName);
}

// Takes its arguments in the opposite order to the lookup by locale name, which keeps the two
// overloads apart. The locale is read again on each call, so calling this once more after a
// language change is enough to get the new wording.
QString playerPanelText(const QWidget* context, PlayerPanelText id) {
  return playerPanelText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
