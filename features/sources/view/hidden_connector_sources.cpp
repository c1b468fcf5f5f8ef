/*
 * Lists the discovered sources that are currently hidden and lets the user restore them one at a
 * time. showHiddenConnectorSources() puts the list widget into a dialog and suspends until the
 * dialog completes. Each restore click starts a detached coroutine that unhides one source and
 * then rebuilds the whole list from the SourceManager, so the widget never keeps a hidden set that
 * could go stale after a restore.
 */
#include "features/sources/view/hidden_connector_sources.h"

#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "l10n/source_page_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/content_row.h"

namespace cdl {

namespace {

// The dialog's body; every build reads the hidden set again.
class HiddenSourcesList : public QWidget {
 public:
  explicit HiddenSourcesList(SourceManager* sources) : sources_(sources) {
    setObjectName(QStringLiteral("hidden-sources"));
    setFixedWidth(360);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll_);
    rebuild();
  }

  void rebuild() {
    QList<DiscoveredSource> hidden;
    if (sources_)
      for (const DiscoveredSource& source : sources_->discoveredSources())
        if (sources_->sourceHidden(source)) hidden.append(source);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    if (hidden.isEmpty()) {
      auto* none = new AppText(sourcePageText(this, SourcePageText::NoHiddenSources),
                               AppTextRole::Muted, content);
      none->setObjectName(QStringLiteral("hidden-sources-empty"));
      column->addWidget(none);
    }
    for (const DiscoveredSource& source : hidden) {
      auto* restore =
          new AppButton(sourcePageText(this, SourcePageText::Restore), AppButtonVariant::Ghost);
      restore->setObjectName(QStringLiteral("hidden-restore-") + source.serviceId);
      restore->setAccessibleName(sourcePageText(this, SourcePageText::Restore) + QLatin1Char(' ') +
                                 source.name);
      QPointer<HiddenSourcesList> self(this);
      // The source is captured by value because the list it comes from ends with this rebuild,
      // long before a click.
      connect(restore, &QAbstractButton::clicked, this, [self, source] {
        if (self) detach(restoreSource(self, source), QStringLiteral("restore hidden source"));
      });
      auto* row = ContentRow::withText(source.name, source.connectorName, nullptr, restore);
      row->setObjectName(QStringLiteral("hidden-source-") + source.serviceId);
      column->addWidget(row);
    }
    column->addStretch(1);
    setFixedHeight(hiddenSourcesBoxHeight(int(hidden.size())));
    // takeWidget() hands the old rows back, where setWidget() alone would delete them at once.
    // deleteLater() matters when a restore completes without suspending, because the rebuild then
    // runs inside the clicked button's own signal. On the first build there is nothing to take.
    QWidget* old = scroll_->takeWidget();
    scroll_->setWidget(content);
    if (old) old->deleteLater();
  }

  // Static, with a guarded pointer held in the coroutine frame, because the dialog can close while
  // the restore is running; the list is touched again only if it still exists.
  static QCoro::Task<void> restoreSource(QPointer<HiddenSourcesList> self,
                                         DiscoveredSource source) {
    SourceManager* sources = self->sources_;
    auto restoring = sources->hideDiscoveredSource(source, false);
    co_await std::move(restoring);  // a failure leaves the source listed
    if (self) self->rebuild();
  }

 private:
  SourceManager* sources_;
  QScrollArea* scroll_;
};

}  // namespace

// No hidden source gives 80, two give 240, and from four on the height stays at 400 and the list
// scrolls.
int hiddenSourcesBoxHeight(int hiddenCount) { return std::min((hiddenCount + 1) * 80, 400); }

QCoro::Task<void> showHiddenConnectorSources(QWidget* context, SourceManager* sources) {
  auto* body = new HiddenSourcesList(sources);
  const QString title = sourcePageText(context, SourcePageText::HiddenSources);
  QList<SettingsDialogButton> none;
  auto showing = showSettingsFormDialog(context, title, body, none, 420);
  co_await std::move(showing);
}

}  // namespace cdl
