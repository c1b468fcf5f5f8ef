/*
 * Builds what the home screen shows when there is nothing to browse or a file source's scan needs
 * attention. The empty state offers one action, adding videos. A scan row shows progress, a
 * failure in full or an empty result, and hands compact failures to a shorter row with an error
 * that can be expanded. The buttons lead back into the page through retry, toggleFailure and the
 * add-videos callback, and a row takes its expanded state from the page's set when it is built.
 */
#include "features/library/home/home_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "data/library/library_scan_store.h"
#include "features/library/home/home_page_parts.h"
#include "l10n/app_localizations.h"
#include "l10n/home_page_texts.h"
#include "ui/adaptive/app_experience.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/follow_language.h"
#include "ui/components/media_shelf.h"
#include "ui/tv/tv_action.h"

namespace cdl {

namespace {

// The text column of a compact failure row: tapping it shows the whole error or cuts it again.
class HomeFailureToggle : public QAbstractButton {
 public:
  explicit HomeFailureToggle(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    // The Tab key reaches the toggle, but a click does not move the focus to it.
    setFocusPolicy(Qt::TabFocus);
  }
  // The size comes from the labels laid out inside the button, with the base class as the fallback
  // while no layout is set.
  QSize sizeHint() const override {
    return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint();
  }
  QSize minimumSizeHint() const override {
    return layout() ? layout()->minimumSize() : QAbstractButton::minimumSizeHint();
  }
  bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
  // Passes the width on to the wrapped error text, so the row can grow when the error is expanded.
  // Without a layout, -1 means the height does not depend on the width.
  int heightForWidth(int width) const override {
    return layout() ? layout()->totalHeightForWidth(width) : -1;
  }

 protected:
  // QAbstractButton leaves painting to its subclasses. Nothing is drawn here because the child
  // labels paint themselves.
  void paintEvent(QPaintEvent*) override {}
};

}  // namespace

// Builds the centred message with one button below it; the stretches above and below keep both in
// the middle. hasSources chooses between no media found and no file sources yet.
QWidget* HomePage::buildEmptyState(bool hasSources) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("home-empty"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(24, 24, 24, 24);
  column->addStretch(1);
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
    // This is the only control in the empty state, so a remote's focus starts on it.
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
      // Calling an empty std::function would throw, so a page built without the callback ignores
      // the click.
      if (options_.onAddVideo) options_.onAddVideo();
    });
    action = button;
  }
  column->addWidget(action, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return box;
}

// Builds the row for one file source from its kind. Scanning has only the name and the running
// count, FailedFull adds the error, a retry button and the folder button, and NothingFound has a
// message and the folder button alone.
QWidget* HomePage::buildScanRow(const HomeScanState& state, HomeScanRow kind) {
  if (kind == HomeScanRow::FailedCompact) return buildCompactFailure(state);
  // A reference into state, but the click handlers below capture id by value, so they keep working
  // after state is gone.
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
      // The count sits between two translated pieces, so both have to bring their own spacing.
      message = homePageText(this, HT::FindingVideos) + QString::number(state.count) +
                homePageText(this, HT::Found);
      break;
    case HomeScanRow::FailedFull:
      message = homePageText(this, HT::ScanInterrupted);
      break;
    // Covers NothingFound, and None would get the same message if it were passed in.
    default:
      message = homePageText(this, HT::NoVideosInScope);
      break;
  }
  column->addWidget(homeText(QStringLiteral("home-scan-message-") + id, message, AppTextRole::P));
  // A running scan offers nothing to press, so the row ends before the buttons.
  if (kind == HomeScanRow::Scanning) return row;
  if (kind == HomeScanRow::FailedFull) {
    // An error without a text to show leaves its label out, and the message above stands alone.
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
  // Leads to the same add-videos page as the button of the empty state.
  connect(choose, &QAbstractButton::clicked, this, [this] {
    if (options_.onAddVideo) options_.onAddVideo();
  });
  buttons->addWidget(choose);
  buttons->addStretch(1);
  column->addLayout(buttons);
  return row;
}

// Builds a failure as one line with an icon, a title, the error cut to two lines and a retry
// button. The title and the error sit inside a toggle, so a click on either expands or cuts the
// error.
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
  // Only the failed status gets the failed wording; whatever else reaches this row is called
  // interrupted.
  const QString status =
      homePageText(this, state.source.status == scan_status::failed ? HT::ScanFailedShort
                                                                    : HT::ScanInterruptedShort);
  const QString title = sourceName(state.source) + QStringLiteral(" · ") + status;
  auto* heading = new ElidedText(title, AppTextRole::Small);
  heading->setObjectName(QStringLiteral("home-scan-failed-title-") + id);
  heading->setAccessibleName(title);
  heading->setTextFormat(Qt::PlainText);
  // Lets clicks on the label through to the toggle behind it; the error text below needs the same.
  heading->setAttribute(Qt::WA_TransparentForMouseEvents);
  column->addWidget(heading);
  toggle->setAccessibleName(title);
  if (const auto error = scanStatusError(state.source.error)) {
    // A limit of 0 means no cut. The choice is read from the page's set, so a row that is built
    // again keeps its expanded state.
    auto* errorText =
        new HomeClampedText(*error, AppTextRole::Muted, expandedFailures_.contains(id) ? 0 : 2);
    errorText->setObjectName(QStringLiteral("home-scan-failed-error-") + id);
    QFont font = errorText->font();
    font.setPixelSize(12);
    // Set after construction, which makes HomeClampedText cut the error again for the smaller
    // font.
    errorText->setFont(font);
    errorText->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(errorText);
    // Screen readers get the whole error even while the label shows only two lines of it.
    toggle->setAccessibleDescription(*error);
    connect(toggle, &QAbstractButton::clicked, this, [this, id] { toggleFailure(id); });
  } else {
    // With no error text there is nothing to expand, so the toggle takes neither clicks nor focus,
    // while retry stays usable.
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

}  // namespace cdl
