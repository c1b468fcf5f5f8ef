#pragma once

#include <QList>
#include <QWidget>

#include "features/library/detail_kit/pressable.h"

class QMenu;

namespace cdl {

class DetailChip;
class DetailSectionText;
class EpisodeShelfState;

// The episode section of a series: header, shelf and the chips of blocks of ten. Keeps the
// selected chip on the chunk in view as the shelf scrolls.
class EpisodeSectionView : public QWidget {
  Q_OBJECT
 public:
  EpisodeSectionView(EpisodeShelfState& shelf, QWidget* parent = nullptr);
  void setChips(QList<DetailChip*> chips);
  const QList<DetailChip*>& chips() const { return chips_; }

 private:
  void selectChunk(int chunk);

  QList<DetailChip*> chips_;
};

// A pressable text ("View all"): `text` while active, `secondary` otherwise.
class DetailTextLink : public Pressable {
  Q_OBJECT
 public:
  DetailTextLink(const QString& text, Action action, QWidget* parent = nullptr);
  DetailSectionText* label() const { return label_; }

 protected:
  void activeStateChanged(bool active) override;

 private:
  DetailSectionText* label_;
};

// The anchor of the season menu: the title and a drop-down indicator; its action toggles the
// menu.
class SeasonMenuAnchor : public Pressable {
  Q_OBJECT
 public:
  SeasonMenuAnchor(QWidget* title, QMenu* menu, QWidget* parent = nullptr);
  QMenu* menu() const { return menu_; }

 private:
  void toggle();

  QMenu* menu_;
};

}  // namespace cdl
