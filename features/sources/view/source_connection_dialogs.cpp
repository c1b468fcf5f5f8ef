/*
 * Asks for confirmation before a source is deleted or disabled, and lets the user choose the
 * connection mode of a remote source. sourceImpactOf() gathers the counts that the confirmation
 * texts show. Each dialog coroutine awaits showSettingsFormDialog() and compares the answer with
 * 1, the index of the confirm button in sourceDialogButtons(), so the order of those two buttons
 * must not change. The mode dialog gets its choice back through a value shared with the list
 * widget.
 */
#include "features/sources/view/source_connection_dialogs.h"

#include <QPointer>
#include <QVBoxLayout>
#include <memory>

#include "capabilities/library/library_scanner.h"
#include "capabilities/sources/source_manager.h"
#include "features/sources/view/source_presentation.h"
#include "l10n/source_page_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/components/content_row.h"

namespace cdl {

namespace {

using SPT = SourcePageText;

QList<SettingsDialogButton> sourceDialogButtons(QWidget* context, SPT confirm, bool primary) {
  return {{sourcePageText(context, SPT::Cancel), int(AppButtonVariant::Ghost),
           QStringLiteral("source-dialog-cancel")},
          {sourcePageText(context, confirm),
           int(primary ? AppButtonVariant::Primary : AppButtonVariant::Ghost),
           QStringLiteral("source-dialog-confirm")}};
}

AppText* sourceDialogText(const QString& text) {
  auto* label = new AppText(text, AppTextRole::P);
  label->setObjectName(QStringLiteral("source-dialog-text"));
  label->setWordWrap(true);
  return label;
}

// The rows of the connection settings dialog; tapping one makes its mode the chosen one.
class ConnectionModeList : public QWidget {
 public:
  // chosen must not be null: the rebuild() in this constructor already reads it to mark the
  // current row.
  ConnectionModeList(QList<RemoteConnectionMode> modes,
                     std::shared_ptr<RemoteConnectionMode> chosen, bool note)
      : modes_(std::move(modes)), chosen_(std::move(chosen)), note_(note) {
    setObjectName(QStringLiteral("connection-modes"));
    setFixedWidth(360);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    rebuild();
  }

 private:
  void rebuild() {
    // takeAt() gives up the layout item but does not remove its widget, so the item is deleted
    // here and the widget is retired separately.
    while (QLayoutItem* item = column_->takeAt(0)) {
      if (QWidget* w = item->widget()) retireWidget(w);
      delete item;
    }
    for (RemoteConnectionMode mode : modes_) {
      const SPT label = mode == RemoteConnectionMode::automatic   ? SPT::ModeAutomatic
                        : mode == RemoteConnectionMode::localOnly ? SPT::ModeLocalOnly
                                                                  : SPT::ModeRemoteOnly;
      auto* mark = new IconView(AppIcon(mode == *chosen_ ? 0xE06C : 0xE06F), 16);
      mark->setColor(AppTheme::of(this).colors.mutedForeground);
      auto* row =
          ContentRow::withText(sourcePageText(this, label), {}, nullptr, mark, [this, mode] {
            *chosen_ = mode;
            // The choice is written first because rebuild() marks the row that equals it. The row
            // whose callback is running is itself replaced here, so nothing captured may be used
            // after this call.
            rebuild();
          });
      row->setObjectName(QStringLiteral("connection-mode-") + remote_mode::name(mode));
      row->setProperty("chosen", mode == *chosen_);
      column_->addWidget(row);
    }
    if (note_) {
      auto* note = new AppText(sourcePageText(this, SPT::RemoteOnlyNote), AppTextRole::Muted);
      note->setObjectName(QStringLiteral("connection-mode-note"));
      note->setWordWrap(true);
      column_->addWidget(note);
    }
  }

  QList<RemoteConnectionMode> modes_;
  std::shared_ptr<RemoteConnectionMode> chosen_;
  bool note_;
  QVBoxLayout* column_;
};

}  // namespace

// config and impact are taken by value, so the coroutine owns its copies while the dialog is open.
// All texts are built before the await, and context is not used after it.
QCoro::Task<bool> confirmSourceDeletion(QWidget* context, SourceConfig config, SourceImpact impact,
                                        bool connectorOffered) {
  const QString title = connectorOffered ? sourcePageText(context, SPT::ClearDeviceConfiguration)
                                         : sourcePageText(context, SPT::DeleteTitle)
                                               .arg(SourcePresentation::titleName(context, config));
  // Each arg() fills the lowest-numbered placeholder still left, so the calls must keep the order
  // file sources, open streams, running calls that the translated text numbers.
  QString text = sourcePageText(context, SPT::DeleteText)
                     .arg(sourcePageFileSourceCount(context, impact.fileSources))
                     .arg(impact.openStreams)
                     .arg(impact.runningCalls);
  if (connectorOffered)
    text += QStringLiteral("\n\n") + sourcePageText(context, SPT::DeleteConnectorNote);
  auto buttons = sourceDialogButtons(context, SPT::Delete, false);
  auto asking = showSettingsFormDialog(context, title, sourceDialogText(text), buttons);
  const int chosen = co_await std::move(asking);
  // Only the confirm button counts as consent; Cancel, at index 0, and any other answer give
  // false.
  co_return chosen == 1;
}

QCoro::Task<bool> confirmSourceDisable(QWidget* context, SourceImpact impact) {
  const QString text =
      sourcePageText(context, SPT::DisableText).arg(impact.openStreams).arg(impact.runningCalls);
  auto buttons = sourceDialogButtons(context, SPT::Disable, true);
  const QString title = sourcePageText(context, SPT::DisableTitle);
  auto asking = showSettingsFormDialog(context, title, sourceDialogText(text), buttons);
  const int chosen = co_await std::move(asking);
  co_return chosen == 1;
}

// The local modes are offered only when a local route is known. For managedLocal, that needs an
// offered source that supports local access; otherwise it needs a non-empty localAddress. SMB and
// sources without remote settings get remoteOnly alone. For example, an SFTP source with
// managedLocal off and an empty localAddress gets one mode, and with an address filled in it gets
// all three.
QList<RemoteConnectionMode> offeredConnectionModes(const SourceConfig& config,
                                                   const std::optional<DiscoveredSource>& offered) {
  bool local = false;
  if (config.kind != SourceKind::smb && config.remote) {
    if (config.remote->managedLocal)
      local = offered && offered->supportsLocal();
    else
      local = config.remote->localAddress && !config.remote->localAddress->isEmpty();
  }
  if (!local) return {RemoteConnectionMode::remoteOnly};
  return {RemoteConnectionMode::automatic, RemoteConnectionMode::localOnly,
          RemoteConnectionMode::remoteOnly};
}

QCoro::Task<std::optional<RemoteConnectionMode>> chooseConnectionMode(
    QWidget* context, SourceConfig config, std::optional<DiscoveredSource> offered) {
  std::optional<RemoteConnectionMode> none;
  // Without remote settings there is no mode to choose, so the result is none and no dialog opens.
  if (!config.remote) co_return none;
  const bool note = config.kind == SourceKind::smb || config.kind == SourceKind::sftp;
  // The list is gone once the dialog completes, so it writes each choice here.
  auto chosen = std::make_shared<RemoteConnectionMode>(config.remote->mode);
  auto* list = new ConnectionModeList(offeredConnectionModes(config, offered), chosen, note);
  auto buttons = sourceDialogButtons(context, SPT::Save, true);
  const QString title = sourcePageText(context, SPT::ConnectionSettings);
  auto asking = showSettingsFormDialog(context, title, list, buttons, 420);
  const int answer = co_await std::move(asking);
  // A mode tapped before cancelling is already in chosen, so the answer has to be checked before
  // that value is used.
  if (answer != 1) co_return none;
  std::optional<RemoteConnectionMode> result = *chosen;
  co_return result;
}

// The counts are a snapshot taken at the time of the call. File sources whose own id starts with
// "sync:" are left out: three that belong to this id, one of them with that prefix, count as 2.
// Without a library the file source count stays at its initial value, while streams and calls
// still come from the manager.
SourceImpact sourceImpactOf(LibraryScanner* library, SourceManager& sources, const QString& id) {
  SourceImpact impact;
  if (library)
    for (const FileSource& source : library->fileSourceList())
      if (source.source == id && !source.id.startsWith(QLatin1String("sync:")))
        ++impact.fileSources;
  const SourceInstanceImpact running = sources.impact(id);
  impact.openStreams = running.openStreams;
  impact.runningCalls = running.runningCalls;
  return impact;
}

}  // namespace cdl
