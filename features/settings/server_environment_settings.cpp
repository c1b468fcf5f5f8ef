/*
 * Lets the user choose which server the app uses from its next start on. A pick in the combo box
 * goes to choose(), which asks for confirmation, saves through ServerEnvironment::select() and
 * redraws. The saved target and the need to restart live in ServerEnvironment; the widget adds
 * just busy_ and failed_, and refresh() sets the controls and alerts from these four. A pick is
 * not shown as chosen until it is saved, and the texts are fixed when the widget is built.
 */
#include "features/settings/server_environment_settings.h"

#include "core/l10n/text_language.h"
#include "core/util/logging.h"
#include "data/storage/app_directories.h"

#include <QComboBox>
#include <QCoroSignal>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace cdl {

namespace {

// Reduces a locale to one of the three text sets. Chinese counts as traditional by script or by
// territory, so zh_TW and zh_HK give "zh-Hant" and zh_CN gives "zh-Hans"; other languages give
// "en".
QString languageOf(const QLocale& locale) {
  if (locale.language() != QLocale::Chinese) return QStringLiteral("en");
  const bool traditional = locale.script() == QLocale::TraditionalChineseScript ||
                           locale.territory() == QLocale::Taiwan ||
                           locale.territory() == QLocale::HongKong ||
                           locale.territory() == QLocale::Macao;
  return traditional ? QStringLiteral("zh-Hant") : QStringLiteral("zh-Hans");
}

const char* kInfoStyle =
    "QLabel { background: #e8f1fd; color: #123a6b; border: 1px solid #9cc0f0; border-radius: 6px; "
    "padding: 8px; }";
const char* kErrorStyle =
    "QLabel { background: #fdecea; color: #6b1612; border: 1px solid #f0a39c; border-radius: 6px; "
    "padding: 8px; }";

// Both parts are escaped because the label shows rich text, where an angle bracket or ampersand in
// a translation would be read as markup. The two-argument arg() fills both places in one pass, so
// a "%2" inside the title stays as it is.
QString alertText(const QString& title, const QString& body) {
  return QStringLiteral("<b>%1</b><br>%2").arg(title.toHtmlEscaped(), body.toHtmlEscaped());
}

}  // namespace

// The lists below are filled by position, so a new text must go in at the same place in all three
// languages.
ServerEnvironmentTexts serverEnvironmentTexts(const QString& languageCode) {
  QString code = languageCode;
  // Turns other Chinese codes into one of the two exact ones compared below: "zh_TW" becomes
  // "zh-Hant". Codes that already match skip the locale lookup.
  if (code.startsWith(QLatin1String("zh"), Qt::CaseInsensitive) &&
      code != QLatin1String("zh-Hans") && code != QLatin1String("zh-Hant")) {
    code = languageOf(QLocale(code));
  }
  if (code == QLatin1String("zh-Hans")) {
    return {QStringLiteral("服务器环境"),
            QStringLiteral("切换服务器后请重启应用。"),
            QStringLiteral("正式服务器"),
            QStringLiteral("测试服务器 (api-local)"),
            QStringLiteral("需要重启"),
            QStringLiteral("已保存选择。请完全退出所有应用窗口后重新打开。在此之前，应用会继续使用"
                           "当前的服务器和数据。"),
            QStringLiteral("无法保存偏好设置"),
            QStringLiteral("您的更改未保存。请检查网络连接，或在账户同步中解决冲突，然后重试。"),
            QStringLiteral("下次启动时切换服务器？"),
            QStringLiteral("每个服务器都有独立的本地数据和凭据。首次访问测试服务器时内容为空。切换"
                           "回来即可恢复正式数据。"
                           "媒体文件不会被删除。请完全退出所有应用窗口并重新打开以应用更改。"),
            QStringLiteral("取消"),
            QStringLiteral("保存")};
  }
  if (code == QLatin1String("zh-Hant")) {
    return {
        QStringLiteral("伺服器環境"),
        QStringLiteral("切換伺服器後請重新啟動 App。"),
        QStringLiteral("正式伺服器"),
        QStringLiteral("測試伺服器 (api-local)"),
        QStringLiteral("需要重新啟動"),
        QStringLiteral("已儲存選擇。請完全結束所有 App 視窗後重新開啟。在此之前，App "
                       "會繼續使用目前的伺服器與資料。"),
        QStringLiteral("無法儲存偏好設定"),
        QStringLiteral("您的變更未儲存。請檢查網路連線，或在帳號同步中解決衝突，然後再試一次。"),
        QStringLiteral("下次啟動時切換伺服器？"),
        QStringLiteral("每個伺服器都有獨立的本機資料與憑證。首次使用測試伺服器時內容為空。切換回來"
                       "即可恢復正式資料。"
                       "媒體檔案不會被刪除。請完全結束所有 App 視窗並重新開啟以套用變更。"),
        QStringLiteral("取消"),
        QStringLiteral("儲存")};
  }
  // The fallback for every other code, so "fr" gets English as well.
  return {QStringLiteral("Server environment"),
          QStringLiteral("Restart the app after switching servers."),
          QStringLiteral("Production server"),
          QStringLiteral("Test server (api-local)"),
          QStringLiteral("Restart required"),
          QStringLiteral("The selection is saved. Fully quit all app windows and reopen. Until "
                         "then, this app continues "
                         "using its current server and data."),
          QStringLiteral("Could not save preferences"),
          QStringLiteral("Your change was not saved. Check the connection or resolve the conflict "
                         "in Account sync, then "
                         "retry."),
          QStringLiteral("Change server on next launch?"),
          QStringLiteral("Each server has separate local data and credentials. The first visit to "
                         "the test server starts "
                         "empty. Switching back restores your production data. Media files are not "
                         "deleted. Fully quit "
                         "all app windows and reopen to apply the change."),
          QStringLiteral("Cancel"),
          QStringLiteral("Save")};
}

// Without a root directory, choose() looks one up when it saves. An empty language code means the
// app's current text language.
ServerEnvironmentSettings::ServerEnvironmentSettings(std::optional<QString> rootSupportDirectory,
                                                     QString languageCode, QWidget* parent)
    : QWidget(parent),
      root_(std::move(rootSupportDirectory)),
      texts_(serverEnvironmentTexts(languageCode.isEmpty() ? textLanguageCode(currentTextLanguage())
                                                           : languageCode)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* row = new QHBoxLayout();
  auto* labels = new QVBoxLayout();
  auto* title = new QLabel(texts_.title, this);
  title->setObjectName(QStringLiteral("server-environment-title"));
  QFont titleFont = title->font();
  titleFont.setBold(true);
  title->setFont(titleFont);
  // The server address on the second line is read once here; refresh() does not update it.
  auto* description = new QLabel(
      texts_.description + QLatin1Char('\n') + ServerEnvironment::origin().toString(), this);
  description->setObjectName(QStringLiteral("server-environment-description"));
  description->setWordWrap(true);
  labels->addWidget(title);
  labels->addWidget(description);
  row->addLayout(labels, 1);

  choice_ = new QComboBox(this);
  choice_->setObjectName(QStringLiteral("server-environment"));
  choice_->setAccessibleName(texts_.title);
  // The target is stored as item data and looked up by it, so the order of the entries can change
  // without changing what a pick means.
  choice_->addItem(texts_.production, static_cast<int>(ServerTarget::production));
  choice_->addItem(texts_.test, static_cast<int>(ServerTarget::test));
  row->addWidget(choice_, 0, Qt::AlignVCenter);
  layout->addLayout(row);

  // Both alerts are made once and refresh() shows or hides them, so they must exist before the
  // first refresh() at the end of this constructor.
  restartAlert_ = new QLabel(alertText(texts_.restartTitle, texts_.restartBody), this);
  restartAlert_->setObjectName(QStringLiteral("server-environment-restart-alert"));
  restartAlert_->setWordWrap(true);
  restartAlert_->setStyleSheet(QString::fromLatin1(kInfoStyle));
  layout->addWidget(restartAlert_);

  failedAlert_ = new QLabel(alertText(texts_.failedTitle, texts_.failedBody), this);
  failedAlert_->setObjectName(QStringLiteral("server-environment-failed-alert"));
  failedAlert_->setWordWrap(true);
  failedAlert_->setStyleSheet(QString::fromLatin1(kErrorStyle));
  layout->addWidget(failedAlert_);

  // activated fires for the user's picks and not for setCurrentIndex(), so putting the old choice
  // back in refresh() does not start another change.
  connect(choice_, &QComboBox::activated, this, [this](int index) {
    const auto target = static_cast<ServerTarget>(choice_->itemData(index).toInt());
    refresh();  // the row shows the saved choice until a new one is saved
    startChoose(target);
  });
  refresh();
}

// Call after each change of busy_ or failed_. It ends with changed(), also on the first call from
// the constructor, when nobody can be connected yet.
void ServerEnvironmentSettings::refresh() {
  const int index = choice_->findData(static_cast<int>(ServerEnvironment::selected()));
  if (choice_->currentIndex() != index) choice_->setCurrentIndex(index);
  choice_->setEnabled(!busy_);
  // Asked from ServerEnvironment and not remembered here, so a panel opened again later still
  // shows the notice.
  restartAlert_->setVisible(ServerEnvironment::restartRequired());
  failedAlert_->setVisible(failed_);
  emit changed();
}

// A QCoro task starts when it is called and runs on after its Task object is dropped, so ignoring
// the result does not cancel the change.
void ServerEnvironmentSettings::startChoose(ServerTarget target) {
  // choose() catches everything itself; nobody awaits this task.
  choose(target);
}

QCoro::Task<void> ServerEnvironmentSettings::choose(ServerTarget target) {
  QPointer<ServerEnvironmentSettings> self(this);
  // Picking the target that is already saved asks nothing and writes nothing.
  if (busy_ || target == ServerEnvironment::selected()) co_return;

  bool confirmed = false;
  try {
    // A confirm_ that has been set replaces the built-in dialog. The local copy stays alive while
    // its answer is awaited.
    Confirm confirm = confirm_ ? confirm_ : Confirm(&ServerEnvironmentSettings::confirmWithDialog);
    auto pending = confirm(this, texts_);
    confirmed = co_await std::move(pending);
  } catch (const std::exception& e) {
    // confirmed is still false here, so a confirmation that fails counts as a refusal and nothing
    // is saved.
    CDL_WARN("settings") << "Server environment confirmation failed:" << e.what();
  }
  if (!self || !confirmed) co_return;

  // Set after the answer, so the combo box is disabled for the save alone. Resetting failed_ takes
  // down the alert of an earlier attempt while this one runs.
  busy_ = true;
  failed_ = false;
  refresh();
  bool saved = true;
  try {
    QString root;
    if (root_) {
      root = *root_;
    } else {
      // Inside the try, so a directory that cannot be found is reported like a failed save.
      root = co_await appRootSupportDirectory();
    }
    auto pending = ServerEnvironment::select(target, root);
    co_await std::move(pending);
  } catch (const std::exception& e) {
    saved = false;
    CDL_WARN("settings") << "Saving the server environment failed:" << e.what();
  }
  // The save itself does not depend on the panel: if the panel was closed meanwhile, just the
  // redraw is skipped.
  if (!self) co_return;
  if (!saved) failed_ = true;
  // Before refresh(), which would otherwise leave the combo box disabled. After a failure the box
  // shows whatever ServerEnvironment still reports as selected.
  busy_ = false;
  refresh();
}

// True just when Save was pressed; Cancel, Escape or closing the dialog give false. The texts come
// by reference and are used up before the wait, so they need not outlive it.
QCoro::Task<bool> ServerEnvironmentSettings::confirmWithDialog(
    QWidget* parent, const ServerEnvironmentTexts& texts) {
  // Belongs to the window and not to the panel, so it blocks the whole window but is not deleted
  // along with the panel.
  auto* dialog = new QDialog(parent ? parent->window() : nullptr);
  dialog->setObjectName(QStringLiteral("server-environment-confirm"));
  dialog->setWindowTitle(texts.confirmTitle);
  dialog->setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(dialog);
  auto* title = new QLabel(texts.confirmTitle, dialog);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
  title->setFont(titleFont);
  auto* body = new QLabel(texts.confirmBody, dialog);
  body->setWordWrap(true);
  body->setMinimumWidth(380);
  layout->addWidget(title);
  layout->addWidget(body);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = new QPushButton(texts.cancel, dialog);
  cancel->setObjectName(QStringLiteral("server-environment-cancel"));
  cancel->setStyleSheet(
      QStringLiteral("QPushButton { border: 1px solid #8a8f98; border-radius: 6px; padding: 6px "
                     "14px; background: transparent; }"));
  auto* save = new QPushButton(texts.save, dialog);
  save->setObjectName(QStringLiteral("server-environment-save"));
  // Makes the Enter key save.
  save->setDefault(true);
  save->setStyleSheet(
      QStringLiteral("QPushButton { border: none; border-radius: 6px; padding: 6px 14px; "
                     "background: #2f6fde; color: white; }"));
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  layout->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(save, &QPushButton::clicked, dialog, &QDialog::accept);
  // If the panel goes while the question is open, the dialog is rejected, so it does not stay
  // behind and the waiting coroutine ends with false.
  if (parent) QObject::connect(parent, &QObject::destroyed, dialog, &QDialog::reject);

  QPointer<QDialog> guard(dialog);
  // The window may delete the dialog while the answer is awaited, so it is checked before use.
  dialog->open();
  // open() returns at once and this line waits for the answer, so the event loop keeps running
  // without a nested one.
  const int result = co_await qCoro(dialog, &QDialog::finished);
  // Deletion is put off to the event loop, as this code may be running from within the dialog's
  // own finished signal.
  if (guard) guard->deleteLater();
  co_return result == QDialog::Accepted;
}

}  // namespace cdl
