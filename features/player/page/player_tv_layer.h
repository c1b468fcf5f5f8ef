#pragma once

#include <QHash>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "features/player/page/player_page_model.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace cdl {
class TvAction;
}

namespace cdl::player {

class PlayerPage;
class PlayerTvSeekView;

// The television body over the video: a shade and large focusable controls while the controls
// are shown, and the side list of the audio, subtitle or speed panel. Views carry the keys
// "tv-player-<name>", "tv-panel-scope-<panel>", "tv-panel-<panel>" and "tv-option-<suffix>".
class PlayerTvLayer : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerTvLayer(PlayerPage* page);

  // Redraws from the page's state (every snapshot and page change).
  void refresh();
  // "back", "seek", "play", "rewind", "forward", "audio", "subtitles", "speed".
  TvAction* control(const QString& name) const { return controls_.value(name); }
  QWidget* panelScope() const { return panel_; }
  QList<TvAction*> panelRows() const;
  // Moves focus inside the side list, wrapping at its ends; false for left and right.
  bool movePanelFocus(int step);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TvAction* makeControl(const QString& name, char32_t icon, QWidget* parent);
  void setControl(const QString& name, const QString& label, char32_t icon,
                  std::function<void()> action);
  void refreshPanel();
  void rebuildPanelRows(PlayerPanel panel);
  void layoutChildren();

  PlayerPage* page_;
  QWidget* controlsBox_ = nullptr;
  QLabel* title_ = nullptr;
  PlayerTvSeekView* seekView_ = nullptr;
  QHash<QString, TvAction*> controls_;
  QWidget* panel_ = nullptr;
  QScrollArea* panelScroll_ = nullptr;
  QWidget* panelList_ = nullptr;
  QVBoxLayout* panelRowsLayout_ = nullptr;
  QLabel* panelHeading_ = nullptr;
  TvAction* closeRow_ = nullptr;
  QList<TvAction*> rows_;
  std::optional<PlayerPanel> shownPanel_;
  QString rowsSignature_;
};

}  // namespace cdl::player
