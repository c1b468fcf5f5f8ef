/*
 * Lays out a page as a header row above a body, both inside the background widget. Changes of
 * title or context end in setData(effectiveContext()), so the source that the assistant reads
 * follows what the header shows. What depends on the page's place in the widget tree (insets, back
 * button, its texts) is gathered in refreshHeader, which runs again on polish, reparenting,
 * language change, resize and show. The assistant button looks for its action by itself and
 * reports back through actionChanged.
 */
#include "ui/adaptive/app_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "ui/adaptive/app_experience.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/assistant_action.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/follow_language.h"
#include "ui/theme/app_background.h"
#include "ui/tokens/app_spacing.h"

namespace cdl {

namespace {

// The header box: a one-pixel bottom border outside the television experience.
class PageHeader : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (AppExperience::isTelevision(this)) return;
    QPainter painter(this);
    // The last pixel row is the border: in a header 65 high it is y = 64. refreshHeader adds one
    // pixel to the bottom margin so the content stays clear of it.
    painter.fillRect(QRect(0, height() - 1, width(), 1), AppTheme::of(this).colors.border);
  }
};

// Shared by the back button and the page actions; the header's minimum height adds 24 to it, the
// 12 pixel margins above and below.
constexpr int kCompactButtonHeight = 40;

}  // namespace

// The base class gets a copy of pageContext because bases are initialised before members; only
// then may the member take it by move. The body and the actions become children of this page's
// widgets.
AppPage::AppPage(const QString& title, QWidget* body, PageContextData pageContext,
                 QList<QWidget*> actions, bool bottomSafeArea, QWidget* parent)
    : PageContextScope(pageContext, parent),
      pageContext_(std::move(pageContext)),
      body_(body),
      bottomSafeArea_(bottomSafeArea) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  background_ = new AppBackground(this);
  outer->addWidget(background_);
  auto* column = new QVBoxLayout(background_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new PageHeader(background_);
  header_->setObjectName(QStringLiteral("page-header"));
  headerRow_ = new QHBoxLayout(header_);
  headerRow_->setSpacing(0);
  auto* titleArea = new QHBoxLayout;
  titleArea->setSpacing(4);
  back_ = new AppButton(AppIcon::ArrowLeft, AppLocalizations::of(this).backButtonTooltip(),
                        AppButtonVariant::Ghost, header_);
  back_->setButtonHeight(kCompactButtonHeight);
  // Hidden until refreshHeader finds a navigator that can pop this page.
  back_->setVisible(false);
  connect(back_, &AppButton::clicked, this, [this] {
    // The navigator is looked up at the click, since the page is built before it is pushed.
    // maybePop leaves the page in place when its route refuses.
    if (AppNavigator* nav = AppNavigator::of(this)) nav->maybePop();
  });
  titleArea->addWidget(back_, 0, Qt::AlignVCenter);
  title_ = new AppText(title, AppTextRole::H4, header_);
  title_->setWordWrap(true);
  title_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  titleArea->addWidget(title_, 1, Qt::AlignVCenter);
  headerRow_->addLayout(titleArea, 1);
  for (QWidget* action : actions) {
    headerRow_->addSpacing(4);
    // Only an AppButton is brought to the common height; other action widgets keep their own.
    if (auto* button = qobject_cast<AppButton*>(action))
      button->setButtonHeight(kCompactButtonHeight);
    action->setParent(header_);
    headerRow_->addWidget(action, 0, Qt::AlignVCenter);
  }
  assistantGap_ = new QWidget(header_);
  // A hidden widget takes no room in a layout, so the 8 pixels before the assistant button exist
  // only while there is an action.
  assistantGap_->setFixedSize(8, 0);
  assistantGap_->setVisible(false);
  headerRow_->addWidget(assistantGap_);
  assistant_ = new AssistantButton({}, header_);
  headerRow_->addWidget(assistant_, 0, Qt::AlignVCenter);
  connect(assistant_, &AssistantButton::actionChanged, this,
          [this] { assistantGap_->setVisible(assistant_->action() != nullptr); });
  header_->setMinimumHeight(kCompactButtonHeight + 24);
  column->addWidget(header_);
  // A page without a body is allowed; otherwise the body takes all the height the header leaves.
  if (body_) column->addWidget(body_, 1);
  // The base encoded the context before title_ existed, so it is encoded again now that the
  // header's title can fill a missing one.
  setData(effectiveContext());
  refreshHeader();
  followLanguage(this, [this] {
    // With a fixed title titleText_ is empty, and a language change leaves the title as it is.
    if (titleText_) applyTitle(titleText_(this));
  });
}

// The first text is read with parent because this page is not constructed yet. The function is
// moved into titleText_ only afterwards, since the delegated call still needs it.
AppPage::AppPage(LocalizedText title, QWidget* body, PageContextData pageContext,
                 QList<QWidget*> actions, bool bottomSafeArea, QWidget* parent)
    : AppPage(title ? title(parent) : QString(), body, std::move(pageContext), std::move(actions),
              bottomSafeArea, parent) {
  titleText_ = std::move(title);
}

PageContextData AppPage::effectiveContext() const {
  PageContextData data = pageContext_;
  // A title set in the context wins over the header's. An empty header title is left out, so the
  // encoded context then has no title at all.
  if (!data.title) {
    const QString shown = title_ ? title_->text() : QString();
    if (!shown.isEmpty()) data.title = shown;
  }
  return data;
}

void AppPage::setTitle(const QString& title) {
  // Drops the localized text, or the next language change would overwrite the fixed title.
  titleText_ = nullptr;
  applyTitle(title);
}

void AppPage::setTitle(LocalizedText title) {
  titleText_ = std::move(title);
  applyTitle(titleText_ ? titleText_(this) : QString());
}

void AppPage::applyTitle(const QString& title) {
  // The label must change first: effectiveContext reads the title back from it.
  title_->setText(title);
  setData(effectiveContext());
}

QString AppPage::title() const { return title_->text(); }

void AppPage::setPageContext(PageContextData pageContext) {
  pageContext_ = std::move(pageContext);
  setData(effectiveContext());
}

void AppPage::refreshHeader() {
  const bool tv = AppExperience::isTelevision(this);
  const QMargins page = AppSpacing::page(this);
  // Outside television the bottom margin is 13 instead of 12, the extra pixel being the border's.
  headerRow_->setContentsMargins(tv ? 48 : page.left(), 12, tv ? 48 : page.right(),
                                 12 + (tv ? 0 : 1));
  AppNavigator* nav = AppNavigator::of(this);
  back_->setVisible(nav && nav->canPopPage(this));
  const QString backText = AppLocalizations::of(this).backButtonTooltip();
  back_->setToolTip(backText);
  back_->setAccessibleName(backText);
}

// The border colour is read while painting, so a repaint is enough.
void AppPage::applyTheme(const AppTheme&) { header_->update(); }

bool AppPage::event(QEvent* e) {
  // ParentChange matters because the navigator and the window are found through the parents.
  if (e->type() == QEvent::Polish || e->type() == QEvent::ParentChange ||
      e->type() == QEvent::LanguageChange)
    refreshHeader();
  return PageContextScope::event(e);
}

void AppPage::resizeEvent(QResizeEvent* event) {
  PageContextScope::resizeEvent(event);
  // The page inset may change with the width: the tests see 24 on the left at 800 pixels and 16 at
  // 599.
  refreshHeader();
}

void AppPage::showEvent(QShowEvent* event) {
  // A title polished before the page was placed took the default (dark) theme's colour.
  broadcastTheme(header_);
  refreshHeader();
  // The button gets no ParentChange of its own when a widget further up is moved, so the action is
  // looked up again here.
  assistant_->refresh();
  PageContextScope::showEvent(event);
}

}  // namespace cdl
