/*
 * Builds the information block and the stacked sections of a media detail page as widget trees,
 * from the title's field map and the state of the host's controller. wideInfo and narrowInfo
 * arrange the same two parts, the action column and the facts, for two page shapes, while sections
 * stacks the section builders and skips those that return null. Shelf functions and click handlers
 * hold copies of their data and, where needed, the host pointer instead of this object, so the
 * host has to outlive the widgets built here.
 */
#include "features/library/detail/sections/detail_sections.h"

#include <QBoxLayout>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPointer>

#include "capabilities/artwork/artwork_service.h"
#include "core/async/detach.h"
#include "data/library/library_service.h"
#include "data/metadata/metadata_repository.h"
#include "features/library/artwork/title_logo.h"
#include "features/library/detail/country_names.h"
#include "features/library/detail/media_detail_controller.h"
#include "features/library/detail/sections/detail_section_cards.h"
#include "features/library/detail/sections/detail_section_widgets.h"
#include "features/library/detail/sections/detail_sections_host.h"
#include "features/library/detail_kit/detail_colors.h"
#include "features/library/detail_kit/detail_section_layout.h"
#include "features/library/detail_kit/detail_views.h"
#include "features/library/detail_kit/glass_button.h"
#include "l10n/app_localizations.h"
#include "l10n/detail_sections_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/theme/app_theme.h"

namespace cdl {

namespace {

using DSX = DetailSectionsText;

// The thin vertical divider between two facts: 1.5 by 14 with 9 clear on each side.
class FactDivider : public QWidget {
 public:
  // The divider carries its own spacing in its width, which is why the facts row uses a horizontal
  // gap of 0.
  FactDivider() { setFixedSize(20, 14); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(QRectF(9, 0, 1.5, 14), DetailColors::of(this).border);
  }
};

// The fixed policy keeps a fact at its natural width. The flow layout still cuts it to the
// available width, and the single line is then elided.
QWidget* factText(const QString& text, const QString& name) {
  auto* label = new DetailSectionText(text, 14, 600, DetailTextRole::Text, 1, 1.4);
  label->setObjectName(name);
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return label;
}

// A section: its header, then its body.
QWidget* detailSectionBox(const QString& name, QWidget* header, QWidget* body, QWidget* page) {
  auto* box = new QWidget(page);
  box->setObjectName(name);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header);
  if (body) column->addWidget(body);
  return box;
}

// Copies of what the overview dialog shows: it lives until dismissed.
QCoro::Task<void> detailOverviewDialog(QPointer<QWidget> context, QString title, QString overview) {
  if (!context) co_return;
  // The high line limit lets the whole overview show without an ellipsis; its line breaks still
  // turn into spaces, as in any DetailSectionText.
  auto* body = new DetailSectionText(overview, 14, 400, DetailTextRole::Body, 10000, 1.5);
  body->setObjectName(QStringLiteral("detail-overview-full"));
  body->setMinimumWidth(300);
  QList<SettingsDialogButton> buttons;
  QCoro::Task<int> shown = showSettingsFormDialog(context, title, body, buttons, 560, 420);
  co_await std::move(shown);
}

}  // namespace

// Keeps only the host and the page widget and owns neither, so an instance can be created for a
// single card, as the shelf functions do.
DetailSections::DetailSections(DetailSectionsHost& host, const QWidget* context)
    : host_(host), context_(context) {}

QWidget* DetailSections::page() const { return const_cast<QWidget*>(context_); }

QWidget* DetailSections::sectionHeader(QWidget* title, QList<QWidget*> trailing) const {
  // Built under the page, so that the header takes the page's theme for its title style.
  return detailHeader(title, std::move(trailing), const_cast<QWidget*>(context_));
}

QString DetailSections::localeName() const { return AppLocalizations::of(context_).localeName(); }

// A series starts with its episodes, anything else with its collection; extras, cast and genres
// follow in this order.
QWidget* DetailSections::sections(const OrderedJson& fields) {
  MediaDetailController& controller = host_.detailController();
  auto* column = new QWidget(page());
  column->setObjectName(QStringLiteral("detail-sections"));
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(36);
  QList<QWidget*> shown;
  if (controller.series()) {
    shown << episodeSection();
  } else {
    shown << collectionSection();
  }
  shown << extrasSection() << castSection(fields) << genreSection(fields);
  for (QWidget* section : shown) {
    // Builders return null when they have nothing to show, and a layout cannot take a null widget.
    if (section) layout->addWidget(section);
  }
  // Headers take their title style from the theme; give it to them now they sit under the page.
  broadcastTheme(column);
  return column;
}

// Both parts are aligned to the bottom, so they end level when their heights differ. The facts
// take the width beyond the fixed 200 and the gap of 30: in a row of 800 that is 570.
QWidget* DetailSections::wideInfo(const QString& title, const OrderedJson& fields) {
  auto* box = new QWidget(page());
  box->setObjectName(QStringLiteral("detail-info-wide"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(30);
  QWidget* actions = actionColumn(title);
  actions->setFixedWidth(200);
  row->addWidget(actions, 0, Qt::AlignBottom);
  row->addWidget(facts(title, fields), 1, Qt::AlignBottom);
  return box;
}

QWidget* DetailSections::narrowInfo(const QString& title, const OrderedJson& fields) {
  auto* box = new QWidget(page());
  box->setObjectName(QStringLiteral("detail-info-narrow"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(24);
  QWidget* actions = actionColumn(title);
  actions->setMaximumWidth(420);
  actions->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The column takes the width up to 420; what is left goes to both sides.
  auto* centred = new QHBoxLayout;
  // At a width of 600 the actions stop at 420 and each stretch gets 90; at 400 the factor of 1000
  // against 1 and 1 leaves the actions nearly all of it.
  centred->addStretch(1);
  centred->addWidget(actions, 1000);
  centred->addStretch(1);
  column->addLayout(centred);
  column->addWidget(facts(title, fields));
  return box;
}

// Stacks the title art, the play button and, if the host supplies one, the watch history button.
// Whether the play button gets an action is decided while building, so the column has to be built
// again when the playable or busy state changes.
QWidget* DetailSections::actionColumn(const QString& title) {
  MediaDetailController& controller = host_.detailController();
  auto* box = new QWidget(page());
  box->setObjectName(QStringLiteral("detail-actions"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(titleArt(title));
  column->addSpacing(14);

  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(12, 0, 12, 0);
  row->setSpacing(4);
  row->addStretch(1);
  row->addWidget(new DetailIconView(DetailIcon::Play, 26));
  const QString playText = detailSectionsText(context_, DSX::Play);
  auto* label = new DetailSectionText(playText, 15, 700, DetailTextRole::Text);
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  row->addWidget(label);
  row->addStretch(1);
  GlassButton::Action play;
  if (controller.playable() && !host_.detailBusy()) {
    DetailSectionsHost* host = &host_;
    // The target is looked up at the click, not now, so a series plays the episode that is next at
    // that moment, and nothing is played if there is none. Capturing the host instead of this
    // keeps the handler independent of how long this builder lives.
    play = [host] {
      MediaDetailController& c = host->detailController();
      const std::optional<QString> target =
          c.series() ? c.nextEpisode() : std::optional<QString>(c.item().id);
      if (target) host->playMedia(*target);
    };
  }
  auto* button = new GlassButton(play, content, 35, 0, {}, playText);
  button->setObjectName(QStringLiteral("detail-play"));
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  column->addWidget(button);
  if (QWidget* history = host_.createWatchHistoryButton(box)) {
    column->addSpacing(10);
    column->addWidget(history);
  }
  return box;
}

// The text title is made in any case: it is the result when there are no logos, and is otherwise
// handed to TitleLogo together with the logo candidates.
QWidget* DetailSections::titleArt(const QString& title) {
  const QString id = host_.detailController().item().id;
  auto* text = new DetailSectionText(title, 22, 700, DetailTextRole::Text, 2, 1.25);
  text->setObjectName(QStringLiteral("detail-title-text"));
  text->setAlignment(Qt::AlignHCenter);
  auto* shadow = new QGraphicsDropShadowEffect(text);
  shadow->setColor(QColor(0, 0, 0, 102));
  shadow->setBlurRadius(12);
  shadow->setOffset(0, 0);
  text->setGraphicsEffect(shadow);
  const QList<ArtworkDescriptor> logos =
      ArtworkService::orderedLogos(host_.metadataStore().artworkCandidates(id), localeName());
  if (logos.isEmpty()) return text;
  TitleLogoOptions options;
  options.maxHeight = 80;
  options.decodeWidth = 800;
  options.timeoutMs = 3000;
  auto* logo = new TitleLogo(host_.artworkService(), logos, text, options);
  logo->setObjectName(QStringLiteral("detail-title-logo"));
  logo->setAccessibleName(title);
  return logo;
}

// Counts the episodes of the selected season only, and gives nothing for zero so that facts leaves
// the line out.
std::optional<QString> DetailSections::episodeCountLine() {
  MediaDetailController& controller = host_.detailController();
  const QList<MediaItem> seasons = controller.seasons();
  const qsizetype count = controller.episodesOf(controller.selectedSeason(seasons)).size();
  if (count == 0) return std::nullopt;
  return detailEpisodeCount(context_, count);
}

// Builds up to four blocks from top to bottom: the row of main facts, the episode count or
// runtime, the other ratings and the overview teaser. The column spacing is 0 and each block after
// the first adds its own space above, only when it has content, so a missing block leaves no gap.
QWidget* DetailSections::facts(const QString& title, const OrderedJson& fields) {
  MediaDetailController& controller = host_.detailController();
  const QString locale = localeName();
  auto* box = new QWidget(page());
  box->setObjectName(QStringLiteral("detail-facts"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Ratings in map order; the main source is "tmdb" when present, else the first.
  OrderedJson ratings = OrderedJson::object();
  // The field map can have any shape, so type and key are checked before each read; indexing a
  // const object with a missing key is undefined.
  if (fields.is_object() && fields.contains("ratings") && fields["ratings"].is_object()) {
    ratings = fields["ratings"];
  }
  // With ratings a, tmdb and b, tmdb becomes the main score while a and b become badges; without
  // tmdb, a is the main one. The key alone decides, so a main source whose score cannot be read is
  // not replaced by another.
  std::optional<std::string> main;
  if (ratings.contains("tmdb")) {
    main = "tmdb";
  } else if (!ratings.empty()) {
    main = ratings.begin().key();
  }
  const std::optional<QString> mainScore =
      main ? detailScore(ratings[*main]) : std::optional<QString>();

  QStringList countries;
  if (fields.is_object() && fields.contains("countries") && fields["countries"].is_array()) {
    for (const OrderedJson& code : fields["countries"]) {
      // Entries that are not strings are passed over without counting, so US, 5, FR, DE yields the
      // names for US and FR.
      if (!code.is_string()) continue;
      countries << countryName(QString::fromStdString(code.get<std::string>()), locale);
      if (countries.size() == 2) break;
    }
  }
  const QString date = detailDateText(fields, QLocale(locale));
  const QString genres = detailGenreText(fields);
  const std::optional<QString> certification = detailValueText(fields, "certification");

  QList<QWidget*> items;
  if (mainScore && !mainScore->isEmpty()) {
    auto* score = new QWidget;
    score->setObjectName(QStringLiteral("detail-score"));
    score->setAccessibleName(*mainScore);
    auto* row = new QHBoxLayout(score);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    auto* star = new DetailIconView(DetailIcon::Star, 17);
    star->setColor(QColor(0xFF, 0xB8, 0x00));
    row->addWidget(star);
    row->addWidget(factText(*mainScore, QStringLiteral("detail-score-text")));
    items << score;
  }
  if (!date.isEmpty()) items << factText(date, QStringLiteral("detail-date"));
  const QString countryText = countries.join(u',');
  if (!countryText.isEmpty()) items << factText(countryText, QStringLiteral("detail-countries"));
  if (!genres.isEmpty()) items << factText(genres, QStringLiteral("detail-genres"));
  if (certification && !certification->isEmpty()) {
    auto* badge = new CertificationBadge(*certification);
    badge->setObjectName(QStringLiteral("detail-certification"));
    badge->setAccessibleName(*certification);
    items << badge;
  }
  if (!items.isEmpty()) {
    auto* first = new QWidget;
    first->setObjectName(QStringLiteral("detail-facts-row"));
    auto* flow = new DetailFlowLayout(0, 2, first);
    // Dividers are items of the flow layout too, so three facts give five items, and a divider may
    // end or begin a line when the row wraps.
    for (int i = 0; i < items.size(); ++i) {
      if (i > 0) flow->addWidget(new FactDivider);
      flow->addWidget(items[i]);
    }
    column->addWidget(first);
  }

  std::optional<QString> second;
  if (controller.series()) {
    second = episodeCountLine();
  } else if (std::optional<qint64> minutes = detailRuntimeMinutes(fields)) {
    second = detailRuntime(context_, *minutes);
  }
  if (second) {
    column->addSpacing(4);
    auto* line = new DetailSectionText(*second, 13.5, 400, DetailTextRole::Secondary);
    line->setObjectName(QStringLiteral("detail-second-line"));
    column->addWidget(line);
  }

  QList<QWidget*> badges;
  for (auto entry = ratings.begin(); entry != ratings.end(); ++entry) {
    if (main && entry.key() == *main) continue;
    const std::optional<QString> score = detailScore(entry.value());
    if (!score) continue;
    const QString source = QString::fromStdString(entry.key());
    auto* badge = new DetailRatingBadge(source, *score);
    badge->setObjectName(QStringLiteral("detail-rating-") + source.toLower());
    badge->setAccessibleName(source + u' ' + *score);
    badges << badge;
  }
  if (!badges.isEmpty()) {
    column->addSpacing(6);
    auto* others = new QWidget;
    others->setObjectName(QStringLiteral("detail-other-ratings"));
    auto* flow = new DetailFlowLayout(16, 4, others);
    for (QWidget* badge : badges) flow->addWidget(badge);
    column->addWidget(others);
  }

  const QString overview = detailValueText(fields, "overview").value_or(QString()).trimmed();
  if (!overview.isEmpty()) {
    column->addSpacing(12);
    // The teaser starts without an action because the action needs the teaser as its anchor. The
    // pointer is guarded: if the teaser is gone by then, the dialog coroutine sees null and
    // returns at once.
    auto* teaser = new OverviewTeaser(title, overview, {});
    teaser->setObjectName(QStringLiteral("detail-overview"));
    QPointer<QWidget> anchor = teaser;
    teaser->setAction([anchor, title, overview] {
      detach(detailOverviewDialog(anchor, title, overview), QStringLiteral("overview dialog"));
    });
    column->addWidget(teaser);
  }
  return box;
}

// Opens the same dialog as the teaser in facts, but anchored to the page widget, and returns
// without waiting for it to be dismissed.
void DetailSections::showOverview(const QString& title, const QString& overview) {
  QPointer<QWidget> context = const_cast<QWidget*>(context_);
  detach(detailOverviewDialog(context, title, overview), QStringLiteral("overview dialog"));
}

QWidget* DetailSections::genreSection(const OrderedJson& fields) {
  const QStringList genres = detailGenres(fields);
  if (genres.isEmpty()) return nullptr;
  auto* chips = new QWidget;
  chips->setObjectName(QStringLiteral("detail-genre-chips"));
  // The fractional gap is rounded only when the chips are placed: with the left margin of 24,
  // chips 50 wide start at 24, 86 (24 + 61.5 rounded to 62) and 147 (24 + 123).
  auto* flow = new DetailFlowLayout(11.5, 8, chips);
  flow->setContentsMargins(24, 0, 24, 0);
  for (int i = 0; i < genres.size(); ++i) {
    auto* chip = new DetailChip(genres[i]);
    chip->setObjectName(QStringLiteral("detail-genre-") + QString::number(i));
    flow->addWidget(chip);
  }
  return detailSectionBox(
      QStringLiteral("detail-section-genres"),
      sectionHeader(detailSectionTitleText(detailSectionsText(context_, DSX::Genres))), chips,
      page());
}

QWidget* DetailSections::castSection(const OrderedJson& fields) {
  const QList<DetailPerson> people =
      detailPeople(fields, detailSectionsText(context_, DSX::Director));
  if (people.isEmpty()) return nullptr;
  ArtworkService* service = host_.artworkService();
  // The shelf is given its height up front, so it is summed here: one text line at 13.5, 90, two
  // lines at 12 with line height 1.25, and 2 more.
  const qreal height = detailLines(1, 13.5) + 90 + detailLines(2, 12, 1.25) + 2;
  // The list and the service pointer are copied into the function, so it can build a tile by index
  // after castSection has returned.
  auto* shelf = detailShelf(
      static_cast<int>(people.size()),
      [people, service](int index) -> QWidget* {
        auto* tile = new PersonTile(service, people[index]);
        tile->setObjectName(QStringLiteral("detail-person-") + QString::number(index));
        return tile;
      },
      12, height, 80);
  shelf->setObjectName(QStringLiteral("detail-cast-shelf"));
  detailSectionClearShelf(shelf);
  return detailSectionBox(
      QStringLiteral("detail-section-cast"),
      sectionHeader(detailSectionTitleText(detailSectionsText(context_, DSX::CastAndCrew))), shelf,
      page());
}

QWidget* DetailSections::person(const DetailPerson& person) {
  return new PersonTile(host_.artworkService(), person);
}

QWidget* DetailSections::extrasSection() {
  MediaDetailController& controller = host_.detailController();
  const QList<MediaItem> extras = controller.extras();
  if (extras.isEmpty()) return nullptr;
  QList<QString> labels;
  // The labels run parallel to the extras, so exactly one is added per item. A title that is
  // missing or not a string falls back to one derived from the item's own title.
  for (const MediaItem& extra : extras) {
    const OrderedJson& fields = controller.fieldsOf(extra.id);
    if (fields.is_object() && fields.contains("title") && fields["title"].is_string()) {
      labels << QString::fromStdString(fields["title"].get<std::string>());
    } else {
      labels << MediaDetailController::extraTitle(extra.title);
    }
  }
  DetailSectionsHost* host = &host_;
  const QWidget* context = context_;
  auto* shelf = detailShelf(
      static_cast<int>(extras.size()),
      [host, context, extras, labels](int index) -> QWidget* {
        // A builder made on the spot serves each card, so the function depends on the host and the
        // page widget, not on the object that created the shelf.
        DetailSections builder(*host, context);
        return builder.episodeCard(extras[index], labels[index]);
      },
      23, detailLines(1, 13.5) + 128.125 + 2, 210);
  shelf->setObjectName(QStringLiteral("detail-extras-shelf"));
  detailSectionClearShelf(shelf);
  return detailSectionBox(
      QStringLiteral("detail-section-extras"),
      sectionHeader(detailSectionTitleText(detailSectionsText(context_, DSX::Extras))), shelf,
      page());
}

QWidget* DetailSections::collectionSection() {
  const QList<MediaItem> members = host_.detailController().collection();
  // A collection of one has nothing else to offer, so the section needs at least two members.
  if (members.size() < 2) return nullptr;
  DetailSectionsHost* host = &host_;
  const QWidget* context = context_;
  auto* shelf = detailShelf(
      static_cast<int>(members.size()),
      [host, context, members](int index) -> QWidget* {
        DetailSections builder(*host, context);
        return builder.posterCard(members[index]);
      },
      16, detailLines(1, 13.5) + 174 + detailLines(1, 12.5) + 2, 110);
  shelf->setObjectName(QStringLiteral("detail-collection-shelf"));
  detailSectionClearShelf(shelf);
  return detailSectionBox(
      QStringLiteral("detail-section-collection"),
      sectionHeader(detailSectionTitleText(detailSectionsText(context_, DSX::Collection))), shelf,
      page());
}

// Makes the card of one collection member from that member's own fields, not those of the title
// being shown. The click handler keeps its own copy of the item.
QWidget* DetailSections::posterCard(const MediaItem& member) {
  MediaDetailController& controller = host_.detailController();
  const OrderedJson& fields = controller.fieldsOf(member.id);
  QString title = member.title;
  // A title that is neither a string nor null is shown as its JSON text, so the number 1917
  // becomes "1917"; a null or missing one keeps the item's own title.
  if (fields.is_object() && fields.contains("title") && !fields["title"].is_null()) {
    title = fields["title"].is_string() ? QString::fromStdString(fields["title"].get<std::string>())
                                        : QString::fromStdString(fields["title"].dump());
  }
  std::optional<QString> score;
  if (fields.is_object() && fields.contains("ratings") && fields["ratings"].is_object()) {
    const OrderedJson& ratings = fields["ratings"];
    // Unlike in facts, a null tmdb entry leads to the first rating in map order, just as a missing
    // one does.
    if (ratings.contains("tmdb") && !ratings["tmdb"].is_null()) {
      score = detailScore(ratings["tmdb"]);
    } else if (!ratings.empty()) {
      score = detailScore(ratings.begin().value());
    }
  }
  QWidget* picture = detailCardPicture(host_.artworkService(),
                                       host_.metadataStore().displayArtwork(member.id), 600);
  const bool current = member.id == controller.item().id;
  DetailSectionsHost* host = &host_;
  auto* card = new PosterCard(picture, score, title, detailDateText(fields, QLocale(localeName())),
                              current, [host, member] { host->openMedia(member); });
  card->setObjectName(QStringLiteral("detail-poster-") + member.id);
  return card;
}

}  // namespace cdl
