#include "features/settings/sync_history_page.h"

#include "capabilities/space/space_model.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

SyncHistoryPage::SyncHistoryPage(std::shared_ptr<SpaceModel> model, OrderedJson resource,
                                 ArtworkAction artwork, AfterRestore afterRestore, QWidget* parent)
    : AppPage(QStringLiteral("Watch history"), new SettingsListView,
              PageContextData{QStringLiteral("sync_history")}, {}, true, parent),
      model_(std::move(model)),
      resource_(std::move(resource)),
      artwork_(std::move(artwork)),
      afterRestore_(std::move(afterRestore)) {
  setObjectName(QStringLiteral("SyncHistoryPage"));
  if (model_) _owner = model_->accountId();
}

SyncHistoryPage::~SyncHistoryPage() = default;

QString SyncHistoryPage::_time(qint64 ms) {
  const qint64 total = ms / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(total / 3600, 2, 10, QLatin1Char('0'))
      .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 60, 2, 10, QLatin1Char('0'));
}

bool SyncHistoryPage::ownerChanged() const { return !model_ || model_->accountId() != _owner; }

QCoro::Task<void> SyncHistoryPage::_load(bool) { co_return; }

QCoro::Task<void> SyncHistoryPage::_restore(OrderedJson) { co_return; }

std::vector<std::pair<QString, std::vector<OrderedJson>>> SyncHistoryPage::_groups() const {
  return {};
}

QCoro::Task<void> SyncHistoryPage::restoreOnModel(QString resourceUid, QString checkpointId,
                                                  qint64 baseVersion) {
  QCoro::Task<void> restoring = model_->restore(resourceUid, checkpointId, baseVersion);
  co_await std::move(restoring);
}

QCoro::Task<void> SyncHistoryPage::setState(QString) { co_return; }

QCoro::Task<void> SyncHistoryPage::confirmReplacement() { co_return; }

void SyncHistoryPage::rebuild() { emit rebuilt(); }

bool SyncHistoryPage::shown() const { return !closed_; }

SyncHistoryPage* openSyncHistory(QWidget* context, std::shared_ptr<SpaceModel> model,
                                 OrderedJson resource, SyncHistoryPage::ArtworkAction artwork,
                                 SyncHistoryPage::AfterRestore afterRestore) {
  AppNavigator* nav = AppNavigator::of(context);
  if (!nav) return nullptr;
  auto* page = new SyncHistoryPage(std::move(model), std::move(resource), std::move(artwork),
                                   std::move(afterRestore));
  nav->push(page);
  return page;
}

}  // namespace cdl
