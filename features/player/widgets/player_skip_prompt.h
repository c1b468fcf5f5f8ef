#pragma once

#include <QCoroTask>
#include <QFrame>
#include <QPointer>
#include <functional>
#include <optional>

#include "capabilities/media_processing/season_skip_service.h"
#include "packages/playback/player_backend.h"

class QMenu;
class QPushButton;
class QToolButton;

namespace cdl::player {

// The floating offer to skip the intro or outro the position lies in, with a menu to set the
// interval's start or end to the current position or to hide the offer for this playback.
// Without a skip store (a player window, a shell without media processing) it never shows.
class PlayerSkipPrompt : public QFrame {
  Q_OBJECT
 public:
  using Seek = std::function<QCoro::Task<void>(playback::Micros)>;
  PlayerSkipPrompt(playback::PlayerBackend* backend, SeasonSkipService* store, Seek seek,
                   QWidget* parent = nullptr);
  ~PlayerSkipPrompt() override;

  // A different resource (instance or item id) starts over; the same one changes nothing.
  void setResource(std::optional<ResourceRef> resource);
  // Whether the prompt may show at all (the player can control media).
  void setAllowed(bool allowed);
  void redraw();

  const QList<SkipSegment>& segments() const { return segments_; }
  std::optional<SkipSegment> offered() const { return offered_; }
  QPushButton* skipButton() const { return skip_; }
  QToolButton* menuButton() const { return menuButton_; }
  QMenu* menu() const { return menu_; }
  // The menu's entries by value: "start", "end", "dismiss".
  QCoro::Task<void> choose(QString value);

 Q_SIGNALS:
  // The segments were (re)loaded.
  void loaded();
  // The offered segment came, went or changed: the host places the prompt again.
  void offerChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void startOver();
  QCoro::Task<void> load();
  void retranslate();

  QPointer<playback::PlayerBackend> backend_;
  QPointer<SeasonSkipService> store_;
  Seek seek_;
  std::optional<ResourceRef> resource_;
  bool allowed_ = true;
  QList<SkipSegment> segments_;
  std::optional<QString> hiddenKind_;
  std::optional<SkipSegment> offered_;
  qint64 positionMs_ = 0;
  int loadGeneration_ = 0;
  QMetaObject::Connection subscription_;
  QPushButton* skip_ = nullptr;
  QToolButton* menuButton_ = nullptr;
  QMenu* menu_ = nullptr;
};

}  // namespace cdl::player
