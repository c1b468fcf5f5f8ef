#pragma once

#include <QPointer>
#include <optional>

#include "core/capabilities/metadata_types.h"
#include "features/library/detail/sections/detail_section_rules.h"
#include "features/library/detail_kit/pressable.h"

namespace cdl {

class ArtworkService;
class DetailCard;
class DetailSectionText;

// A picture that covers its box: the artwork when there is one, else the art placeholder.
QWidget* detailCardPicture(ArtworkService* service, const std::optional<ArtworkDescriptor>& art,
                           int decodeWidth);

// An episode or extra: a 16:9 card 210 wide with its watched badge or progress bar, and the
// caption under it. Plays its item when it has an action.
class EpisodeCard : public Pressable {
  Q_OBJECT
 public:
  static constexpr int kWidth = 210;

  // picture: owned; progress in 0..1 (none: no bar); caption: the shown text, label the
  // announced one.
  EpisodeCard(QWidget* picture, bool watched, std::optional<double> progress, QString caption,
              QString label, Action action, QWidget* parent = nullptr);

  DetailCard* card() const { return card_; }
  DetailSectionText* caption() const { return caption_; }

 protected:
  void activeStateChanged(bool active) override;

 private:
  DetailCard* card_;
  DetailSectionText* caption_;
};

// A collection member: a 2:3 card 110 wide with its score, the title and the date line. The
// page's own item is always highlighted and has no action.
class PosterCard : public Pressable {
  Q_OBJECT
 public:
  static constexpr int kWidth = 110;

  PosterCard(QWidget* picture, std::optional<QString> score, QString title, QString date,
             bool current, Action action, QWidget* parent = nullptr);
  DetailCard* card() const { return card_; }
  bool current() const { return current_; }

 protected:
  void activeStateChanged(bool active) override;

 private:
  DetailCard* card_;
  bool current_;
};

// One person of the cast shelf: the photo square (or the initial), the name and the role.
// Announced as one node: the name and, with a role, ", " and the role.
class PersonTile : public QWidget {
  Q_OBJECT
 public:
  PersonTile(ArtworkService* service, const DetailPerson& person, QWidget* parent = nullptr);
  const DetailPerson& person() const { return person_; }
  // The photo's artwork view, or null when the initial block shows.
  QWidget* photo() const { return photo_; }

 private:
  DetailPerson person_;
  QWidget* photo_ = nullptr;
};

}  // namespace cdl
