/*
 * Builds the shelves and the television hero of the home screen, and the text widget that cuts
 * itself to a number of lines. Each shelf builder turns rows into a MediaShelf whose tiles come
 * from a callback, registers the shelf by key in shelves_ and returns null for no rows. A tap
 * leads back into the page: posters open their row, continue-watching tiles play it. The hero
 * prefers stored metadata over the row's own title and uses the clamped text for its title and
 * overview.
 */
#include "features/library/home/home_page.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QTextLayout>
#include <QVBoxLayout>

#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "features/library/artwork/metadata_artwork.h"
#include "features/library/home/home_page_parts.h"
#include "features/library/tiles/library_tiles.h"
#include "l10n/app_localizations.h"
#include "l10n/home_page_texts.h"
#include "ui/adaptive/app_experience.h"
#include "ui/components/app_icons.h"
#include "ui/components/follow_language.h"
#include "ui/components/media_shelf.h"
#include "ui/tv/tv_action.h"

namespace cdl {

namespace {

// The television hero's panel: the muted placeholder where there is no backdrop, and over the
// artwork the background colour fading out from the left, so the text stays readable.
class HomeHeroShade : public QWidget {
 public:
  HomeHeroShade(bool placeholder, QWidget* parent = nullptr)
      : QWidget(parent), placeholder_(placeholder) {
    // Mouse events pass through to whatever lies beneath the shade.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const AppTheme& theme = AppTheme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 16, 16);
    // The placeholder colour has to go down first, since the translucent gradient is blended over
    // it.
    if (placeholder_) painter.fillPath(box, theme.colors.muted);
    QLinearGradient shade(0, 0, width(), 0);
    const QColor base = theme.colors.background;
    // Pairs of position and opacity from the left edge. On a 1000 px wide panel the background
    // colour is 58% opaque at x = 0, 40% at 160, 6% at 420 and gone at the right edge.
    const std::pair<double, double> stops[] = {{0, 0.58}, {0.16, 0.4}, {0.42, 0.06}, {1, 0}};
    for (const auto& [at, opacity] : stops) {
      QColor colour = base;
      colour.setAlphaF(opacity);
      shade.setColorAt(at, colour);
    }
    painter.fillPath(box, shade);
  }

 private:
  bool placeholder_;
};

}  // namespace

// --- HomeClampedText ---------------------------------------------------------------------------

HomeClampedText::HomeClampedText(const QString& text, AppTextRole role, int maxLines,
                                 QWidget* parent)
    : AppText(text, role, parent), full_(text), maxLines_(maxLines) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setAccessibleName(text);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// The cut starts again from full_, so raising the limit brings back text that an earlier cut
// removed. A limit of 0 or less shows everything.
void HomeClampedText::setMaxLines(int maxLines) {
  maxLines_ = maxLines;
  setText(clamp(width()));
  updateGeometry();
}

QString HomeClampedText::clamp(int width) const {
  if (maxLines_ <= 0 || width <= 0) return full_;
  QTextLayout layout(full_, font());
  layout.beginLayout();
  QStringList lines;
  int lastStart = 0;
  bool more = false;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // A valid line beyond the limit only proves that text is left over, so it is not stored and
    // lastStart still points at the last line kept. The limit is at least 1 here, so lines is not
    // empty when more is set.
    if (lines.size() == maxLines_) {
      more = true;
      break;
    }
    lastStart = line.textStart();
    lines << full_.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  if (!more) return full_;
  // The rest of the text goes into the last line, cut with an ellipsis.
  lines.last() =
      QFontMetrics(font()).elidedText(full_.mid(lastStart).simplified(), Qt::ElideRight, width);
  return lines.join(QLatin1Char('\n'));
}

// Measures the text as it would be cut at the asked width, not as it is shown now, because a
// layout asks before it has given the widget that width. The rectangle is just tall enough not to
// matter.
int HomeClampedText::heightForWidth(int width) const {
  const QFontMetrics metrics(font());
  const QRect box =
      metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, clamp(width));
  return box.height();
}

// A minimum width of 0 lets the layout squeeze the text as narrow as it needs, while one line of
// height stays.
QSize HomeClampedText::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void HomeClampedText::resizeEvent(QResizeEvent* event) {
  AppText::resizeEvent(event);
  // Where the lines break depends on the width, so the cut is made again on a resize. text() is
  // the shown version, possibly already cut, and full_ the source.
  const QString shown = clamp(width());
  if (shown != text()) setText(shown);
}

void HomeClampedText::changeEvent(QEvent* event) {
  AppText::changeEvent(event);
  // Callers set the font after construction, as buildTvHero does, so the cut made for the old font
  // has to be redone with the new metrics.
  if (event->type() == QEvent::FontChange) setText(clamp(width()));
}

// Builds a shelf of posters, or returns null when there are no rows. The tile callback keeps its
// own copy of the rows, so it does not depend on the caller's list staying alive.
QWidget* HomePage::buildPosterShelf(const QString& key, const QString& title,
                                    const LibraryRows& rows) {
  if (rows.empty()) return nullptr;
  const bool television = AppExperience::isTelevision(this);
  // On television one tile should start with the focus. The first continue-watching tile takes it
  // when that shelf has rows, so the first recent poster claims it only when there are none.
  const bool firstFocus =
      television && key == QLatin1String("recent") && controller_->shelves().resume.empty();
  MediaShelfOptions options;
  options.title = title;
  options.actionLabel = posterActionLabel(key, rows);
  options.onAction = [this, key] { openAll(key); };
  // Never more than there are rows, so an index below this count is valid in the captured copy.
  options.itemCount = int(std::min<size_t>(rows.size(), HomeController::kShelfLimit));
  options.itemWidth = television ? 176 : 120;
  // Posters are 2:3, so 176 wide gives 264 high and 120 gives 180.
  options.artworkHeight = options.itemWidth * 1.5;
  const int inset = padding();
  options.insets = QMargins(inset, 0, inset, 0);
  // The callbacks hold the page weakly, so one that runs after the page is gone does nothing.
  QPointer<HomePage> self(this);
  options.itemBuilder = [self, rows, firstFocus](int index) -> QWidget* {
    if (!self) return nullptr;
    const LibraryRow row = rows[size_t(index)];
    auto* tile = new LibraryPosterTile(self->options_.library, self->artwork(), row,
                                       self->detailsOf(row), {}, false, firstFocus && index == 0);
    // openRow gets null instead of a dangling pointer if the tile has been deleted by then.
    QPointer<LibraryPosterTile> guard(tile);
    QObject::connect(tile, &LibraryTile::tapped, self, [self, row, guard] {
      if (self) self->openRow(row, guard);
    });
    return tile;
  };
  auto* shelf = new MediaShelf(options);
  shelf->setObjectName(QStringLiteral("home-shelf-") + key);
  shelf->setAccessibleName(title);
  // The map holds the shelf through a QPointer, so its entry turns null when the widget is
  // deleted. Building the same key again replaces the entry.
  shelves_.insert(key, shelf);
  return shelf;
}

// Like buildPosterShelf, but with wide tiles, and a tap plays the row at once instead of opening
// it.
QWidget* HomePage::buildResumeShelf(const LibraryRows& rows) {
  if (rows.empty()) return nullptr;
  const bool television = AppExperience::isTelevision(this);
  const QString title = homePageText(this, HT::ContinueWatching);
  MediaShelfOptions options;
  options.title = title;
  // The number of in-progress rows the controller read (at most 200), not the tiles shown.
  options.actionLabel = homePageText(this, HT::All) + QString::number(rows.size());
  options.onAction = [this] { openAll(QStringLiteral("resume")); };
  options.itemCount = int(std::min<size_t>(rows.size(), HomeController::kShelfLimit));
  options.itemWidth = television ? 300 : 220;
  // Wide 16:9 artwork: 300 gives 168.75 high and 220 gives 123.75.
  options.artworkHeight = options.itemWidth * 9.0 / 16.0;
  const int inset = padding();
  options.insets = QMargins(inset, 0, inset, 0);
  QPointer<HomePage> self(this);
  options.itemBuilder = [self, rows, television](int index) -> QWidget* {
    if (!self) return nullptr;
    const LibraryRow row = rows[size_t(index)];
    auto* tile = new LibraryResumeTile(self->options_.library, self->artwork(), row,
                                       self->detailsOf(row), {}, television && index == 0);
    QObject::connect(tile, &LibraryTile::tapped, self, [self, row] {
      if (self) self->playRow(row);
    });
    return tile;
  };
  auto* shelf = new MediaShelf(options);
  shelf->setObjectName(QStringLiteral("home-shelf-resume"));
  shelf->setAccessibleName(title);
  shelves_.insert(QStringLiteral("resume"), shelf);
  return shelf;
}

QWidget* HomePage::buildTvHero(const LibraryRow& row) {
  const QString id = rowText(row, "id");
  OrderedJson fields = OrderedJson::object();
  std::optional<ArtworkDescriptor> backdrop;
  // Without a library, or once its databases are closed, nothing is read: the row's own title
  // stays, the overview is left out and the placeholder stands in for the backdrop.
  if (options_.library && !options_.library->databasesClosed()) {
    MetadataRepository& metadata = options_.library->repository().metadata();
    fields = metadata.fields(id);
    backdrop = metadata.selectedArtwork(id, QStringLiteral("backdrop"));
  }
  QString title = rowText(row, "title");
  // The type is checked first because reading a null or a number as a string would throw.
  if (fields.is_object() && fields.contains("title") && fields["title"].is_string())
    title = QString::fromStdString(fields["title"].get<std::string>());
  QString overview;
  if (fields.is_object() && fields.contains("overview") && fields["overview"].is_string())
    overview = QString::fromStdString(fields["overview"].get<std::string>()).trimmed();

  auto* outer = new QWidget;
  outer->setObjectName(QStringLiteral("home-tv-hero"));
  auto* margins = new QVBoxLayout(outer);
  margins->setContentsMargins(48, 0, 48, 32);
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("home-tv-hero-panel"));
  // The 64 equals the text column's top and bottom margins of 32 each, which leaves 276 for the
  // text.
  panel->setMinimumHeight(276 + 64);
  margins->addWidget(panel);
  auto* stack = new QStackedLayout(panel);
  // Keeps the layers visible together; the default mode would show only the current widget.
  stack->setStackingMode(QStackedLayout::StackAll);
  if (backdrop) {
    MetadataArtworkOptions art;
    art.alignment = QPointF(0, 0);
    art.decodeWidthLimit = 1600;
    stack->addWidget(new MetadataArtwork(artwork(), *backdrop, art));
  }
  stack->addWidget(new HomeHeroShade(!backdrop));
  auto* text = new QWidget;
  auto* column = new QVBoxLayout(text);
  column->setContentsMargins(32, 32, 32, 32);
  column->addStretch(1);
  auto* label = homeText(QStringLiteral("home-tv-hero-label"),
                         homePageText(this, HT::RecentlyAdded), AppTextRole::P, false);
  QFont labelFont = label->font();
  labelFont.setPixelSize(14);
  label->setFont(labelFont);
  column->addWidget(label);
  column->addSpacing(10);
  auto* heading = new HomeClampedText(title, AppTextRole::H3, 2);
  heading->setObjectName(QStringLiteral("home-tv-hero-title"));
  QFont headingFont = heading->font();
  headingFont.setPixelSize(30);
  headingFont.setWeight(QFont::DemiBold);
  // Triggers changeEvent, which cuts the title again for the larger font.
  heading->setFont(headingFont);
  heading->setMaximumWidth(380);
  column->addWidget(heading);
  if (!overview.isEmpty()) {
    column->addSpacing(10);
    auto* body = new HomeClampedText(overview, AppTextRole::P, 2);
    body->setObjectName(QStringLiteral("home-tv-hero-overview"));
    QFont bodyFont = body->font();
    bodyFont.setPixelSize(15);
    body->setFont(bodyFont);
    body->setMaximumWidth(380);
    column->addWidget(body);
  }
  column->addStretch(1);
  stack->addWidget(text);
  // The first widget added becomes the layout's current one and later ones go beneath it, so
  // without this the text would lie behind the artwork or the placeholder.
  text->raise();
  return outer;
}

}  // namespace cdl
