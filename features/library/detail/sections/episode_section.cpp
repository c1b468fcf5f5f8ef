/*
 * Builds the episode part of a media detail page and the separate page that lists the same
 * episodes in rows. episodeSection() reads the seasons, the selected season and its episodes from
 * the controller, then makes a fresh widget tree: header, optional season menu, shelf of cards and
 * optional chips. The scroll offset and the current chunk live in the host's EpisodeShelfState, so
 * they outlast a rebuild. Buttons and chips move the shelf through that state, and its
 * chunkChanged signal leads back to the chips. Playing goes through the host's playMedia().
 */
#include <QBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <limits>

#include "data/library/library_service.h"
#include "data/metadata/metadata_repository.h"
#include "features/library/artwork/metadata_artwork.h"
#include "features/library/detail/media_detail_controller.h"
#include "features/library/detail/sections/detail_section_cards.h"
#include "features/library/detail/sections/detail_section_widgets.h"
#include "features/library/detail/sections/detail_sections.h"
#include "features/library/detail/sections/detail_sections_host.h"
#include "features/library/detail/sections/episode_section_view.h"
#include "features/library/detail/sections/episode_shelf_state.h"
#include "features/library/detail_kit/detail_colors.h"
#include "features/library/detail_kit/detail_section_layout.h"
#include "features/library/detail_kit/detail_views.h"
#include "features/library/detail_kit/glass_button.h"
#include "l10n/detail_sections_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/app_page.h"
#include "ui/components/app_text.h"
#include "ui/components/content_row.h"
#include "ui/components/follow_language.h"
#include "ui/tokens/app_spacing.h"

namespace cdl {

namespace {

using EST = DetailSectionsText;

// Gives a menu entry its icon: a check mark, or an empty picture of the same size so that the
// labels of unselected seasons line up with the selected one. The 36 by 36 pixels at ratio 2 make
// 18 by 18 logical units, and the painter works in those units.
QPixmap episodeMenuCheck(bool checked) {
  QPixmap pixmap(18 * 2, 18 * 2);
  pixmap.setDevicePixelRatio(2);
  // A new QPixmap holds undefined pixels, so the fill is needed for the unchecked icon as well.
  pixmap.fill(Qt::transparent);
  if (checked) {
    QPainter painter(&pixmap);
    paintDetailIcon(painter, DetailIcon::Check, QRectF(1, 1, 16, 16), Qt::white);
  }
  return pixmap;
}

// Reads one metadata field as display text. A missing key, a null value or fields that are no
// object all give an empty string. Strings are taken out directly because dump() would put quotes
// around them; other values keep their JSON form, so the number 7 becomes "7".
QString episodeFieldText(const OrderedJson& fields, const char* key) {
  if (!fields.is_object() || !fields.contains(key) || fields[key].is_null()) return {};
  const OrderedJson& value = fields[key];
  return value.is_string() ? QString::fromStdString(value.get<std::string>())
                           : QString::fromStdString(value.dump());
}

// The 112 by 63 picture of an episode row.
class EpisodeRowPicture : public QWidget {
 public:
  // The size is fixed first because the artwork child takes its geometry from rect() once, and no
  // layout adjusts it later.
  EpisodeRowPicture(ArtworkService* service, const std::optional<ArtworkDescriptor>& art) {
    setFixedSize(112, 63);
    if (art) {
      MetadataArtworkOptions options;
      options.width = 112;
      options.height = 63;
      options.decodeWidthLimit = 600;
      options.fadeIn = false;
      auto* artwork = new MetadataArtwork(service, *art, options, this);
      artwork->setGeometry(rect());
    }
    hasArt_ = art.has_value();
  }

 protected:
  // The rounded plate is painted with or without artwork; the artwork child draws above it. Only
  // without artwork does the film icon appear, centred by hand: at 112 by 63 its 24 by 24 box
  // starts at (44, 19.5).
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const DetailColors colors = DetailColors::of(this);
    painter.setBrush(colors.chip);
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
    if (!hasArt_) {
      paintDetailIcon(painter, DetailIcon::Film,
                      QRectF(width() / 2.0 - 12, height() / 2.0 - 12, 24, 24), colors.muted);
    }
  }

 private:
  bool hasArt_ = false;
};

}  // namespace

// The view is the receiver of the connection, so Qt drops it when the view is destroyed. The shelf
// state can therefore outlive many rebuilt views without calling into an old one.
EpisodeSectionView::EpisodeSectionView(EpisodeShelfState& shelf, QWidget* parent)
    : QWidget(parent) {
  connect(&shelf, &EpisodeShelfState::chunkChanged, this, &EpisodeSectionView::selectChunk);
}

// Stores plain pointers without taking ownership: the chips belong to the chip row inside this
// view. Nothing is selected here, since episodeSection() creates each chip with its selected state
// already set.
void EpisodeSectionView::setChips(QList<DetailChip*> chips) { chips_ = std::move(chips); }

// Sets every chip, not just the new one, so exactly one ends up selected. The chunk comes from the
// scroll offset and is not bound to the number of chips, hence the clamp: chunk 3 with two chips
// selects index 1.
void EpisodeSectionView::selectChunk(int chunk) {
  // Few episodes may mean no chips, and the signal can arrive before setChips(). Without this
  // return the clamp would get an upper bound of -1, below its lower one, which std::clamp does
  // not permit.
  if (chips_.isEmpty()) return;
  const int selected = std::clamp(chunk, 0, static_cast<int>(chips_.size()) - 1);
  for (int k = 0; k < chips_.size(); ++k) chips_[k]->setSelected(k == selected);
}

// The text is drawn by a child label, so it is also passed on as the semantic label of the
// pressable itself. The fixed size policy keeps the label at its own size instead of letting the
// layout stretch it.
DetailTextLink::DetailTextLink(const QString& text, Action action, QWidget* parent)
    : Pressable(std::move(action), parent) {
  setSemanticLabel(text);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  label_ = new DetailSectionText(text, 14, 500, DetailTextRole::Secondary);
  label_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  row->addWidget(label_);
}

void DetailTextLink::activeStateChanged(bool active) {
  label_->setRole(active ? DetailTextRole::Text : DetailTextRole::Secondary);
  Pressable::activeStateChanged(active);
}

// Takes over both widgets: the title through the layout, the menu as a child, so the menu is
// deleted with the anchor. The base class starts with an empty action and gets the real one at the
// end of the constructor.
SeasonMenuAnchor::SeasonMenuAnchor(QWidget* title, QMenu* menu, QWidget* parent)
    : Pressable({}, parent), menu_(menu) {
  // QWidget::setParent() without flags would clear the window flags and turn the menu into an
  // embedded child. Passing them on keeps it a popup and keeps the frameless flag set in
  // episodeSection().
  menu->setParent(this, menu->windowFlags());
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  row->addWidget(title);
  row->addWidget(new DetailIconView(DetailIcon::ChevronDown, 18));
  row->addStretch(1);
  setAction([this] { toggle(); });
}

void SeasonMenuAnchor::toggle() {
  if (menu_->isVisible()) {
    menu_->close();
    return;
  }
  // The menu opens at the anchor's lower left corner. popup() returns at once, unlike exec(), so
  // the choice arrives later through the triggered signal of the season's action.
  menu_->popup(mapToGlobal(QPoint(0, height())));
}

// A selected season names the section even when it has no episodes; a season without a number
// counts as number 0. episodeSection() does not use this title in its empty case, where it shows
// the "no episodes" text itself.
QString DetailSections::episodeSectionTitle(const std::optional<MediaItem>& season,
                                            const QList<MediaItem>& episodes) const {
  if (season) return detailSeasonTitle(context_, season->season.value_or(0));
  // Episodes straight under the series (or a season's own page) have no season to name.
  if (!episodes.isEmpty()) return detailSectionsText(context_, EST::Episodes);
  return detailSectionsText(context_, EST::NoEpisodes);
}

// Returns a new view that already has the page as its parent; the caller only has to place it. The
// order inside matters: the shelf must exist before its scroll bar can be attached, and the chips
// are handed to the view once all of them are made.
QWidget* DetailSections::episodeSection() {
  MediaDetailController& controller = host_.detailController();
  EpisodeShelfState& shelfState = host_.episodeShelf();
  const QList<MediaItem> seasons = controller.seasons();
  const std::optional<MediaItem> season = controller.selectedSeason(seasons);
  const QList<MediaItem> episodes = controller.episodesOf(season);
  const QString title = episodeSectionTitle(season, episodes);

  // Made under the page, so that every view in it finds the page's theme from the start.
  auto* view = new EpisodeSectionView(shelfState, page());
  view->setObjectName(QStringLiteral("detail-section-episodes"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // With nothing to show, only the header is built. No scroll bar is attached on this path, so the
  // kept offset stays as it is.
  if (episodes.isEmpty()) {
    QWidget* none = detailSectionTitleText(detailSectionsText(context_, EST::NoEpisodes));
    none->setObjectName(QStringLiteral("detail-episodes-title"));
    auto* header = sectionHeader(none);
    header->setObjectName(QStringLiteral("detail-episodes-header"));
    column->addWidget(header);
    return view;
  }

  // The callbacks below capture the host and the context widget instead of `this`, and make their
  // own DetailSections when they need one. The section thus does not depend on this builder living
  // on, but the host and the context must outlive the widgets.
  DetailSectionsHost* host = &host_;
  const QWidget* context = context_;
  QWidget* titleRow = detailSectionTitleText(title);
  titleRow->setObjectName(QStringLiteral("detail-episodes-title"));
  // A choice needs at least two seasons; with fewer the title stays plain text without a menu.
  if (seasons.size() >= 2) {
    auto* menu = new QMenu;
    menu->setObjectName(QStringLiteral("detail-season-menu"));
    menu->setAccessibleName(title);
    // The frameless flag and the translucent background belong with the rounded corners in the
    // style sheet: without them the rectangular menu window would show behind the corners.
    menu->setWindowFlags(menu->windowFlags() | Qt::FramelessWindowHint);
    menu->setAttribute(Qt::WA_TranslucentBackground);
    menu->setStyleSheet(
        QStringLiteral(
            "QMenu{background:rgba(42,42,46,240);border:none;border-radius:10px;padding:6px 0;}"
            "QMenu::item{color:%1;padding:7px 18px 7px 8px;font-size:14px;}"
            "QMenu::item:selected{background:rgba(255,255,255,30);}"
            "QMenu::icon{padding-left:8px;}")
            // The surface is dark in the light look too: the dark look's foreground reads on it.
            .arg(DetailColors::from(AppTheme::dark()).text.name()));
    for (const MediaItem& entry : seasons) {
      const bool selected = season && entry.id == season->id;
      QAction* action = menu->addAction(QIcon(episodeMenuCheck(selected)),
                                        detailSeasonTitle(context_, entry.season.value_or(0)));
      action->setObjectName(QStringLiteral("detail-season-") + entry.id);
      action->setCheckable(true);
      action->setChecked(selected);
      const QString id = entry.id;
      // The position is reset before the season changes, because the next shelf to be attached
      // takes over whatever offset is kept; otherwise the new season would open where the old one
      // was scrolled to. jumpTo() does nothing while no scroll bar is attached, so the chunk is
      // set on its own as well.
      QObject::connect(action, &QAction::triggered, view, [host, id] {
        EpisodeShelfState& state = host->episodeShelf();
        state.setChunk(0);
        state.jumpTo(0);
        host->detailController().selectSeason(id);
      });
    }
    auto* anchor = new SeasonMenuAnchor(titleRow, menu);
    anchor->setObjectName(QStringLiteral("detail-season-anchor"));
    anchor->setSemanticLabel(title);
    // From here on the anchor stands in for the title it now contains, so the header call below is
    // the same with and without a menu.
    titleRow = anchor;
  }

  QList<QWidget*> trailing;
  // The two scroll buttons appear from four episodes upwards. The gaps are widgets of fixed width
  // because the header takes its trailing part as a list of widgets.
  if (episodes.size() >= 4) {
    auto* start = new GlassButton([host] { host->episodeShelf().animateTo(0); },
                                  detailSectionIcon(int(DetailIcon::SkipBack), 17), 31, 39,
                                  detailSectionsText(context_, EST::BackToStart));
    start->setObjectName(QStringLiteral("detail-episodes-start"));
    // The scroll range is not known while the section is being built, so the target is infinity:
    // animateTo() clamps it to the range the shelf has when the button is pressed.
    auto* end = new GlassButton(
        [host] { host->episodeShelf().animateTo(std::numeric_limits<double>::infinity()); },
        detailSectionIcon(int(DetailIcon::SkipForward), 17), 31, 39,
        detailSectionsText(context_, EST::JumpToEnd));
    end->setObjectName(QStringLiteral("detail-episodes-end"));
    auto* gapAfterStart = new QWidget;
    gapAfterStart->setFixedWidth(9);
    auto* gapAfterEnd = new QWidget;
    gapAfterEnd->setFixedWidth(12);
    trailing << start << gapAfterStart << end << gapAfterEnd;
  }
  // Season and episodes are captured by value, so the list shows the episodes this section was
  // built with.
  auto* viewAll = new DetailTextLink(detailSectionsText(context_, EST::ViewAll),
                                     [host, context, season, episodes] {
                                       DetailSections builder(*host, context);
                                       builder.openEpisodeList(season, episodes);
                                     });
  viewAll->setObjectName(QStringLiteral("detail-episodes-view-all"));
  trailing << viewAll;
  auto* header = sectionHeader(titleRow, trailing);
  header->setObjectName(QStringLiteral("detail-episodes-header"));
  column->addWidget(header);

  // Cards are made on request by index, from a copy of the episode list, since the local one ends
  // with this call. The gap of 23 must agree with EpisodeShelfState::kCardStep (210 + 23 = 233):
  // chunks are worked out from that step, and a different gap would make the selected chip drift
  // from the cards in view.
  auto* shelf = detailShelf(
      static_cast<int>(episodes.size()),
      [host, context, episodes](int index) -> QWidget* {
        DetailSections builder(*host, context);
        return builder.episodeCard(episodes[index]);
      },
      23, detailLines(1, 13.5) + 128.125 + 2, EpisodeCard::kWidth);
  shelf->setObjectName(QStringLiteral("detail-episode-shelf"));
  detailSectionClearShelf(shelf);
  column->addWidget(shelf);
  // Gives the new shelf the offset kept from the previous one and makes the state follow this
  // scroll bar from now on.
  shelfState.attach(shelf->horizontalScrollBar());

  const QList<EpisodeChip> chips = detailEpisodeChips(static_cast<int>(episodes.size()));
  if (!chips.isEmpty()) {
    auto* chipRow = new QWidget;
    chipRow->setObjectName(QStringLiteral("detail-episode-chips"));
    auto* flow = new DetailFlowLayout(12, 8, chipRow);
    flow->setContentsMargins(24, 22, 24, 0);
    // The kept chunk may come from a longer list: chunk 4 with three chips selects index 2. The
    // check for an empty list above keeps the upper bound at 0 or more.
    const int selected = std::clamp(shelfState.chunk(), 0, static_cast<int>(chips.size()) - 1);
    QList<DetailChip*> made;
    for (int k = 0; k < chips.size(); ++k) {
      // Copied out of the list so that the callback holds its own value rather than a reference to
      // a local.
      const double offset = chips[k].offset;
      auto* chip = new DetailChip(
          chips[k].label, [host, offset] { host->episodeShelf().animateTo(offset); }, k == selected,
          true);
      chip->setObjectName(QStringLiteral("detail-episode-chip-") + QString::number(k));
      flow->addWidget(chip);
      made << chip;
    }
    // Only from this call on does the view react to chunkChanged; before it, selectChunk() finds
    // no chips and returns.
    view->setChips(made);
    column->addWidget(chipRow);
  }
  return view;
}

// The target is an offset in pixels, not an episode index. It is clamped to the shelf's range, and
// the call has no effect while no shelf is attached.
void DetailSections::scrollEpisodes(double target) { host_.episodeShelf().animateTo(target); }

// Pushes a page with one row per episode. The page is created before the rows, because each row
// needs a pointer to it in order to close it when playback starts.
void DetailSections::openEpisodeList(const std::optional<MediaItem>& season,
                                     const QList<MediaItem>& episodes) {
  AppNavigator* navigator = AppNavigator::of(context_);
  // Checked before any widget is made: these have no parent at first, so a later return would
  // leave them without an owner.
  if (!navigator) return;
  auto* list = new QWidget;
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(AppSpacing::page(context_));
  rows->setSpacing(8);
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("detail-episode-list"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  // The season's name, or "Episodes" straight under the series, in the window's language.
  const std::optional<qint64> number =
      season ? std::optional<qint64>(season->season.value_or(0)) : std::nullopt;
  // The title is a function of the widget and captures only the season number, so the text can be
  // worked out again after a change of language.
  LocalizedText title = [number](const QWidget* w) {
    return number ? detailSeasonTitle(w, *number) : detailSectionsText(w, EST::Episodes);
  };
  // No title of its own: the context publishes the header's, which follows the language.
  PageContextData context;
  context.pageType = QStringLiteral("episode_list");
  // The entity is the item the detail page shows, not the season or an episode.
  context.entity = OrderedJson{{"media_id", host_.detailController().item().id.toStdString()}};
  context.state = OrderedJson{{"episodeCount", episodes.size()}};
  auto* page = new AppPage(title, scroll, context);
  page->setObjectName(QStringLiteral("detail-episode-list-page"));
  for (const MediaItem& episode : episodes) rows->addWidget(episodeRow(episode, page));
  // The stretch takes up the spare height, so a short list stays at the top instead of spreading
  // out.
  rows->addStretch(1);
  // QScrollArea expects the widget to have its layout before it is set, so the list goes in last,
  // with its rows complete.
  scroll->setWidget(list);
  navigator->push(page, QStringLiteral("AppPage"));
}

// Makes one row of the list page. The number leads the title only from 1 upwards; a missing number
// counts as 0 and leaves the bare title. An episode without an overview gets no second line.
QWidget* DetailSections::episodeRow(const MediaItem& episode, QWidget* listPage) {
  MediaDetailController& controller = host_.detailController();
  const qint64 number = episode.episode.value_or(0);
  const QString title =
      number >= 1 ? detailEpisodeTitle(context_, number) + QStringLiteral("  ") + episode.title
                  : episode.title;
  const QString overview = episodeFieldText(controller.fieldsOf(episode.id), "overview");
  auto* picture = new EpisodeRowPicture(host_.artworkService(),
                                        host_.metadataStore().displayArtwork(episode.id));
  std::function<void()> action;
  // Without a version there is nothing to play, so the row's action stays empty.
  if (!controller.versions(episode.id).isEmpty()) {
    DetailSectionsHost* host = &host_;
    // The host is held as a plain pointer, but the list page may be gone by the time the action
    // runs, so a QPointer guards it.
    QPointer<QWidget> page = listPage;
    const QString id = episode.id;
    action = [host, page, id] {
      // The list goes first, so that a version chooser opens over the detail page.
      if (page) {
        if (AppNavigator* navigator = AppNavigator::of(page)) navigator->maybePop();
      }
      host->playMedia(id);
    };
  }
  auto* titleView = new AppText(title, AppTextRole::Small);
  titleView->setWordWrap(true);
  AppText* overviewView = nullptr;
  if (!overview.isEmpty()) {
    overviewView = new AppText(overview, AppTextRole::Muted);
    overviewView->setWordWrap(true);
  }
  auto* row = new ContentRow(titleView, overviewView, picture, nullptr, action);
  row->setObjectName(QStringLiteral("detail-episode-row-") + episode.id);
  row->setAccessibleName(title);
  // Only a numbered title contains translated words; a bare one is the same in every language and
  // needs no updating. The new text goes to the label and to the accessible name so that both stay
  // equal.
  if (number >= 1)
    followLanguage(row, [row, titleView, number, name = episode.title] {
      const QString shown = detailEpisodeTitle(row, number) + QStringLiteral("  ") + name;
      titleView->setText(shown);
      row->setAccessibleName(shown);
    });
  return row;
}

// A given label replaces the title, even an empty one. Otherwise the metadata title is used if
// present and not null, then the item's own title. For the picture the selected thumbnail comes
// before the general display artwork.
QWidget* DetailSections::episodeCard(const MediaItem& item, const std::optional<QString>& label) {
  MediaDetailController& controller = host_.detailController();
  QString shown = label.value_or(QString());
  if (!label) {
    const OrderedJson& fields = controller.fieldsOf(item.id);
    shown = fields.is_object() && fields.contains("title") && !fields["title"].is_null()
                ? episodeFieldText(fields, "title")
                : item.title;
  }
  MetadataRepository& store = host_.metadataStore();
  std::optional<ArtworkDescriptor> art =
      store.selectedArtwork(item.id, QStringLiteral("thumbnail"));
  if (!art) art = store.displayArtwork(item.id);
  QWidget* picture = detailCardPicture(host_.artworkService(), art, 600);

  // A card shows either the watched mark or progress, never both. The duration must be positive
  // before the division: position 600 of 2400 gives 0.25. At position 0 the progress stays unset,
  // so it counts as not started.
  bool watched = false;
  std::optional<double> progress;
  if (const std::optional<WatchProgress> latest = controller.latestProgress(item.id)) {
    if (latest->completed) {
      watched = true;
    } else if (latest->duration.count() > 0) {
      const double fraction = static_cast<double>(latest->position.count()) /
                              static_cast<double>(latest->duration.count());
      if (fraction > 0) progress = fraction;
    }
  }
  const qint64 number = item.episode.value_or(0);
  // Number 3 gives "3. Title"; a missing number or 0 leaves the title alone.
  const QString caption =
      number >= 1 ? QString::number(number) + QStringLiteral(". ") + shown : shown;
  Pressable::Action action;
  // Whether the card can be pressed is decided here once, while it is built. A later change of the
  // busy state shows only on a newly built card.
  if (!host_.detailBusy() && !controller.versions(item.id).isEmpty()) {
    DetailSectionsHost* host = &host_;
    const QString id = item.id;
    action = [host, id] { host->playMedia(id); };
  }
  auto* card = new EpisodeCard(picture, watched, progress, caption, shown, action);
  card->setObjectName(QStringLiteral("detail-episode-") + item.id);
  return card;
}

}  // namespace cdl
