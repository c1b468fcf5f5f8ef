#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>

class QLabel;
#include <QPushButton>
class QSlider;
class QHBoxLayout;
class QVBoxLayout;

namespace cdl::platform {
class BinaryMessenger;
}

namespace cdl::player {

class PlayerPage;
class PlayerVideoLayer;
class PlayerSeekBar;
class PlayerStatusChipRow;
class PlayerReadSpeedLabel;

// A round glyph button of the bars; its tooltip is its accessible name.
class PageIconButton : public QToolButton {
  Q_OBJECT
 public:
  PageIconButton(const QString& objectName, char32_t glyph, int size, int iconSize,
                 QWidget* parent);
  void setGlyph(char32_t glyph);
  void setText(const QString& text);
  void setActive(bool active);
  char32_t glyph() const { return glyph_; }
  // A small badge under the glyph ("10" on the skip buttons).
  void setBadge(const QString& badge) { badge_ = badge; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  char32_t glyph_;
  int iconSize_;
  bool active_ = false;
  QString badge_;
};

// The video area: the engine's view under a surface that takes the pointer.
class PlayerVideoSurface : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerVideoSurface(PlayerPage* page);
  void setEngineView(QWidget* view);
  PlayerVideoLayer* layer() const { return layer_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  PlayerPage* page_;
  PlayerVideoLayer* layer_;
  QTimer clickTimer_;
  QTimer longPress_;
  bool boosted_ = false;
  bool doubleClicked_ = false;
};

class PlayerTopBar : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerTopBar(PlayerPage* page);
  void refresh();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  PlayerPage* page_;
  PageIconButton* back_;
  QWidget* backSpacer_;
  QLabel* title_;
  QLabel* secondary_;
  PlayerStatusChipRow* chips_;
  PageIconButton* pip_;
  PageIconButton* more_;
  PageIconButton* close_;
};

class PlayerBottomBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMargin = 12;
  explicit PlayerBottomBar(PlayerPage* page);
  void refresh();
  QWidget* tracksButton() const { return tracks_; }
  QWidget* speedButton() const { return speed_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  PlayerPage* page_;
  QWidget* transport_;
  QWidget* seek_;
  PlayerSeekBar* seekBar_;
  PageIconButton* skipBack_;
  PageIconButton* play_;
  PageIconButton* skipForward_;
  QLabel* time_;
  PlayerReadSpeedLabel* readSpeed_;
  QWidget* volumeBox_;
  PageIconButton* mute_;
  QSlider* volume_;
  QLabel* volumeValue_;
  PageIconButton* tracks_;
  QPushButton* speed_;
  PageIconButton* settings_;
  PageIconButton* fullscreen_;
  PageIconButton* pip_;
  bool volumeHovered_ = false;
};

// Takes every click over the player area while a panel floats, and closes the panel.
class PlayerPanelBarrier : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerPanelBarrier(PlayerPage* page);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  PlayerPage* page_;
};

// The floating surface of the tracks, speed, sleep and help panels; their contents fill it.
class PlayerPopoverHost : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerPopoverHost(PlayerPage* page);
  QWidget* content() const { return content_; }
  void setContentWidth(int width);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* content_;
};

// The settings side panel: header, tabs and the tab's content.
class PlayerSidePanel : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerSidePanel(PlayerPage* page);
  void refresh();
  QWidget* content() const { return content_; }
  // Off: a panel with its own header and tabs fills the side panel.
  void setChromeShown(bool shown);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PlayerPage* page_;
  QWidget* chrome_ = nullptr;
  QLabel* title_;
  PageIconButton* close_;
  QList<QPushButton*> tabs_;
  QWidget* content_;
};

}  // namespace cdl::player
