/*
 * Builds the television layout of the detail page: a full-size scrolling list of actions over a
 * header image. rebuild() reads the controller's present state, replaces the whole list and puts
 * the scroll position back, while the header image survives if its artwork is the same. The info
 * block, the cast row and the portraits come from helpers that return widgets for the list.
 * Presses go back to the page, to play, choose a version or open the history, or to the
 * controller, to select a season. Handlers hold copies of ids and versions, as the lists they came
 * from end with rebuild().
 */
#include "features/library/detail/page/tv_media_detail_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include "capabilities/artwork/artwork_service.h"
#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "data/library/library_service.h"
#include "data/metadata/metadata_repository.h"
#include "features/library/artwork/metadata_artwork.h"
#include "features/library/artwork/title_logo.h"
#include "features/library/detail/media_detail_controller.h"
#include "features/library/detail/page/media_detail_page.h"
#include "features/library/detail_kit/detail_backdrops.h"
#include "features/library/detail_kit/detail_colors.h"
#include "features/library/tiles/media_tile_info.h"
#include "l10n/app_localizations.h"
#include "l10n/media_detail_page_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_icons.h"
#include "ui/tv/tv_action.h"

namespace cdl {

namespace {

using TvText = MediaDetailPageText;

// Private-use code points, which have a meaning only in the icon font that tvGlyphRow sets.
constexpr char32_t kTvBackGlyph = 0xE06E;
constexpr char32_t kTvPlayGlyph = 0xE13C;

// A plain-text label of a pixel size, weight and colour role, wrapped to at most `lines` lines.
QLabel* tvLabel(const QString& text, int px, QFont::Weight weight, bool muted, int lines,
                QWidget* parent) {
  auto* label = new QLabel(parent);
  // Set before the text, so that markup in a title or an overview is shown as typed and not
  // interpreted.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  QFont f = AppTheme::of(parent).p.font();
  f.setPixelSize(px);
  f.setWeight(weight);
  label->setFont(f);
  const AppColorScheme& c = AppTheme::of(parent).colors;
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, muted ? c.mutedForeground : c.foreground);
  label->setPalette(pal);
  label->setWordWrap(lines > 1);
  // The cap cuts off what does not fit: with a line spacing of 22 px, three lines get 68 px. Zero
  // lines means no cap and no wrapping, and the caller then sets the wrapping itself.
  if (lines >= 1) label->setMaximumHeight(QFontMetrics(f).lineSpacing() * lines + 2);
  return label;
}

// A row of glyph and text, the content of an action.
QWidget* tvGlyphRow(char32_t glyph, const QString& text, int px, QWidget* parent,
                    bool primary = false) {
  const AppColorScheme& colors = AppTheme::of(parent).colors;
  // The primary action has its own fill, so its content needs the colour meant to be read on it.
  const QColor ink = primary ? colors.primaryForeground : colors.foreground;
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(10);
  // Either part can be left out: glyph 0 gives text alone, an empty text gives the icon alone, as
  // for the back action.
  if (glyph) {
    auto* icon = new QLabel(row);
    icon->setFont(appIconFont(px + 4));
    icon->setText(QString::fromUcs4(&glyph, 1));
    QPalette pal = icon->palette();
    pal.setColor(QPalette::WindowText, ink);
    icon->setPalette(pal);
    // The ARGB form keeps the colour's alpha, which the short form of the name would drop.
    icon->setStyleSheet(QStringLiteral("color: %1;").arg(ink.name(QColor::HexArgb)));
    h->addWidget(icon);
  }
  if (!text.isEmpty()) {
    QLabel* label = tvLabel(text, px, QFont::DemiBold, false, 1, row);
    // A style sheet, as the action's own look would otherwise win over the palette.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(ink.name(QColor::HexArgb)));
    h->addWidget(label);
  }
  h->addStretch(1);
  return row;
}

QString tvNumbered(TvText id, const QString& key, qint64 n, const QString& locale) {
  QString text = mediaDetailPageText(id, locale);
  // Puts the number in place of the key, so a text with {n} carries 95 there for n = 95. The
  // number has no digit grouping.
  text.replace(key, QString::number(n));
  return text;
}

// The portrait's placeholder: a rounded box in the card colour with a person outline.
class TvPortraitBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 16, 16);
    p.fillPath(path, AppTheme::of(this).colors.card);
    // A 48 px square in the middle; in the 134 px portrait it starts 43 px from the left and the
    // top.
    const QRectF icon(width() / 2.0 - 24, height() / 2.0 - 24, 48, 48);
    paintDetailIcon(p, DetailIcon::User, icon, AppTheme::of(this).colors.mutedForeground);
  }
};

// The parameters are taken by value because the coroutine's frame outlives the caller's, and a
// reference could dangle by the time the dialog closes.
QCoro::Task<void> tvShowPersonDialog(QPointer<QWidget> context, QString title, QWidget* content,
                                     QList<SettingsDialogButton> buttons) {
  if (!context) {
    // With the view gone no dialog will take the content over, and it has no parent to delete it.
    delete content;
    co_return;
  }
  auto showing = showSettingsFormDialog(context, title, content, buttons);
  co_await std::move(showing);  // g++ 12: see docs/ARCHITECTURE.md
}

bool tvInProgress(const std::optional<WatchProgress>& p) {
  // Started but not finished. A stored position of zero counts as not started, so the action then
  // says Play.
  return p && !p->completed && p->position.count() > 0;
}

}  // namespace

TvMediaDetailView::TvMediaDetailView(MediaDetailPage* page, QWidget* parent)
    : QWidget(parent), page_(page) {
  setObjectName(QStringLiteral("tv-media-detail"));
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The view paints the background and the header image lies under the scroll area, so the
  // viewport must not fill itself, or it would cover both.
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setAutoFillBackground(false);
}

// Picks the cast entries that can be shown. The limit counts the objects looked at, not those
// returned: with a limit of 3, a named person, a nameless one, a plain string and two more named
// ones give the first and the fourth entry, as the nameless one used up a place and the string did
// not.
QList<OrderedJson> TvMediaDetailView::people(const OrderedJson& cast) {
  QList<OrderedJson> out;
  if (!cast.is_array()) return out;
  int taken = 0;
  for (const OrderedJson& entry : cast) {
    if (taken >= kPeople) break;
    if (!entry.is_object()) continue;
    ++taken;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    out << entry;
  }
  return out;
}

void TvMediaDetailView::back() {
  // Does nothing when there is no navigator or when it cannot pop this page.
  if (AppNavigator* nav = AppNavigator::of(page_); nav && nav->canPopPage(page_)) nav->maybePop();
}

void TvMediaDetailView::rebuild() {
  MediaDetailController* c = page_->controller();
  const OrderedJson fields = c->fields();
  const QString title = c->title();
  const MediaItem& item = c->item();
  const bool series = c->series();
  const bool playable = c->playable();
  const bool busy = c->busy();
  // What Play starts: the film itself or the series' next episode. A series may have none, and
  // then progress and versions stay empty and Play gets no handler.
  const std::optional<QString> target = series ? c->nextEpisode() : std::optional(item.id);
  const QList<MediaItem> seasons = series ? c->seasons() : QList<MediaItem>{};
  const std::optional<MediaItem> selected = c->selectedSeason(seasons);
  const QList<MediaItem> episodes = series ? c->episodesOf(selected) : QList<MediaItem>{};
  const std::optional<WatchProgress> progress =
      target ? c->latestProgress(*target) : std::optional<WatchProgress>{};
  const QList<MediaVersion> targetVersions = target ? c->versions(*target) : QList<MediaVersion>{};
  const QString locale = AppLocalizations::of(this).localeName();

  // Header image: the backdrop, else the poster.
  MetadataRepository& metadata = page_->library()->repository().metadata();
  std::optional<ArtworkDescriptor> header =
      metadata.selectedArtwork(item.id, QStringLiteral("backdrop"));
  if (!header) header = metadata.selectedArtwork(item.id, QStringLiteral("poster"));
  const QString key = header ? page_->artwork()->cacheKey(*header) : QString();
  // The image is made anew only when its artwork changes, so an ordinary rebuild does not load it
  // again. The second test is for a header whose cache key is empty: it equals the initial key,
  // yet there is no image so far.
  if (key != heroKey_ || bool(header) != bool(hero_)) {
    if (hero_) retireWidget(hero_);
    hero_ = nullptr;
    heroKey_ = key;
    if (header) {
      hero_ = new DetailHero(page_->artwork(), *header, this);
      hero_->setObjectName(QStringLiteral("tv-detail-hero"));
      // A child added to a parent that is already visible stays hidden until it is shown.
      hero_->show();
      // Created after the scroll area, it would otherwise lie on top of the list.
      hero_->lower();
    }
  }

  // Read before the old list is taken out, as the bar's range goes with it; put back at the end.
  const int scrollValue = scroll_->verticalScrollBar()->value();
  QWidget* old = scroll_->takeWidget();
  // takeWidget hands the old list over to this code, so it has to be disposed of here.
  if (old) retireWidget(old);
  // Parented at once so that the labels made below find the page's theme.
  auto* listBody = new QWidget(scroll_->viewport());
  listBody->setObjectName(QStringLiteral("tv-detail-") + item.id);
  listBody->setAutoFillBackground(false);
  auto* list = new QVBoxLayout(listBody);
  list->setContentsMargins(48, 24, 48, 48);
  list->setSpacing(18);

  // 1. Back.
  TvAction::Options backOptions;
  backOptions.onPressed = [this] { back(); };
  // The action shows a glyph without text, so this label is what names it.
  backOptions.semanticLabel = mediaDetailPageText(TvText::Back, locale);
  auto* backAction =
      new TvAction(tvGlyphRow(kTvBackGlyph, {}, 22, listBody), backOptions, listBody);
  backAction->setObjectName(QStringLiteral("tv-detail-back"));
  list->addWidget(backAction, 0, Qt::AlignLeft);

  // 2. Information block.
  // No alignment: an aligned block is measured at the list's width but laid out at its own
  // narrower one, which wraps the title and the overview into less height than they need. Its
  // maximum width keeps it at the left.
  list->addWidget(infoBlock(fields, title, listBody));

  // Actions.
  auto* actions = new QWidget(listBody);
  auto* actionRow = new QHBoxLayout(actions);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->setSpacing(16);
  // For a series this follows the progress of the next episode, not of the series as a whole.
  const QString playText =
      mediaDetailPageText(tvInProgress(progress) ? TvText::ContinueWatching : TvText::Play, locale);
  TvAction::Options playOptions;
  // The same condition picks the colour of the glyph row below, so that the primary ink goes with
  // a working handler. Change both together.
  if (playable && !busy && target) {
    const QString id = *target;
    playOptions.onPressed = [this, id] { page_->playMedia(id); };
  }
  playOptions.semanticLabel = playText;
  // Play and the second back action further down take turns: exactly one of them asks for the
  // focus, depending on whether there is something to play.
  playOptions.autofocus = playable;
  playOptions.primary = true;
  // 18 px, so that "Continue watching" fits the action's 250 px beside its icon.
  auto* playAction =
      new TvAction(tvGlyphRow(kTvPlayGlyph, playText, 18, actions, playable && !busy && target),
                   playOptions, actions);
  playAction->setObjectName(QStringLiteral("tv-detail-play"));
  playAction->setFixedWidth(250);
  actionRow->addWidget(playAction);
  // Depends on the space alone, so the history can be reached even when nothing here is playable.
  if (page_->space()->enabled()) {
    TvAction::Options historyOptions;
    if (!busy)
      historyOptions.onPressed = [this] {
        // Opening the history goes on after the press has returned, so the task is detached and
        // not awaited here.
        detach(page_->openSyncHistory(), QStringLiteral("tv watch history"));
      };
    historyOptions.semanticLabel = mediaDetailPageText(TvText::WatchHistory, locale);
    auto* history = new TvAction(tvGlyphRow(0, historyOptions.semanticLabel, 20, actions),
                                 historyOptions, actions);
    history->setObjectName(QStringLiteral("tv-detail-watch-history"));
    actionRow->addWidget(history);
  }
  // With a single version there is nothing to choose. More than one also implies that target is
  // set, since without it the list is empty, so it can be dereferenced below.
  if (targetVersions.size() > 1) {
    TvAction::Options versionsOptions;
    if (!busy) {
      const QString id = *target;
      versionsOptions.onPressed = [this, id] {
        detach(page_->chooseAndPlay(id), QStringLiteral("tv versions"));
      };
    }
    versionsOptions.semanticLabel = mediaDetailPageText(TvText::Versions, locale);
    auto* versions = new TvAction(tvGlyphRow(0, versionsOptions.semanticLabel, 20, actions),
                                  versionsOptions, actions);
    versions->setObjectName(QStringLiteral("tv-detail-versions"));
    actionRow->addWidget(versions);
  }
  actionRow->addStretch(1);
  list->addWidget(actions);

  // 3. Busy line.
  if (busy) {
    auto* loading =
        tvLabel(mediaDetailPageText(TvText::Loading, locale), 20, QFont::Normal, true, 1, listBody);
    // The same object name as the veil of the other layout, so a lookup by name finds the opening
    // state in either.
    loading->setObjectName(QStringLiteral("media-opening"));
    list->addWidget(loading);
  }

  // 4. Nothing to play: a second back action takes the focus.
  if (!playable) {
    TvAction::Options o;
    o.onPressed = [this] { back(); };
    o.semanticLabel = mediaDetailPageText(TvText::Back, locale);
    o.autofocus = true;
    auto* second = new TvAction(tvGlyphRow(0, o.semanticLabel, 20, listBody), o, listBody);
    second->setObjectName(QStringLiteral("tv-detail-unavailable-back"));
    list->addWidget(second, 0, Qt::AlignLeft);
  }

  // 5. Seasons.
  if (!seasons.isEmpty()) {
    auto* row = new QWidget(listBody);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    for (const MediaItem& season : seasons) {
      TvAction::Options o;
      // Copied for the handler, which is called long after the loop variable and its list are
      // gone.
      const QString id = season.id;
      o.onPressed = [this, id] { page_->controller()->selectSeason(id); };
      o.semanticLabel = season.title;
      // Compared by id; with no season selected, no action is marked.
      o.selected = selected && selected->id == season.id;
      auto* a = new TvAction(tvLabel(season.title, 20, QFont::DemiBold, false, 1, row), o, row);
      a->setObjectName(QStringLiteral("tv-season-") + season.id);
      h->addWidget(a);
    }
    h->addStretch(1);
    list->addWidget(row);
  }

  // 6. Episodes.
  if (!episodes.isEmpty()) {
    auto* area = new QScrollArea(listBody);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->viewport()->setAutoFillBackground(false);
    auto* row = new QWidget;
    row->setAutoFillBackground(false);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 4, 0, 4);
    h->setSpacing(16);
    for (const MediaItem& e : episodes) {
      auto* content = new QWidget(row);
      auto* v = new QVBoxLayout(content);
      v->setContentsMargins(0, 0, 0, 0);
      v->setSpacing(4);
      v->addWidget(tvLabel(e.title, 20, QFont::DemiBold, false, 2, content));
      QString line = mediaDetailPageText(TvText::EpisodeLine, locale);
      // A missing number counts as 1: an episode that knows only its number 4 is shown as season
      // 1, episode 4.
      line.replace(QStringLiteral("{season}"), QString::number(e.season.value_or(1)));
      line.replace(QStringLiteral("{episode}"), QString::number(e.episode.value_or(1)));
      v->addWidget(tvLabel(line, 18, QFont::Normal, true, 1, content));
      TvAction::Options o;
      // An episode without a version is still listed, but pressing it has nothing to start.
      if (!busy && !c->versions(e.id).isEmpty()) {
        const QString id = e.id;
        o.onPressed = [this, id] { page_->playMedia(id); };
      }
      o.semanticLabel = e.title;
      auto* a = new TvAction(content, o, row);
      a->setObjectName(QStringLiteral("tv-episode-") + e.id);
      a->setFixedWidth(280);
      h->addWidget(a);
    }
    h->addStretch(1);
    area->setWidget(row);
    // Measured once the episodes are in, because the row's height depends on their titles.
    // Vertical scrolling has no bar here, so the area must be as tall as its content.
    area->setFixedHeight(row->sizeHint().height() + 8);
    list->addWidget(area);
  }

  // 7. Cast and crew.
  const auto cast = fields.find("cast");
  if (cast != fields.end() && cast->is_array() && !cast->empty()) {
    list->addWidget(tvLabel(mediaDetailPageText(TvText::CastAndCrew, locale), 24, QFont::DemiBold,
                            false, 1, listBody));
    list->addWidget(castRow(*cast, listBody));
  }

  // 8. Versions of a film.
  if (!series && !targetVersions.isEmpty()) {
    list->addWidget(tvLabel(mediaDetailPageText(TvText::Versions, locale), 24, QFont::DemiBold,
                            false, 1, listBody));
    for (const MediaVersion& v : targetVersions) {
      auto* content = new QWidget(listBody);
      auto* column = new QVBoxLayout(content);
      column->setContentsMargins(0, 0, 0, 0);
      column->setSpacing(2);
      column->addWidget(tvLabel(v.name, 20, QFont::DemiBold, false, 1, content));
      column->addWidget(tvLabel(page_->versionLabel(v), 18, QFont::Normal, true, 1, content));
      TvAction::Options o;
      if (!busy) {
        const MediaVersion version = v;
        // Plays exactly this version, while Play and the episodes pass only a media id.
        o.onPressed = [this, version] { page_->playVersion(version); };
      }
      o.semanticLabel = v.name;
      auto* a = new TvAction(content, o, listBody);
      a->setObjectName(QStringLiteral("tv-version-") + v.id);
      list->addWidget(a);
    }
  }
  // Takes up spare height, so that a short list stays together at the top.
  list->addStretch(1);

  scroll_->setWidget(listBody);
  // setWidget switches the filling on for the widget it is given, so it is switched off again
  // here; a filled list would hide the header image.
  listBody->setAutoFillBackground(false);
  // Gives the new list its size before the position is restored. If it is shorter than the old
  // one, the bar limits the value to its new range.
  listBody->adjustSize();
  scroll_->verticalScrollBar()->setValue(scrollValue);
  // Called directly, because a rebuild brings no resize of the view and a new header image has no
  // geometry yet. The handler must therefore go on ignoring its argument.
  resizeEvent(nullptr);
}

QWidget* TvMediaDetailView::infoBlock(const OrderedJson& fields, const QString& title,
                                      QWidget* parent) {
  const QString locale = AppLocalizations::of(this).localeName();
  auto* block = new QWidget(parent);
  block->setObjectName(QStringLiteral("tv-detail-info"));
  block->setMaximumWidth(550);
  auto* v = new QVBoxLayout(block);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(12);

  MetadataRepository& metadata = page_->library()->repository().metadata();
  const QList<ArtworkDescriptor> logos = ArtworkService::orderedLogos(
      metadata.artworkCandidates(page_->controller()->item().id), locale);
  // Not added to the layout here: it is handed to the TitleLogo, which takes the one place for
  // logo or title.
  auto* fallback = tvLabel(title, 48, QFont::Bold, false, 2, block);
  fallback->setObjectName(QStringLiteral("tv-detail-title"));
  TitleLogoOptions logoOptions;
  logoOptions.maxHeight = 110;
  logoOptions.decodeWidth = 800;
  auto* logo = new TitleLogo(page_->artwork(), logos, fallback, logoOptions, block);
  logo->setObjectName(QStringLiteral("tv-detail-logo"));
  logo->setMaximumWidth(800);
  v->addWidget(logo);

  QStringList facts;
  // Only a positive whole number counts; a zero, a fraction or a string leaves the runtime out.
  if (auto r = fields.find("runtime");
      r != fields.end() && r->is_number_integer() && r->get<qint64>() > 0)
    facts << tvNumbered(TvText::RuntimeMinutes, QStringLiteral("{n}"), r->get<qint64>(), locale);
  // The year may be stored as text or as a number. Text is read as a string, because dump() would
  // keep its JSON quotes, while the number 1994 comes out as 1994.
  if (auto y = fields.find("year"); y != fields.end() && !y->is_null())
    facts << (y->is_string() ? QString::fromStdString(y->get<std::string>())
                             : QString::fromStdString(y->dump()));
  if (auto cert = fields.find("certification");
      cert != fields.end() && cert->is_string() && !cert->get<std::string>().empty())
    facts << QString::fromStdString(cert->get<std::string>());
  const std::optional<QString> rating = MediaTileInfo::rating(fields);
  // Without facts and rating no row is made, which would otherwise leave a gap of layout spacing.
  if (!facts.isEmpty() || rating) {
    auto* row = new QWidget(block);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(18);
    for (const QString& fact : facts) h->addWidget(tvLabel(fact, 18, QFont::Medium, false, 1, row));
    if (rating) {
      auto* star = tvLabel(QStringLiteral("★ ") + *rating, 18, QFont::DemiBold, false, 1, row);
      star->setObjectName(QStringLiteral("tv-detail-rating"));
      QPalette pal = star->palette();
      pal.setColor(QPalette::WindowText, AppTheme::of(this).colors.primary);
      star->setPalette(pal);
      h->addWidget(star);
    }
    h->addStretch(1);
    row->setObjectName(QStringLiteral("tv-detail-facts"));
    v->addWidget(row);
  }
  if (auto g = fields.find("genres"); g != fields.end() && g->is_array()) {
    QStringList genres;
    for (const OrderedJson& entry : *g) {
      // The first three entries, whatever their type: four genres Drama, Crime, War and History
      // give "Drama · Crime · War". An entry that is not a string is shown as its JSON text and
      // uses a place too.
      if (genres.size() == 3) break;
      genres << (entry.is_string() ? QString::fromStdString(entry.get<std::string>())
                                   : QString::fromStdString(entry.dump()));
    }
    if (!genres.isEmpty()) {
      auto* line = tvLabel(genres.join(QStringLiteral(" · ")), 18, QFont::Normal, true, 1, block);
      line->setObjectName(QStringLiteral("tv-detail-genres"));
      v->addWidget(line);
    }
  }
  if (auto o = fields.find("overview");
      o != fields.end() && o->is_string() && !o->get<std::string>().empty()) {
    auto* overview =
        tvLabel(QString::fromStdString(o->get<std::string>()), 18, QFont::Normal, false, 3, block);
    overview->setObjectName(QStringLiteral("tv-detail-overview"));
    v->addWidget(overview);
  }
  return block;
}

QWidget* TvMediaDetailView::castRow(const OrderedJson& cast, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setObjectName(QStringLiteral("tv-detail-cast"));
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->viewport()->setAutoFillBackground(false);
  auto* row = new QWidget;
  row->setAutoFillBackground(false);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 4, 0, 4);
  h->setSpacing(16);
  int index = 0;
  for (const OrderedJson& person : people(cast)) {
    // people() lets through only entries whose name is a string, which this conversion relies on.
    const QString name = QString::fromStdString(person["name"].get<std::string>());
    const auto roleAt = person.find("role");
    // A missing role and one that is not a string both become empty, and the card then has no
    // second line.
    const QString role = roleAt != person.end() && roleAt->is_string()
                             ? QString::fromStdString(roleAt->get<std::string>())
                             : QString();
    auto* content = new QWidget(row);
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    v->addWidget(portrait(person, content));
    auto* nameLabel = tvLabel(name, 17, QFont::DemiBold, false, 1, content);
    v->addWidget(nameLabel);
    if (!role.isEmpty()) v->addWidget(tvLabel(role, 15, QFont::Normal, true, 2, content));
    v->addStretch(1);
    TvAction::Options o;
    o.onPressed = [this, name, role] { showPerson(name, role); };
    o.semanticLabel = name;
    o.insets = QMargins(3, 3, 3, 3);
    auto* a = new TvAction(content, o, row);
    // Numbers the cards shown, not the entries of the cast array, so skipped entries leave no
    // gaps.
    a->setObjectName(QStringLiteral("tv-person-%1").arg(index++));
    // The 134 px portrait plus the 3 px insets on both sides. Change the three together.
    a->setFixedWidth(140);
    // Aligned to the top, so that a card without a role keeps its own height and is not stretched
    // to that of its neighbours.
    h->addWidget(a, 0, Qt::AlignTop);
  }
  h->addStretch(1);
  area->setWidget(row);
  area->setFixedHeight(row->sizeHint().height() + 8);
  return area;
}

QWidget* TvMediaDetailView::portrait(const OrderedJson& person, QWidget* parent) {
  const auto profile = person.find("profile");
  std::optional<QUrl> address;
  if (profile != person.end() && profile->is_string()) {
    const QUrl url(QString::fromStdString(profile->get<std::string>()), QUrl::StrictMode);
    // Needs both a scheme and a host. A bare path such as /abc.jpg has neither, so that person
    // keeps the placeholder.
    if (url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty()) address = url;
  }
  auto* box = new TvPortraitBox(parent);
  box->setFixedSize(134, 134);
  if (!address) return box;
  ArtworkDescriptor d;
  // Named after the last part of the path: /t/p/abc.jpg gives tmdb:profile:abc.jpg. Addresses that
  // differ only before the file name share an id.
  d.id = QStringLiteral("tmdb:profile:") + address->path().section(QLatin1Char('/'), -1);
  d.type = QStringLiteral("profile");
  d.remote = *address;
  MetadataArtworkOptions options;
  options.width = 134;
  options.height = 134;
  options.alignment = QPointF(0, -0.4);
  options.decodeWidthLimit = 240;
  auto* art = new MetadataArtwork(page_->artwork(), d, options, parent);
  art->setFixedSize(134, 134);
  // The outline box made above stands in for the picture, so both ways out of this method show the
  // same placeholder.
  art->setPlaceholder(box);
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(0, 0, 134, 134), 16, 16);
  // Cuts the picture to the placeholder's 16 px corners. A region works in whole pixels, so these
  // edges are not smoothed as the painted box's are.
  art->setMask(QRegion(rounded.toFillPolygon().toPolygon()));
  return art;
}

void TvMediaDetailView::showPerson(const QString& name, const QString& role) {
  // Zero lines leaves the role without a height cap, and wrapping is then switched on by hand. The
  // label has no parent until the dialog takes it.
  auto* body = tvLabel(role, 16, QFont::Normal, false, 0, nullptr);
  body->setWordWrap(true);
  QList<SettingsDialogButton> buttons{
      {mediaDetailPageText(this, TvText::Close), 0, QStringLiteral("tv-person-close")}};
  // The dialog stays open after this method returns. The guarded pointer lets the coroutine notice
  // if the view has gone by then.
  detach(tvShowPersonDialog(QPointer<QWidget>(this), name, body, buttons),
         QStringLiteral("tv person"));
}

void TvMediaDetailView::resizeEvent(QResizeEvent*) {
  // The image keeps a fixed height at the top, while the scroll area covers the whole view, so the
  // list scrolls over it.
  if (hero_) hero_->setGeometry(0, 0, width(), kHeroHeight);
  scroll_->setGeometry(rect());
}

void TvMediaDetailView::paintEvent(QPaintEvent*) {
  const AppTheme& t = AppTheme::of(this);
  QPainter p(this);
  // The lowest layer: the header image and the unfilled list are drawn over this colour.
  p.fillRect(rect(), t.colors.background);
}

}  // namespace cdl
