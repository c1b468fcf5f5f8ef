#pragma once

#include "l10n/app_localizations.h"

namespace cdl {

// Simplified Chinese.
class AppLocalizationsZh : public AppLocalizations {
 public:
  QString localeName() const override { return QStringLiteral("zh"); }
  QString paletteDark() const override { return QStringLiteral("深色"); }
  QString paletteLight() const override { return QStringLiteral("浅色"); }
  QString paletteBlueRadiance() const override { return QStringLiteral("蓝色光辉"); }
  QString palettePurpleHaze() const override { return QStringLiteral("紫色迷雾"); }
  QString paletteSystem() const override { return QStringLiteral("跟随系统"); }
  QString preferenceSaveFailed() const override { return QStringLiteral("无法保存偏好设置"); }
  QString copy() const override { return QStringLiteral("复制"); }
  QString cut() const override { return QStringLiteral("剪切"); }
  QString paste() const override { return QStringLiteral("粘贴"); }
  QString selectAll() const override { return QStringLiteral("全选"); }
  QString backButtonTooltip() const override { return QStringLiteral("返回"); }
  QString assistantAsk() const override { return QStringLiteral("提问"); }
  QString appearanceTitle() const override { return QStringLiteral("外观"); }
};

// Simplified Chinese with the script named; the same texts.
class AppLocalizationsZhHans : public AppLocalizationsZh {
 public:
  QString localeName() const override { return QStringLiteral("zh_Hans"); }
};

// Traditional Chinese.
class AppLocalizationsZhHant : public AppLocalizationsZh {
 public:
  QString localeName() const override { return QStringLiteral("zh_Hant"); }
  QString paletteDark() const override { return QStringLiteral("深色"); }
  QString paletteLight() const override { return QStringLiteral("淺色"); }
  QString paletteBlueRadiance() const override { return QStringLiteral("藍色光輝"); }
  QString palettePurpleHaze() const override { return QStringLiteral("紫色迷霧"); }
  QString paletteSystem() const override { return QStringLiteral("跟隨系統"); }
  QString preferenceSaveFailed() const override { return QStringLiteral("無法儲存偏好設定"); }
  QString copy() const override { return QStringLiteral("複製"); }
  QString cut() const override { return QStringLiteral("剪下"); }
  QString paste() const override { return QStringLiteral("貼上"); }
  QString selectAll() const override { return QStringLiteral("全選"); }
  QString backButtonTooltip() const override { return QStringLiteral("返回"); }
  QString assistantAsk() const override { return QStringLiteral("提問"); }
  QString appearanceTitle() const override { return QStringLiteral("外觀"); }
};

}  // namespace cdl
