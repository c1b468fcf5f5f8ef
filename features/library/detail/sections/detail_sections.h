#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "core/util/json.h"
#include "data/library/media_models.h"
#include "features/library/detail/sections/detail_section_rules.h"

class QWidget;

namespace cdl {

class DetailSectionsHost;

// Builds the information block and the column of sections below the hero of the media detail
// page: the episode section of a series, the collection shelf of a film, extras, cast and crew,
// genres. Stateless: the page makes one on every build and places what it returns; every view
// reads the host afresh. Views are returned as hidden children of the page (for its theme) for the
// page to place.
class DetailSections {
 public:
  // context: the page, for its language and theme.
  DetailSections(DetailSectionsHost& host, const QWidget* context);

  // The sections that have something to show, 36 apart.
  QWidget* sections(const OrderedJson& fields);
  // The action column in a box 200 wide beside the facts, aligned at the bottom.
  QWidget* wideInfo(const QString& title, const OrderedJson& fields);
  // The action column centred and at most 420 wide over the facts.
  QWidget* narrowInfo(const QString& title, const OrderedJson& fields);
  // Title art, Play and (while sync is on) the watch-history button.
  QWidget* actionColumn(const QString& title);
  // The title logo, or the title as text when the item has no logo candidate.
  QWidget* titleArt(const QString& title);
  QWidget* facts(const QString& title, const OrderedJson& fields);
  // "12 episodes" for the selected season of a series; none without episodes.
  std::optional<QString> episodeCountLine();
  // The whole overview in a dialog over the window.
  void showOverview(const QString& title, const QString& overview);
  // Each gives none when it has nothing to show.
  QWidget* genreSection(const OrderedJson& fields);
  QWidget* castSection(const OrderedJson& fields);
  QWidget* extrasSection();
  QWidget* collectionSection();
  QWidget* person(const DetailPerson& person);
  QWidget* posterCard(const MediaItem& member);

  // The episode section of a series: always one view.
  QWidget* episodeSection();
  // The section title: "Season N", "Episodes" for episodes without a season, "No episodes yet."
  // when there is none.
  QString episodeSectionTitle(const std::optional<MediaItem>& season,
                              const QList<MediaItem>& episodes) const;
  // Animates the episode shelf to an offset (clamped); nothing while it is not shown.
  void scrollEpisodes(double target);
  // Pushes the full episode list ("AppPage") over the detail page.
  void openEpisodeList(const std::optional<MediaItem>& season, const QList<MediaItem>& episodes);
  QWidget* episodeRow(const MediaItem& episode, QWidget* listPage);
  // One 210 wide card with its caption; label: the extras shelf's title for the item.
  QWidget* episodeCard(const MediaItem& item, const std::optional<QString>& label = std::nullopt);

 private:
  QString localeName() const;
  // The page the views are made under until the page places them: they take its theme.
  QWidget* page() const;
  QWidget* sectionHeader(QWidget* title, QList<QWidget*> trailing = {}) const;

  DetailSectionsHost& host_;
  const QWidget* context_;
};

}  // namespace cdl
