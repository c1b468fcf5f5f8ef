/*
 * Shows the library as a scrolling column of slots (hero, scan rows and four shelves), or one
 * centred message with an add action when there is nothing to list. A controller change enters
 * contentChanged, which collects the ids of the rows to show, reads the tile details still missing
 * and ends in rebuild. There each slot has a string key made from everything its widgets depend
 * on, and a slot whose key is unchanged keeps its widgets. Tile details, expanded failures and
 * shelf pointers live on the page, so they outlast the widgets built from them. Taps lead on to a
 * detail page, to playback or to a grid page with the full listing.
 */
#include "features/library/home/home_page.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "capabilities/artwork/artwork_service.h"
#include "capabilities/library/library_scanner.h"
#include "core/async/detach.h"
#include "core/async/first_frame_gate.h"
#include "core/util/logging.h"
#include "data/library/library_scan_store.h"
#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "features/library/artwork/metadata_artwork.h"
#include "features/library/grid/library_grid_page.h"
#include "features/library/tiles/library_tiles.h"
#include "l10n/app_localizations.h"
#include "l10n/home_page_texts.h"
#include "ui/adaptive/app_experience.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/follow_language.h"
#include "ui/components/media_shelf.h"
#include "ui/tv/tv_action.h"

namespace cdl {

namespace {

using HT = HomePageText;

AppButton* homeButton(const QString& key, const QString& text, AppButtonVariant variant) {
  auto* button = new AppButton(text, variant);
  button->setObjectName(key);
  button->setAccessibleName(text);
  return button;
}

AppText* homeText(const QString& key, const QString& text, AppTextRole role, bool wrap = true) {
  auto* label = new AppText(text, role);
  label->setObjectName(key);
  label->setAccessibleName(text);
  // Plain text makes source names and error messages containing angle brackets appear literally
  // instead of being parsed as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  return label;
}

// The text column of a compact failure row: tapping it shows the whole error or cuts it again.
class HomeFailureToggle : public QAbstractButton {
 public:
  explicit HomeFailureToggle(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    // Tab focus lets the keyboard reach the row, while a mouse click leaves the focus where it
    // was.
    setFocusPolicy(Qt::TabFocus);
  }
  // All four size functions answer from the layout placed inside the button, so the row grows and
  // shrinks with the error text it holds. Without a layout they fall back to the base class, or to
  // -1, Qt's value for a height that does not depend on the width.
  QSize sizeHint() const override {
    return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint();
  }
  QSize minimumSizeHint() const override {
    return layout() ? layout()->minimumSize() : QAbstractButton::minimumSizeHint();
  }
  bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
  int heightForWidth(int width) const override {
    return layout() ? layout()->totalHeightForWidth(width) : -1;
  }

 protected:
  // QAbstractButton leaves painting to its subclasses. Nothing is drawn here because the child
  // labels are the whole visible content.
  void paintEvent(QPaintEvent*) override {}
};

// The television hero's panel: the muted placeholder where there is no backdrop, and over the
// artwork the background colour fading out from the left, so the text stays readable.
class HomeHeroShade : public QWidget {
 public:
  HomeHeroShade(bool placeholder, QWidget* parent = nullptr)
      : QWidget(parent), placeholder_(placeholder) {
    // The shade is decoration, so mouse events pass through it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const AppTheme& theme = AppTheme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 16, 16);
    // The muted fill comes before the gradient, so the same shading also tints the placeholder.
    if (placeholder_) painter.fillPath(box, theme.colors.muted);
    QLinearGradient shade(0, 0, width(), 0);
    const QColor base = theme.colors.background;
    // Pairs of position, as a share of the width, and opacity. On a panel 1000 wide the colour is
    // 0.58 opaque at the left edge, 0.4 at x = 160, 0.06 at x = 420 and gone at the right edge.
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

// The grid loaders are ordinary lambdas that hand on a task made elsewhere. This coroutine gives
// them a task with no rows to return when the library is gone.
QCoro::Task<LibraryRows> homeGridNoRows() { co_return LibraryRows{}; }

// Says once in the log, after the frame that first painted a shelf of the home screen (its
// tiles included), that the home screen shows: the mark start-up measurements wait for.
class HomeFirstShelfMark : public QObject {
 public:
  // The shelf is both the parent and the watched object, so a mark whose shelf is destroyed before
  // painting goes with it.
  explicit HomeFirstShelfMark(QWidget* shelf) : QObject(shelf) { shelf->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      // Removing the filter on the first paint keeps later paints from logging again. The zero
      // timer then runs once control is back in the event loop, after this paint event; its lambda
      // captures nothing because this object is about to go.
      watched->removeEventFilter(this);
      QTimer::singleShot(0, [] {
        CDL_INFO("startup") << "home shows its first shelf";
        firstFrameShown();
      });
      // Deletion is deferred because the object is still inside its own event filter. Returning
      // false afterwards lets the shelf receive the paint event as usual.
      deleteLater();
    }
    return false;
  }
};

}  // namespace

// The side margin depends on the width only off television: 599 gives 16, 600 gives 30, and a
// television gets 48 at every width.
int homePadding(int width, bool television) {
  if (television) return 48;
  return width >= 600 ? 30 : 16;
}

// Picks the row for one source from its scan status and from whether the shelves have anything. A
// running scan is silent once shelves are filled, and a failed one shrinks to the compact row. A
// completed scan with a count of 0 is reported even beside filled shelves; with a count of 12 it
// yields no row.
HomeScanRow homeScanRow(const HomeScanState& state, bool shelvesEmpty) {
  const QString& status = state.source.status;
  if (status == scan_status::scanning)
    return shelvesEmpty ? HomeScanRow::Scanning : HomeScanRow::None;
  if (status == scan_status::failed || status == scan_status::interrupted)
    return shelvesEmpty ? HomeScanRow::FailedFull : HomeScanRow::FailedCompact;
  if (status == scan_status::complete && state.count == 0) return HomeScanRow::NothingFound;
  return HomeScanRow::None;
}

// --- HomeClampedText ---------------------------------------------------------------------------

HomeClampedText::HomeClampedText(const QString& text, AppTextRole role, int maxLines,
                                 QWidget* parent)
    : AppText(text, role, parent), full_(text), maxLines_(maxLines) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  // The accessible name keeps the full text, whatever the clamp cuts from the visible one.
  setAccessibleName(text);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// A limit of zero or less lifts the clamp. The text is cut again from full_ rather than from what
// is shown, so raising the limit brings back words cut earlier.
void HomeClampedText::setMaxLines(int maxLines) {
  maxLines_ = maxLines;
  setText(clamp(width()));
  updateGeometry();
}

// Returns the text as it should appear at the given width without touching the label, so
// heightForWidth can try widths the label does not have yet. With a limit of 2 and text that needs
// three lines, the first line is kept as laid out and the second is rebuilt from everything after
// it, ending in an ellipsis.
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
    // The count is checked before a line is added, so reaching this branch means that one line
    // more than allowed exists. As the limit is at least 1 here, the list has a last entry to
    // replace below.
    if (lines.size() == maxLines_) {
      more = true;
      break;
    }
    // Remembers where the last kept line begins in full_, since the elided line has to start from
    // there.
    lastStart = line.textStart();
    lines << full_.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  // Text that fits goes back unchanged, leaving the wrapping to the label.
  if (!more) return full_;
  // The rest of the text goes into the last line, cut with an ellipsis.
  lines.last() =
      QFontMetrics(font()).elidedText(full_.mid(lastStart).simplified(), Qt::ElideRight, width);
  // The explicit line breaks hold the kept lines where the text layout broke them.
  return lines.join(QLatin1Char('\n'));
}

// Measures the text clamped for the width being asked about, because a layout asks for heights
// before it resizes the label. The 100000 is merely a box tall enough not to limit the wrapped
// text.
int HomeClampedText::heightForWidth(int width) const {
  const QFontMetrics metrics(font());
  const QRect box =
      metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, clamp(width));
  return box.height();
}

// A minimum width of 0 keeps a long text from forcing its parent wider; the height leaves room for
// one line.
QSize HomeClampedText::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void HomeClampedText::resizeEvent(QResizeEvent* event) {
  AppText::resizeEvent(event);
  const QString shown = clamp(width());
  // Setting the text can start another layout pass, so it is done only if the new width really
  // cuts the text differently.
  if (shown != text()) setText(shown);
}

void HomeClampedText::changeEvent(QEvent* event) {
  AppText::changeEvent(event);
  // Other glyph widths move the line breaks. This also covers callers that construct the label
  // first and set its pixel size afterwards, as the failure row and the hero do.
  if (event->type() == QEvent::FontChange) setText(clamp(width()));
}

// --- HomePage ----------------------------------------------------------------------------------

HomePage::HomePage(HomePageOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  setObjectName(QStringLiteral("HomePage"));
  setAccessibleName(homePageText(this, HT::RecentlyAdded));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget;
  stack_->setObjectName(QStringLiteral("home-stack"));
  outer->addWidget(stack_);
  list_ = new QScrollArea;
  list_->setObjectName(QStringLiteral("home"));
  list_->setAccessibleName(AppLocalizations::of(this).destinationHome());
  list_->setFrameShape(QFrame::NoFrame);
  list_->setWidgetResizable(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->viewport()->setAutoFillBackground(false);
  stack_->addWidget(list_);
  // Without a library there is no controller, and the page stays on its empty state. The other
  // methods therefore check controller_ before using it.
  if (options_.library) {
    controller_ = std::make_unique<HomeController>(*options_.library, options_.reads);
    connect(controller_.get(), &HomeController::changed, this, &HomePage::contentChanged);
    connect(controller_.get(), &HomeController::totalsChanged, this, &HomePage::totalsChanged);
  }
  MediaOpener::Options openerOptions;
  openerOptions.library = options_.library;
  openerOptions.sources = options_.sources;
  openerOptions.artwork = artwork();
  openerOptions.play = options_.onPlay;
  opener_ = std::make_unique<MediaOpener>(this, openerOptions);
  // What happened on a detail page (a play saved progress, finished an episode) raises no library
  // change: continue watching is read again once it is closed.
  connect(opener_.get(), &MediaOpener::detailClosed, this, [this] {
    if (controller_) controller_->refresh();
  });
  // Runs after the stack, the list and the opener exist, because it can call rebuild at once.
  // Until the controller's first load has ended, that leaves the blank list on show.
  contentChanged();
  // A partial rebuild is enough for a language switch: the locale name is part of the slot keys
  // and of the empty state's key, so the texts are built again through them.
  followLanguage(this, [this] {
    setAccessibleName(homePageText(this, HT::RecentlyAdded));
    list_->setAccessibleName(AppLocalizations::of(this).destinationHome());
    rebuild(false);
  });
}

HomePage::~HomePage() {
  if (controller_) controller_->dispose();
}

// Creates the service on first use and hands out a borrowed pointer; the page keeps ownership.
// Without file sources it returns null, and the tiles are then given that null.
ArtworkService* HomePage::artwork() {
  if (!artwork_ && options_.sources) {
    ArtworkServiceOptions artworkOptions;
    QPointer<LibraryService> guard(options_.library);
    artworkOptions.retainedArtwork = [guard]() -> QList<ArtworkDescriptor> {
      // The callback is kept by the service and may run when the library object is gone or its
      // databases are closed. It then reports no retained artwork instead of touching the
      // repository.
      if (!guard || guard->databasesClosed()) return {};
      return guard->repository().metadata().retainedArtwork();
    };
    if (options_.library)
      artworkOptions.retainedLibraryPath = options_.library->repository().databasePath();
    artworkOptions.imageHost = QString::fromLatin1(kTmdbImageHostName);
    artworkOptions.cacheParent = options_.artworkCacheParent;
    artwork_ = std::make_unique<ArtworkService>(options_.sources, artworkOptions);
  }
  return artwork_.get();
}

// Reloads on every call but jumps to the top only if the number of added videos differs from the
// last one seen. Going from 2 to 3 scrolls; a second call with 3 leaves the user's position alone.
void HomePage::rebuilt(int addVideoCount) {
  const bool added = addVideoCount != options_.addVideoCount;
  options_.addVideoCount = addVideoCount;
  if (controller_) controller_->reload();
  if (!added) return;
  QPointer<HomePage> self(this);
  // Once the frame with the new items is drawn.
  QTimer::singleShot(0, this, [self] {
    if (self && self->list_) self->list_->verticalScrollBar()->setValue(0);
  });
}

// False as long as empty_ is null, since the stack holds the list from construction on and so has
// a current widget.
bool HomePage::showsEmptyState() const { return stack_->currentWidget() == empty_; }

int HomePage::padding() const { return homePadding(width(), AppExperience::isTelevision(this)); }

void HomePage::applyTheme(const AppTheme& theme) { Q_UNUSED(theme); }

void HomePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (controller_) controller_->setVisible(true);
}

void HomePage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Covered by another page (or the window is minimised): reloads wait.
  if (controller_) controller_->setVisible(false);
}

void HomePage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only a change of margin needs new widgets. Growing from 590 to 610 moves it from 16 to 30 and
  // rebuilds everything, while 700 to 800 is left to the layouts.
  if (padding() != builtPadding_) rebuild(true);
}

// A missing name and an empty one are treated alike: both show the root folder text.
QString HomePage::sourceName(const FileSource& source) const {
  if (source.name && !source.name->isEmpty()) return *source.name;
  return homePageText(this, HT::RootFolder);
}

// Uses a scanner that is already a direct child of the library and creates one only if none is
// found. Without a library or file sources the button does nothing.
void HomePage::retry(const QString& fileSourceId) {
  if (!options_.library || !options_.sources) return;
  auto* scanner =
      options_.library->findChild<LibraryScanner*>(QString(), Qt::FindDirectChildrenOnly);
  if (!scanner) scanner = new LibraryScanner(*options_.library);
  try {
    // The scan's own status and error come back through the scan rows.
    scanner->startScan(fileSourceId, *options_.sources);
  } catch (const std::exception& error) {
    // An exception at the start is logged and goes no further, so it cannot escape through the
    // button's click handler.
    CDL_WARN("library") << "Rescan not started:" << error.what();
  }
}

// The set of expanded ids belongs to the page, not to the row, so the choice survives a new build.
// Those ids are part of the scan slot's key, which is how this rebuild comes to replace the rows.
void HomePage::toggleFailure(const QString& fileSourceId) {
  if (expandedFailures_.contains(fileSourceId))
    expandedFailures_.remove(fileSourceId);
  else
    expandedFailures_.insert(fileSourceId);
  rebuild();
}

QWidget* HomePage::buildEmptyState(bool hasSources) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("home-empty"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(24, 24, 24, 24);
  column->addStretch(1);
  // Tells a library that has sources but nothing to show apart from one with no source at all.
  const QString message = homePageText(this, hasSources ? HT::NoMediaFound : HT::NoFileSources);
  auto* text = homeText(QStringLiteral("home-empty-message"), message, AppTextRole::Muted);
  text->setAlignment(Qt::AlignCenter);
  column->addWidget(text);
  column->addSpacing(16);
  const QString addText = homePageText(this, HT::AddVideos);
  QWidget* action = nullptr;
  if (AppExperience::isTelevision(this)) {
    auto* label = new AppText(addText, AppTextRole::P);
    QFont font = label->font();
    font.setPixelSize(22);
    label->setFont(font);
    TvActionOptions tv;
    // Remote control navigation needs a focused element to start from, and this action is the only
    // one on the empty state.
    tv.autofocus = true;
    tv.onPressed = options_.onAddVideo;
    auto* tvAction = new TvAction(label, tv);
    tvAction->setObjectName(QStringLiteral("tv-home-add-video"));
    tvAction->setAccessibleName(addText);
    action = tvAction;
  } else {
    auto* button =
        homeButton(QStringLiteral("home-add-video-empty"), addText, AppButtonVariant::Primary);
    connect(button, &QAbstractButton::clicked, this, [this] {
      if (options_.onAddVideo) options_.onAddVideo();
    });
    action = button;
  }
  column->addWidget(action, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return box;
}

// Builds the row for one source. A running scan gets its name and a count, an interrupted one adds
// the error, if any, with retry and choose buttons, and a scan that found nothing gets the choose
// button alone.
QWidget* HomePage::buildScanRow(const HomeScanState& state, HomeScanRow kind) {
  if (kind == HomeScanRow::FailedCompact) return buildCompactFailure(state);
  const QString& id = state.source.id;
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("home-scan-") + id);
  auto* column = new QVBoxLayout(row);
  const int inset = padding();
  column->setContentsMargins(inset, 0, inset, 16);
  column->setSpacing(6);
  column->addWidget(homeText(QStringLiteral("home-scan-name-") + id, sourceName(state.source),
                             AppTextRole::H4, false));
  QString message;
  switch (kind) {
    case HomeScanRow::Scanning:
      // The count stands between two translated fragments: with 12 videos the result is the first
      // text, then 12, then the second text. Any spaces around the number have to come from the
      // translations.
      message = homePageText(this, HT::FindingVideos) + QString::number(state.count) +
                homePageText(this, HT::Found);
      break;
    case HomeScanRow::FailedFull:
      message = homePageText(this, HT::ScanInterrupted);
      break;
    // NothingFound is what arrives here: the compact kind has returned above, and rebuild filters
    // out None.
    default:
      message = homePageText(this, HT::NoVideosInScope);
      break;
  }
  column->addWidget(homeText(QStringLiteral("home-scan-message-") + id, message, AppTextRole::P));
  if (kind == HomeScanRow::Scanning) return row;
  if (kind == HomeScanRow::FailedFull) {
    if (const auto error = scanStatusError(state.source.error)) {
      column->addWidget(
          homeText(QStringLiteral("home-scan-error-") + id, *error, AppTextRole::Muted));
    }
  }
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  if (kind == HomeScanRow::FailedFull) {
    auto* retryButton = homeButton(QStringLiteral("home-scan-retry-") + id,
                                   homePageText(this, HT::Retry), AppButtonVariant::Ghost);
    // The id is captured by value. The reference above points into a scan state that need not
    // exist any more when the button is clicked.
    connect(retryButton, &QAbstractButton::clicked, this, [this, id] { retry(id); });
    buttons->addWidget(retryButton);
  }
  auto* choose = homeButton(QStringLiteral("home-scan-choose-") + id,
                            homePageText(this, HT::ChooseAnotherFolder), AppButtonVariant::Ghost);
  connect(choose, &QAbstractButton::clicked, this, [this] {
    if (options_.onAddVideo) options_.onAddVideo();
  });
  buttons->addWidget(choose);
  buttons->addStretch(1);
  column->addLayout(buttons);
  return row;
}

// One line with the source and its status, an optional error below it and a retry button beside
// them. It is used while the shelves have content, so that a failed scan does not push them far
// down.
QWidget* HomePage::buildCompactFailure(const HomeScanState& state) {
  const QString& id = state.source.id;
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("home-scan-failed-") + id);
  auto* line = new QHBoxLayout(row);
  const int inset = padding();
  line->setContentsMargins(inset, 0, inset, 12);
  line->setSpacing(10);
  auto* icon = new IconView(AppIcon::TriangleAlert, 16);
  icon->setObjectName(QStringLiteral("home-scan-failed-icon-") + id);
  icon->setColor(AppTheme::of(this).colors.destructive);
  line->addWidget(icon, 0, Qt::AlignTop);

  auto* toggle = new HomeFailureToggle;
  toggle->setObjectName(QStringLiteral("home-scan-failed-text-") + id);
  auto* column = new QVBoxLayout(toggle);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  // homeScanRow lets only failed and interrupted scans through to this row, so whatever is not
  // failed is interrupted.
  const QString status =
      homePageText(this, state.source.status == scan_status::failed ? HT::ScanFailedShort
                                                                    : HT::ScanInterruptedShort);
  const QString title = sourceName(state.source) + QStringLiteral(" · ") + status;
  auto* heading = new ElidedText(title, AppTextRole::Small);
  heading->setObjectName(QStringLiteral("home-scan-failed-title-") + id);
  heading->setAccessibleName(title);
  heading->setTextFormat(Qt::PlainText);
  // The heading and the error text let the mouse through to the button beneath them; otherwise a
  // click on the words would not toggle the row.
  heading->setAttribute(Qt::WA_TransparentForMouseEvents);
  column->addWidget(heading);
  toggle->setAccessibleName(title);
  if (const auto error = scanStatusError(state.source.error)) {
    // A limit of 0 shows the whole error, 2 the shortened form. The state is read from the page's
    // set at every build, since toggling replaces this label rather than changing it.
    auto* errorText =
        new HomeClampedText(*error, AppTextRole::Muted, expandedFailures_.contains(id) ? 0 : 2);
    errorText->setObjectName(QStringLiteral("home-scan-failed-error-") + id);
    QFont font = errorText->font();
    font.setPixelSize(12);
    errorText->setFont(font);
    errorText->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(errorText);
    toggle->setAccessibleDescription(*error);
    connect(toggle, &QAbstractButton::clicked, this, [this, id] { toggleFailure(id); });
  } else {
    // With no error text there is nothing to unfold, so the button can be neither clicked nor
    // focused.
    toggle->setEnabled(false);
  }
  line->addWidget(toggle, 1);

  auto* retryButton = homeButton(QStringLiteral("home-scan-failed-retry-") + id,
                                 homePageText(this, HT::Retry), AppButtonVariant::Ghost);
  retryButton->setButtonHeight(32);
  connect(retryButton, &QAbstractButton::clicked, this, [this, id] { retry(id); });
  line->addWidget(retryButton, 0, Qt::AlignTop);
  return row;
}

// Gives null for a key that has no shelf, without adding an entry to the map. Callers have to
// check the result.
MediaShelf* HomePage::shelf(const QString& key) const { return shelves_.value(key).data(); }

// Gathers the distinct ids the shelves will show, takes the details that came with the shelves and
// reads the others in the background. If 30 ids are shown and 25 have details ready, 5 are read;
// if nothing is left, the page is rebuilt directly.
void HomePage::contentChanged() {
  if (!controller_ || !options_.library) {
    rebuild();
    return;
  }
  // The tile details of every shown row: those the shelves were read with, the rest read at once
  // on the query thread; the shelves are built once they are in.
  const HomeShelves& shelves = controller_->shelves();
  const QHash<QString, LibraryRow> ready = controller_->takeTileDetails();
  LibraryRows readyRows;
  QStringList ids;
  for (const LibraryRows* rows :
       {&shelves.resume, &shelves.recent, &shelves.movies, &shelves.series}) {
    // Rows beyond the shelf limit get no tile, so their details are not asked for.
    for (size_t i = 0; i < rows->size() && i < size_t(HomeController::kShelfLimit); ++i) {
      const QString id = rowText((*rows)[i], "id");
      // The same item can stand in two shelves, for example among the recent rows and the movies;
      // one read serves both.
      if (id.isEmpty() || ids.contains(id)) continue;
      ids << id;
      if (const auto found = ready.constFind(id); found != ready.cend())
        readyRows.push_back(*found);
    }
  }
  keepDetails(readyRows);
  if (!readyRows.empty()) {
    // Those left are the ones the shelves' own read did not bring.
    QSet<QString> have;
    for (const LibraryRow& row : readyRows) have.insert(rowText(row, "id"));
    ids.removeIf([&](const QString& id) { return have.contains(id); });
  }
  // The number goes up even if no read follows. A read still under way from an earlier change then
  // no longer matches and cannot rebuild the page later.
  const int asked = ++detailsAsked_;
  if (ids.isEmpty()) {
    detailsRead_ = asked;
    rebuild();
    return;
  }
  detach(readDetails(ids, asked), QStringLiteral("home tile details"));
}

// The parameters are taken by value because the coroutine goes on after its caller has returned.
QCoro::Task<void> HomePage::readDetails(QStringList ids, int asked) {
  // The page and the library may both be destroyed while the read is suspended. The page pointer
  // is therefore tested after the wait, before any member is touched.
  QPointer<HomePage> self(this);
  QPointer<LibraryService> library(options_.library);
  LibraryRows rows;
  if (library && !library->databasesClosed()) {
    QCoro::Task<LibraryRows> reading = library->repository().tileDetailsAsync(ids);
    // g++ 12: see docs/ARCHITECTURE.md
    try {
      rows = co_await std::move(reading);
    } catch (const std::exception& error) {
      // A failed read does not stop the build: rows stays empty, and detailsOf falls back to the
      // title for ids it does not know.
      CDL_WARN("library") << "Home tile details not read:" << error.what();
    }
  }
  // A newer change reads its own details and builds then.
  if (!self || asked != detailsAsked_) co_return;
  keepDetails(rows);
  detailsRead_ = asked;
  rebuild();
}

// Stores each row twice under its id: parsed for the tiles, and as serialized text for detailsKey.
// A later row with the same id replaces both, so the two maps must be updated together.
void HomePage::keepDetails(const LibraryRows& rows) {
  for (const LibraryRow& row : rows) {
    MediaTileDetails details = MediaTileDetails::fromRow(row);
    detailTexts_.insert(details.id, row.dump());
    details_.insert(details.id, details);
  }
}

// Falls back to the id and title of the row itself, so a tile can be built before its details are
// known or after reading them failed.
MediaTileDetails HomePage::detailsOf(const LibraryRow& row) const {
  const QString id = rowText(row, "id");
  if (const auto found = details_.constFind(id); found != details_.cend()) return *found;
  MediaTileDetails details;
  details.id = id;
  details.title = rowText(row, "title");
  details.fields = OrderedJson{{"title", details.title.toStdString()}};
  return details;
}

void HomePage::openRow(const LibraryRow& row, QWidget* from) {
  if (opener_) detach(opener_->openDetail(row, from), QStringLiteral("open detail"));
}

void HomePage::playRow(const LibraryRow& row) {
  if (options_.onPlayHistory) options_.onPlayHistory(row);
}

// Looks for the figure in order of reliability: the controller's total, then a total carried by
// the first row, then the number of rows. With 20 rows loaded and a total of 134, the label ends
// in 134.
QString HomePage::posterActionLabel(const QString& key, const LibraryRows& rows) const {
  const QString all = homePageText(this, HT::All);
  qint64 count = qint64(rows.size());
  bool known = false;
  if (controller_) {
    if (const std::optional<qint64> total = controller_->shelfTotal(key)) {
      count = total.value_or(count);
      known = true;
    }
  }
  if (!known && !rows.empty()) {
    const auto total = rows.front().find("total");
    if (total != rows.front().end() && total->is_number_integer()) {
      count = total->get<qint64>();
      known = true;
    }
  }
  if (!known && controller_ && controller_->shelfTotalPending(key)) {
    // The library's total is still being counted: the page size would be a wrong figure.
    QString bare = all;
    while (!bare.isEmpty() && (bare.back().isSpace() || bare.back() == QChar(0x00B7))) bare.chop(1);
    // Trailing spaces and middle dots were stripped, so a text such as "All · " is shown as "All"
    // until the count arrives.
    return bare;
  }
  return all + QString::number(count);
}

// Changes the labels in place, because totals are not part of the slot keys and a rebuild would
// not pick them up. The resume shelf is left out, as its label shows the number of rows read.
void HomePage::totalsChanged() {
  if (!controller_) return;
  const HomeShelves& shelves = controller_->shelves();
  for (const auto& [key, rows] : {std::pair{QStringLiteral("recent"), &shelves.recent},
                                  std::pair{QStringLiteral("movie"), &shelves.movies},
                                  std::pair{QStringLiteral("series"), &shelves.series}}) {
    if (MediaShelf* shown = shelf(key)) shown->setActionLabel(posterActionLabel(key, *rows));
  }
}

// Returns null for an empty list, which makes placeSlot hide the slot. Non-empty rows can come
// only from the controller, which is why it is used below without a check.
QWidget* HomePage::buildPosterShelf(const QString& key, const QString& title,
                                    const LibraryRows& rows) {
  if (rows.empty()) return nullptr;
  const bool television = AppExperience::isTelevision(this);
  const bool firstFocus =
      television && key == QLatin1String("recent") && controller_->shelves().resume.empty();
  MediaShelfOptions options;
  options.title = title;
  options.actionLabel = posterActionLabel(key, rows);
  options.onAction = [this, key] { openAll(key); };
  // Caps the tiles at the shelf limit or the number of rows, whichever is smaller, so every index
  // given to the builder lies within rows.
  options.itemCount = int(std::min<size_t>(rows.size(), HomeController::kShelfLimit));
  options.itemWidth = television ? 176 : 120;
  // Posters are two wide by three high: 120 gives 180, and 176 on television gives 264.
  options.artworkHeight = options.itemWidth * 1.5;
  const int inset = padding();
  options.insets = QMargins(inset, 0, inset, 0);
  QPointer<HomePage> self(this);
  // The builder holds its own copy of the rows, so tiles made later still match this shelf after
  // the controller has moved on to a newer list. Details are looked up when a tile is made.
  options.itemBuilder = [self, rows, firstFocus](int index) -> QWidget* {
    if (!self) return nullptr;
    const LibraryRow row = rows[size_t(index)];
    auto* tile = new LibraryPosterTile(self->options_.library, self->artwork(), row,
                                       self->detailsOf(row), {}, false, firstFocus && index == 0);
    QPointer<LibraryPosterTile> guard(tile);
    QObject::connect(tile, &LibraryTile::tapped, self, [self, row, guard] {
      if (self) self->openRow(row, guard);
    });
    return tile;
  };
  auto* shelf = new MediaShelf(options);
  shelf->setObjectName(QStringLiteral("home-shelf-") + key);
  shelf->setAccessibleName(title);
  // The entry lets rebuild save and restore the scroll offset and lets totalsChanged find the
  // shelf to relabel.
  shelves_.insert(key, shelf);
  return shelf;
}

// Differs from the poster shelves in that a tap goes to playRow instead of a detail page, and in
// its wide artwork.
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
  // The stills are 16 to 9: a width of 220 gives 123.75, and 300 on television gives 168.75.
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

// Reads the item's metadata directly while building, so the calls run on the calling thread. With
// the library gone or its databases closed, the hero still appears with the row's own title and
// the placeholder panel.
QWidget* HomePage::buildTvHero(const LibraryRow& row) {
  const QString id = rowText(row, "id");
  OrderedJson fields = OrderedJson::object();
  std::optional<ArtworkDescriptor> backdrop;
  if (options_.library && !options_.library->databasesClosed()) {
    MetadataRepository& metadata = options_.library->repository().metadata();
    fields = metadata.fields(id);
    backdrop = metadata.selectedArtwork(id, QStringLiteral("backdrop"));
  }
  // The row's title is the fallback; a title in the metadata fields replaces it, provided it is a
  // JSON string.
  QString title = rowText(row, "title");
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
  // The 64 is the text column's upper and lower margin of 32 each, which leaves 276 for the text
  // itself.
  panel->setMinimumHeight(276 + 64);
  margins->addWidget(panel);
  auto* stack = new QStackedLayout(panel);
  // This mode keeps all layers of the panel visible together, where the default would show just
  // the current one.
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
  heading->setFont(headingFont);
  heading->setMaximumWidth(380);
  column->addWidget(heading);
  // An empty overview adds neither the label nor the spacing before it, so the title stays centred
  // with its heading.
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
  // In this stacking mode Qt keeps the current page, here the first one added, on top. The text
  // was added last and has to be raised explicitly to be seen.
  text->raise();
  return outer;
}

// Opens the full listing behind a shelf as a grid page. The key selects the loader, the tile type
// and the title; without a navigator or a library nothing happens.
void HomePage::openAll(const QString& key) {
  AppNavigator* navigator = AppNavigator::of(this);
  if (!navigator || !options_.library) return;
  QPointer<LibraryService> library(options_.library);
  QPointer<HomePage> self(this);
  LibraryGridOptions grid;
  HT title = HT::ContinueWatching;
  if (key == QLatin1String("resume")) {
    grid.landscape = true;
    grid.loader = [library](int offset, int limit) -> QCoro::Task<LibraryRows> {
      if (!library) return homeGridNoRows();
      // The grid asks with offset first and limit second, while this call takes them the other way
      // round. Both are integers, so the compiler would not notice a swap.
      return library->continueWatchingAsync(limit, offset);
    };
    grid.itemBuilder = [self](const LibraryRow& row,
                              const MediaTileDetails& details) -> LibraryTile* {
      if (!self) return nullptr;
      auto* tile =
          new LibraryResumeTile(self->options_.library, self->artwork(), row, details, {}, false);
      // The raw tile pointer is good here because the tile is the sender, and its connections end
      // with it. The row is read from the tile at the moment of the tap.
      QObject::connect(tile, &LibraryTile::tapped, self, [self, tile] {
        if (self) self->playRow(tile->row());
      });
      return tile;
    };
  } else {
    // Recent leaves the content type unset, while the movie and series shelves use their key as
    // the type. Renaming those keys would change the query as well.
    std::optional<QString> contentType;
    if (key == QLatin1String("recent")) {
      title = HT::RecentlyAdded;
    } else {
      contentType = key;
      title = key == QLatin1String("movie") ? HT::Movies : HT::TvShows;
    }
    grid.posterQuery = true;
    grid.contentType = contentType;
    grid.wholeListing = true;
    grid.loader = [library, contentType](int offset, int limit) -> QCoro::Task<LibraryRows> {
      if (!library) return homeGridNoRows();
      LibraryListingRequest request;
      request.contentType = contentType;
      request.limit = limit;
      request.offset = offset;
      request.includeTotal = true;
      return library->queryAsync(request);
    };
    grid.itemBuilder = [self](const LibraryRow& row,
                              const MediaTileDetails& details) -> LibraryTile* {
      if (!self) return nullptr;
      auto* tile = new LibraryPosterTile(self->options_.library, self->artwork(), row, details, {},
                                         true, false);
      QPointer<LibraryPosterTile> guard(tile);
      QObject::connect(tile, &LibraryTile::tapped, self, [self, guard] {
        // Opened from the grid item's own place, so the detail page goes over the grid.
        if (self && guard) self->openRow(guard->row(), guard);
      });
      return tile;
    };
  }
  // The title goes in as a function of a widget, so the text is looked up when the grid asks for
  // it and not fixed now. The options are moved from and must not be used after this.
  auto* page = new LibraryGridPage([title](const QWidget* w) { return homePageText(w, title); },
                                   options_.library, artwork(), std::move(grid));
  navigator->push(page, QStringLiteral("LibraryGridPage"));
}

// Condenses the ids and detail texts of the shown rows, in order, into a hexadecimal hash. A
// reordered row or one changed detail gives another key, while rows beyond the shelf limit have no
// effect. Ids a and b without details are hashed as a, two line breaks, b, two line breaks.
QString HomePage::detailsKey(const LibraryRows& rows) const {
  std::string all;
  for (size_t i = 0; i < rows.size() && i < size_t(HomeController::kShelfLimit); ++i) {
    const QString id = rowText(rows[i], "id");
    all += id.toStdString();
    all += '\n';
    all += detailTexts_.value(id);
    all += '\n';
  }
  return QString::number(qulonglong(std::hash<std::string>{}(all)), 16);
}

// Replaces the whole column with fresh, hidden and empty slots and forgets their keys, so the
// placeSlot calls that follow build everything. It also clears shelves_, so scroll offsets have to
// be collected before it is called.
void HomePage::makeContent() {
  const int scroll = list_->verticalScrollBar()->value();
  // takeWidget passes ownership of the old content to the caller, so it has to be disposed of
  // here.
  if (QWidget* old = list_->takeWidget()) retireWidget(old);
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("home-content-list"));
  content_->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 20, 0, 12);
  column->setSpacing(0);
  for (int slot = 0; slot < SlotCount; ++slot) {
    auto* holder = new QWidget(content_);
    auto* layout = new QVBoxLayout(holder);
    // Each shelf section has 28 below it.
    const bool shelf = slot >= ResumeSlot;
    layout->setContentsMargins(0, 0, 0, shelf ? 28 : 0);
    layout->setSpacing(0);
    holder->hide();
    column->addWidget(holder);
    slots_[size_t(slot)] = holder;
    // An unset key differs from an empty one: unset means not built yet, empty means built with
    // nothing to show.
    slotKeys_[size_t(slot)].reset();
  }
  column->addStretch(1);
  shelves_.clear();
  list_->setWidget(content_);
  list_->verticalScrollBar()->setValue(scroll);
}

// Replaces the content of one slot if its key has changed. An empty key clears and hides the slot
// without calling the builder, so builders may rely on the condition that made their key
// non-empty.
void HomePage::placeSlot(Slot slot, const QString& key, const std::function<QWidget*()>& build) {
  std::optional<QString>& built = slotKeys_[size_t(slot)];
  if (built == key) return;
  built = key;
  QWidget* holder = slots_[size_t(slot)];
  QLayout* layout = holder->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* old = item->widget()) retireWidget(old);
    // takeAt gives up ownership of the layout item, so it is deleted here; the widget inside is
    // separate and is retired on its own.
    delete item;
  }
  QWidget* made = key.isEmpty() ? nullptr : build();
  holder->setVisible(made != nullptr);
  if (!made) return;
  layout->addWidget(made);
  // The widget was made after the last theme was handed out, so it has to be given the current
  // one.
  broadcastTheme(made);
}

// Brings the page in line with the controller's state. It ends in one of three ways: a blank list
// before the first load, the empty state, or the list with each slot checked against its key. A
// full rebuild discards all slots first.
void HomePage::rebuild(bool full) {
  builtPadding_ = padding();
  // The shelves are copied, so the builder lambdas below refer to lists that stay the same for the
  // whole of this run.
  const HomeShelves shelves = controller_ ? controller_->shelves() : HomeShelves{};
  const QList<HomeScanState> states =
      controller_ ? controller_->scanStates() : QList<HomeScanState>{};
  const HomeController::Revisions revisions =
      controller_ ? controller_->revisions() : HomeController::Revisions{};
  const bool shelvesEmpty = shelves.empty();
  const bool television = AppExperience::isTelevision(this);
  const int inset = padding();
  QList<std::pair<HomeScanState, HomeScanRow>> scanRows;
  for (const HomeScanState& state : states) {
    const HomeScanRow kind = homeScanRow(state, shelvesEmpty);
    if (kind != HomeScanRow::None) scanRows.append({state, kind});
  }

  if (shelvesEmpty && scanRows.isEmpty() && controller_ && !controller_->firstLoadEnded()) {
    // Nothing is known yet: the empty state is neither built nor painted before the first
    // load tells whether the library has anything.
    stack_->setCurrentWidget(list_);
    // This way out does not emit contentRebuilt, unlike the other two.
    return;
  }
  if (shelvesEmpty && scanRows.isEmpty()) {
    const bool hasSources = controller_ && controller_->hasFileSources();
    // With sources present and off television the key begins with 1|0| and ends in the locale
    // name. As long as it stays the same, the widget and its focus are kept.
    const QString key = QStringLiteral("%1|%2|%3")
                            .arg(hasSources)
                            .arg(television)
                            .arg(AppLocalizations::of(this).localeName());
    if (full || !empty_ || key != emptyKey_) {
      if (empty_) {
        stack_->removeWidget(empty_);
        retireWidget(empty_);
      }
      empty_ = buildEmptyState(hasSources);
      emptyKey_ = key;
      stack_->addWidget(empty_);
      broadcastTheme(empty_);
    }
    stack_->setCurrentWidget(empty_);
    Q_EMIT contentRebuilt();
    return;
  }
  // The empty state is dropped as soon as there is something to list, and built anew if it is
  // needed again.
  if (empty_) {
    stack_->removeWidget(empty_);
    retireWidget(empty_);
    empty_ = nullptr;
  }
  // Offsets of the shelves shown, kept for their new builds.
  QHash<QString, int> offsets;
  for (auto it = shelves_.cbegin(); it != shelves_.cend(); ++it)
    if (it.value()) offsets.insert(it.key(), it.value()->scrollOffset());
  if (full || !content_) makeContent();
  // The language is part of every slot's key: a switch builds the shelves' texts again.
  const QString common = QStringLiteral("%1|%2|%3|")
                             .arg(inset)
                             .arg(television)
                             .arg(AppLocalizations::of(this).localeName());

  // The television hero presents the newest item while there is nothing to continue.
  QString heroKey;
  if (television && shelves.resume.empty() && !shelves.recent.empty())
    heroKey = common + QString::number(revisions.recent) + QLatin1Char('|') +
              detailsKey(LibraryRows{shelves.recent.front()});
  // The builder takes the front of the recent list, which is valid because a non-empty key
  // requires that list to have a row. Off television, or with something to continue, the key is
  // empty and the hero goes away.
  placeSlot(HeroSlot, heroKey, [&] { return buildTvHero(shelves.recent.front()); });

  QString scanKey;
  if (!scanRows.isEmpty()) {
    QStringList expanded(expandedFailures_.begin(), expandedFailures_.end());
    // A set has no fixed order. Sorting gives the same expanded ids the same key each time, so the
    // rows are not rebuilt for nothing.
    expanded.sort();
    // Whether the shelves are empty belongs in the key because it decides between the full and the
    // compact failure row.
    scanKey = common + QStringLiteral("%1|%2|").arg(revisions.scan).arg(shelvesEmpty) +
              expanded.join(QLatin1Char(','));
  }
  placeSlot(ScanSlot, scanKey, [&]() -> QWidget* {
    auto* rows = new QWidget;
    rows->setObjectName(QStringLiteral("home-scan-rows"));
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (const auto& [state, kind] : scanRows) column->addWidget(buildScanRow(state, kind));
    return rows;
  });

  // A shelf built again keeps where the user had scrolled it.
  auto shelfSlot = [&](Slot slot, const QString& name, const LibraryRows& rows, int revision,
                       const std::function<QWidget*()>& build) {
    QString key;
    if (!rows.empty()) {
      key = common + QString::number(revision) + QLatin1Char('|') + detailsKey(rows);
      // The first recently added tile takes the television focus only while nothing continues.
      if (slot == RecentSlot) key += shelves.resume.empty() ? QStringLiteral("|first") : QString();
    }
    // This check comes before the shelf is removed from the map. Otherwise an unchanged shelf
    // would stay on screen but be lost to totalsChanged and to the next saving of offsets.
    if (slotKeys_[size_t(slot)] == key) return;
    // A shelf that was not shown before has no stored offset and starts at 0.
    const int offset = offsets.value(name);
    shelves_.remove(name);
    placeSlot(slot, key, build);
    if (MediaShelf* made = shelves_.value(name)) made->setScrollOffset(offset);
  };
  shelfSlot(ResumeSlot, QStringLiteral("resume"), shelves.resume, revisions.resume,
            [&] { return buildResumeShelf(shelves.resume); });
  shelfSlot(RecentSlot, QStringLiteral("recent"), shelves.recent, revisions.recent, [&] {
    return buildPosterShelf(QStringLiteral("recent"), homePageText(this, HT::RecentlyAdded),
                            shelves.recent);
  });
  shelfSlot(MovieSlot, QStringLiteral("movie"), shelves.movies, revisions.movies, [&] {
    return buildPosterShelf(QStringLiteral("movie"), homePageText(this, HT::Movies),
                            shelves.movies);
  });
  shelfSlot(SeriesSlot, QStringLiteral("series"), shelves.series, revisions.series, [&] {
    return buildPosterShelf(QStringLiteral("series"), homePageText(this, HT::TvShows),
                            shelves.series);
  });
  stack_->setCurrentWidget(list_);
  // The flag is shared by every home page in the process. It stays false while no shelf exists, so
  // a later rebuild can still place the mark, on the first shelf present in the order listed.
  static bool firstShelfMarked = false;
  if (!firstShelfMarked) {
    for (const char* name : {"resume", "recent", "movie", "series"}) {
      if (MediaShelf* shown = shelves_.value(QString::fromLatin1(name))) {
        new HomeFirstShelfMark(shown);
        firstShelfMarked = true;
        break;
      }
    }
  }
  Q_EMIT contentRebuilt();
}

}  // namespace cdl
