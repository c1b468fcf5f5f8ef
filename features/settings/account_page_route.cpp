/*
 * Opens an account page as a route and waits for its end, and presents the page's line edits to
 * autofill. pushAccountRoute() suspends until the page is destroyed, while closeAccountRoute()
 * pops it from within. AccountAutofill owns one adapter per key, and its group works on plain
 * pointers to them.
 */
#include "features/settings/account_page_route.h"

#include <QFuture>
#include <QLineEdit>
#include <QPromise>

#include "core/async/await_future.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/theme/app_theme.h"

namespace cdl {

QCoro::Task<void> pushAccountRoute(QWidget* context, QWidget* page, QString name,
                                   std::function<bool()> mayLeave) {
  AppNavigator* navigator = AppNavigator::of(context);
  if (!navigator) {
    delete page;
    co_return;
  }
  // Awaiting the page's own signal would queue the resume on the page, which its deletion
  // drops: a promise outside the page carries the close.
  auto closed = std::make_shared<QPromise<void>>();
  closed->start();
  QFuture<void> done = closed->future();
  QObject::connect(page, &QObject::destroyed, [closed] { closed->finish(); });
  QPointer<QWidget> guard(page);
  // Leaving is allowed when the page is already gone or when no mayLeave was given.
  navigator->push(page, name, [guard, mayLeave] { return !guard || !mayLeave || mayLeave(); });
  broadcastTheme(page);
  QCoro::Task<void> waiting = awaitFuture(done);
  co_await std::move(waiting);  // g++ 12: see docs/ARCHITECTURE.md
}

void closeAccountRoute(QWidget* page) {
  AppNavigator* navigator = AppNavigator::of(page);
  // maybePop acts on whatever is on top, so a page covered by another must not call it.
  if (navigator && navigator->top() && navigator->top()->page == page) navigator->maybePop();
}

LineEditAutofill::LineEditAutofill(QLineEdit* field, QString id, QStringList hints)
    : field_(field), id_(std::move(id)), hints_(std::move(hints)) {}

QString LineEditAutofill::autofillId() const { return id_; }

AutofillConfiguration LineEditAutofill::configuration() const {
  AutofillConfiguration configuration;
  configuration.uniqueId = id_;
  configuration.hints = hints_;
  // A field deleted before its adapter reads as null here and yields empty texts.
  configuration.hintText = field_ ? field_->placeholderText() : QString();
  configuration.value = field_ ? field_->text() : QString();
  return configuration;
}

void LineEditAutofill::autofill(const QString& value) {
  if (field_) field_->setText(value);
}

void AccountAutofill::add(QLineEdit* field, const QString& id, QStringList hints) {
  // A field rebuilt under the same key replaces its predecessor.
  group_.unregisterClient(id);
  // Comes after the group has let go of the client, since erasing destroys the adapter.
  std::erase_if(clients_, [&id](const auto& client) { return client->autofillId() == id; });
  clients_.push_back(std::make_unique<LineEditAutofill>(field, id, std::move(hints)));
  group_.registerClient(clients_.back().get());
}

}  // namespace cdl
