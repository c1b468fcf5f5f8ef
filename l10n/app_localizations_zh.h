/*
 * Supplies the Chinese wording of the application's texts as a small class chain.
 * AppLocalizationsZh holds the Simplified texts, AppLocalizationsZhHans inherits them and changes
 * only the locale name, and AppLocalizationsZhHant replaces them with Traditional ones.
 * lookupAppLocalizations picks among the three by script alone, and uses the first for Chinese
 * with no script or one other than Hans and Hant. The objects have no state and return fixed
 * strings.
 */
#pragma once

#include "l10n/app_localizations.h"

namespace cdl {

// Simplified Chinese.
class AppLocalizationsZh : public AppLocalizations {
 public:
  // Names the variant without a script. Both subclasses must override it, or their objects would
  // report "zh" and could no longer be told apart by name.
  QString localeName() const override { return QStringLiteral("zh"); }
  QString paletteDark() const override { return QStringLiteral("深色"); }
  QString paletteLight() const override { return QStringLiteral("浅色"); }
  QString paletteBlueRadiance() const override { return QStringLiteral("蓝色光辉"); }
  QString palettePurpleHaze() const override { return QStringLiteral("紫色迷雾"); }
  QString paletteSystem() const override { return QStringLiteral("跟随系统"); }
  // An edit here also changes zh_Hans, which inherits it, but not zh_Hant, which has its own
  // wording.
  QString preferenceSaveFailed() const override { return QStringLiteral("无法保存偏好设置"); }
  QString copy() const override { return QStringLiteral("复制"); }
  QString cut() const override { return QStringLiteral("剪切"); }
  QString paste() const override { return QStringLiteral("粘贴"); }
  QString selectAll() const override { return QStringLiteral("全选"); }
  QString backButtonTooltip() const override { return QStringLiteral("返回"); }
  // destinationAsk uses the same word; the two are separate texts and have to be edited
  // separately.
  QString assistantAsk() const override { return QStringLiteral("提问"); }
  QString shellChooseVersion() const override {
    return QStringLiteral("选择一个版本。每个版本都有自己的播放进度。");
  }
  QString appearanceTitle() const override { return QStringLiteral("外观"); }
  QString playerAdjustmentFailed() const override { return QStringLiteral("调整失败，请重试。"); }
  QString playerHistoryFailed() const override {
    return QStringLiteral("观看记录暂时无法保存，仍可继续播放");
  }
  QString playerSleepPaused() const override { return QStringLiteral("睡眠定时已暂停播放"); }
  QString playerStopFailed() const override { return QStringLiteral("停止播放失败，请重试返回"); }
  QString pictureInPictureFailed() const override {
    return QStringLiteral("无法进入画中画，请重试。");
  }
  QString shellLoading() const override { return QStringLiteral("加载中…"); }
  QString shellLoadFailed() const override { return QStringLiteral("无法打开媒体库，请重试。"); }
  QString shellRetry() const override { return QStringLiteral("重试"); }
  QString shellUnavailable() const override { return QStringLiteral("不可用"); }
  QString shellPlaybackUnavailable() const override {
    return QStringLiteral("当前平台不支持播放。");
  }
  QString shellPlayerWindowFailed() const override {
    return QStringLiteral("播放窗口无法启动，已改为在此播放。");
  }
  QString shellHistoryUnavailable() const override {
    return QStringLiteral("此历史记录对应的资源已不可用。");
  }
  QString shellOpenFailed() const override {
    return QStringLiteral("无法打开此项目，请检查文件或媒体源连接。");
  }
  QString destinationHome() const override { return QStringLiteral("首页"); }
  QString destinationSources() const override { return QStringLiteral("媒体源"); }
  QString destinationAsk() const override { return QStringLiteral("提问"); }
  QString destinationSettings() const override { return QStringLiteral("设置"); }
  QString shellAddVideos() const override { return QStringLiteral("添加视频"); }
  // The base class declares the picker texts as pure virtual, so this class must define them; its
  // subclasses need not.
  QString pickerVideoAndAudio() const override { return QStringLiteral("视频和音频"); }
  QString pickerAllFiles() const override { return QStringLiteral("所有文件"); }
};

// Simplified Chinese with the script named; the same texts.
class AppLocalizationsZhHans : public AppLocalizationsZh {
 public:
  // The only difference from the parent. A text that should differ between zh and zh_Hans would
  // have to be overridden here.
  QString localeName() const override { return QStringLiteral("zh_Hans"); }
};

// Traditional Chinese.
class AppLocalizationsZhHant : public AppLocalizationsZh {
 public:
  // This class overrides every text that AppLocalizationsZh defines. The compiler does not enforce
  // that: a text added to the parent and forgotten here still builds, and would appear in
  // Simplified Chinese among Traditional ones.
  QString localeName() const override { return QStringLiteral("zh_Hant"); }
  // Written the same in both scripts, as are a few other short words. Repeating it keeps this
  // variant's wording unchanged when the Simplified text is edited.
  QString paletteDark() const override { return QStringLiteral("深色"); }
  QString paletteLight() const override { return QStringLiteral("淺色"); }
  QString paletteBlueRadiance() const override { return QStringLiteral("藍色光輝"); }
  QString palettePurpleHaze() const override { return QStringLiteral("紫色迷霧"); }
  QString paletteSystem() const override { return QStringLiteral("跟隨系統"); }
  QString preferenceSaveFailed() const override { return QStringLiteral("無法儲存偏好設定"); }
  QString copy() const override { return QStringLiteral("複製"); }
  // The wording differs, not just the characters: Simplified says "剪切". Converting the parent's
  // texts character by character would therefore not give this list.
  QString cut() const override { return QStringLiteral("剪下"); }
  QString paste() const override { return QStringLiteral("貼上"); }
  QString selectAll() const override { return QStringLiteral("全選"); }
  QString backButtonTooltip() const override { return QStringLiteral("返回"); }
  QString assistantAsk() const override { return QStringLiteral("提問"); }
  QString shellChooseVersion() const override {
    return QStringLiteral("選擇一個版本。每個版本都有自己的播放進度。");
  }
  QString appearanceTitle() const override { return QStringLiteral("外觀"); }
  QString playerAdjustmentFailed() const override { return QStringLiteral("調整失敗，請重試。"); }
  QString playerHistoryFailed() const override {
    return QStringLiteral("觀看紀錄暫時無法儲存，仍可繼續播放");
  }
  QString playerSleepPaused() const override { return QStringLiteral("睡眠定時已暫停播放"); }
  QString playerStopFailed() const override { return QStringLiteral("停止播放失敗，請重試返回"); }
  QString pictureInPictureFailed() const override {
    // Another term of its own: "子母畫面" here stands against "画中画" in the Simplified text.
    return QStringLiteral("無法進入子母畫面，請重試。");
  }
  QString shellLoading() const override { return QStringLiteral("載入中…"); }
  QString shellLoadFailed() const override {
    return QStringLiteral("無法開啟媒體庫，請再試一次。");
  }
  QString shellRetry() const override { return QStringLiteral("重試"); }
  QString shellUnavailable() const override { return QStringLiteral("無法使用"); }
  QString shellPlaybackUnavailable() const override {
    return QStringLiteral("目前平台不支援播放。");
  }
  QString shellPlayerWindowFailed() const override {
    return QStringLiteral("播放視窗無法啟動，已改為在此播放。");
  }
  QString shellHistoryUnavailable() const override {
    return QStringLiteral("此歷史記錄對應的資源已無法使用。");
  }
  QString shellOpenFailed() const override {
    return QStringLiteral("無法開啟此項目，請檢查檔案或媒體來源連線。");
  }
  QString destinationHome() const override { return QStringLiteral("首頁"); }
  QString destinationSources() const override { return QStringLiteral("媒體來源"); }
  QString destinationAsk() const override { return QStringLiteral("提問"); }
  QString destinationSettings() const override { return QStringLiteral("設定"); }
  // Both words differ from the Simplified "添加视频", so a new text needs a real Traditional
  // translation.
  QString shellAddVideos() const override { return QStringLiteral("新增影片"); }
  QString pickerVideoAndAudio() const override { return QStringLiteral("影片和音訊"); }
  QString pickerAllFiles() const override { return QStringLiteral("所有檔案"); }
};

}  // namespace cdl
