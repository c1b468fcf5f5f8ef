// Shared resources, the shared media editor and the shared sources of the sharing and sync page.
// Placeholders until these sections are built: each shows "No shared records yet.".
#include "capabilities/space/space_model.h"
#include "features/settings/account_sync_page.h"
#include "l10n/account_sync_texts.h"
#include "ui/components/app_text.h"

namespace cdl {

struct AccountSyncPage::SharedPart {};

namespace {

QWidget* sharedPlaceholder(const QWidget* context) {
  auto* text =
      new AppText(accountSyncText(context, AccountSyncText::NoRecords), AppTextRole::Muted);
  text->setObjectName(QStringLiteral("space-no-records"));
  return text;
}

}  // namespace

QList<QWidget*> AccountSyncPage::_resourceList() { return {sharedPlaceholder(this)}; }

QList<QWidget*> AccountSyncPage::_sourcesSection() { return {sharedPlaceholder(this)}; }

QCoro::Task<void> AccountSyncPage::_media(OrderedJson) { co_return; }

QCoro::Task<void> AccountSyncPage::_sourceRules(OrderedJson) { co_return; }

QCoro::Task<void> AccountSyncPage::_editConfig(QString documentId, OrderedJson patch) {
  QCoro::Task<void> patching = sync().patchConfig(documentId, patch);
  co_await std::move(patching);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace cdl
