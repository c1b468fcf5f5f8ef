#include "features/library/home/home_page.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "capabilities/artwork/artwork_service.h"
#include "capabilities/library/library_scanner.h"
#include "core/util/logging.h"
#include "data/library/library_scan_store.h"
#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "l10n/home_page_texts.h"
#include "ui/adaptive/app_experience.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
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
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  return label;
}

// The text column of a compact failure row: tapping it shows the whole error or cuts it again.
class HomeFailureToggle : public QAbstractButton {
 public:
  explicit HomeFailureToggle(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
  }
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
  void paintEvent(QPaintEvent*) override {}
};

}  // namespace

int homePadding(int width, bool television) {
  if (television) return 48;
  return width >= 600 ? 30 : 16;
}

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
  setAccessibleName(text);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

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

int HomeClampedText::heightForWidth(int width) const {
  const QFontMetrics metrics(font());
  const QRect box =
      metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, clamp(width));
  return box.height();
}

QSize HomeClampedText::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void HomeClampedText::resizeEvent(QResizeEvent* event) {
  AppText::resizeEvent(event);
  const QString shown = clamp(width());
  if (shown != text()) setText(shown);
}

void HomeClampedText::changeEvent(QEvent* event) {
  AppText::changeEvent(event);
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
  list_->setAccessibleName(QStringLiteral("home"));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setWidgetResizable(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->viewport()->setAutoFillBackground(false);
  stack_->addWidget(list_);
  if (options_.library) {
    controller_ = std::make_unique<HomeController>(*options_.library, options_.reads);
    connect(controller_.get(), &HomeController::changed, this, &HomePage::rebuild);
  }
  rebuild();
}

HomePage::~HomePage() {
  if (controller_) controller_->dispose();
}

ArtworkService* HomePage::artwork() {
  if (!artwork_ && options_.sources) {
    ArtworkServiceOptions artworkOptions;
    QPointer<LibraryService> guard(options_.library);
    artworkOptions.retainedArtwork = [guard]() -> QList<ArtworkDescriptor> {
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
  if (padding() != builtPadding_) rebuild();
}

QString HomePage::sourceName(const FileSource& source) const {
  if (source.name && !source.name->isEmpty()) return *source.name;
  return homePageText(this, HT::RootFolder);
}

void HomePage::retry(const QString& fileSourceId) {
  if (!options_.library || !options_.sources) return;
  auto* scanner =
      options_.library->findChild<LibraryScanner*>(QString(), Qt::FindDirectChildrenOnly);
  if (!scanner) scanner = new LibraryScanner(*options_.library);
  try {
    // The scan's own status and error come back through the scan rows.
    scanner->startScan(fileSourceId, *options_.sources);
  } catch (const std::exception& error) {
    CDL_WARN("library") << "Rescan not started:" << error.what();
  }
}

void HomePage::toggleFailure(const QString& fileSourceId) {
  if (expandedFailures_.contains(fileSourceId))
    expandedFailures_.remove(fileSourceId);
  else
    expandedFailures_.insert(fileSourceId);
  rebuild();
}

QWidget* HomePage::buildEmptyState() {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("home-empty"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(24, 24, 24, 24);
  column->addStretch(1);
  const bool hasSources = controller_ && controller_->hasFileSources();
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
      message = homePageText(this, HT::FindingVideos) + QString::number(state.count) +
                homePageText(this, HT::Found);
      break;
    case HomeScanRow::FailedFull:
      message = homePageText(this, HT::ScanInterrupted);
      break;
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
  const QString status =
      homePageText(this, state.source.status == scan_status::failed ? HT::ScanFailedShort
                                                                    : HT::ScanInterruptedShort);
  const QString title = sourceName(state.source) + QStringLiteral(" · ") + status;
  auto* heading = new ElidedText(title, AppTextRole::Small);
  heading->setObjectName(QStringLiteral("home-scan-failed-title-") + id);
  heading->setAccessibleName(title);
  heading->setTextFormat(Qt::PlainText);
  heading->setAttribute(Qt::WA_TransparentForMouseEvents);
  column->addWidget(heading);
  toggle->setAccessibleName(title);
  if (const auto error = scanStatusError(state.source.error)) {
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

QWidget* HomePage::buildShelves(QVBoxLayout* column) {
  Q_UNUSED(column);
  return nullptr;
}

void HomePage::rebuild() {
  builtPadding_ = padding();
  const int scroll = list_->verticalScrollBar()->value();
  const HomeShelves shelves = controller_ ? controller_->shelves() : HomeShelves{};
  const QList<HomeScanState> states =
      controller_ ? controller_->scanStates() : QList<HomeScanState>{};
  const bool shelvesEmpty = shelves.empty();

  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("home-content-list"));
  content->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 20, 0, 12);
  column->setSpacing(0);
  int rows = 0;
  for (const HomeScanState& state : states) {
    const HomeScanRow kind = homeScanRow(state, shelvesEmpty);
    if (kind == HomeScanRow::None) continue;
    column->addWidget(buildScanRow(state, kind));
    ++rows;
  }
  buildShelves(column);
  column->addStretch(1);

  if (QWidget* old = list_->takeWidget()) retireWidget(old);
  if (empty_) {
    stack_->removeWidget(empty_);
    retireWidget(empty_);
    empty_ = nullptr;
  }
  if (shelvesEmpty && rows == 0) {
    delete content;
    empty_ = buildEmptyState();
    stack_->addWidget(empty_);
    stack_->setCurrentWidget(empty_);
  } else {
    list_->setWidget(content);
    stack_->setCurrentWidget(list_);
    list_->verticalScrollBar()->setValue(scroll);
  }
  broadcastTheme(this);
  Q_EMIT contentRebuilt();
}

}  // namespace cdl
