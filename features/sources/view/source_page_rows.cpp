/*
 * Builds what stands in the page's scroll area: the overview of connections, orphaned file sources
 * and connector offers, or the entries of the folder being browsed. The overview is only prepared
 * at first: buildOverview queues closures in buildSteps_, and buildMore runs them over later
 * turns, each reading the controller and the source manager when it runs. The browse view is built
 * in one go. Handlers call the controller or fileSources_, or detach one of the page's coroutines,
 * and a redraw replaces the widgets instead of updating them. Object names carry ids or positions
 * because install uses them to find the focused widget again.
 */
#include "features/sources/view/source_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "capabilities/library/library_scanner.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/sources/view/source_page_parts.h"
#include "features/sources/view/source_presentation.h"
#include "features/sources/view/source_routes.h"
#include "features/sources/view/widgets/source_kind_icon.h"
#include "features/sources/view/widgets/source_list_widgets.h"
#include "l10n/source_page_texts.h"
#include "ui/components/app_button.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/components/content_row.h"
#include "ui/components/content_state.h"
#include "ui/tokens/app_spacing.h"

namespace cdl {

// Returns the content with its closing stretch but without rows; those wait in buildSteps_. The
// queue must be empty on entry, since steps are appended to it, and rebuild clears it just before
// the call.
QWidget* SourcePage::buildOverview() {
  const SourcesState& state = controller_->state();
  const QList<SourceConfig> visible = sources_->visibleConfigs();
  const bool connector = showConnectorSection();
  const QList<FileSource> orphans =
      fileSources_ ? controller_->orphanFileSources() : QList<FileSource>{};
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("sources-overview"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(AppSpacing::page(this));
  column->setSpacing(0);
  // While busy, an empty list is not yet an answer, so the message waits until loading is over.
  // This early return queues no steps, and buildMore then installs the content straight away.
  if (!state.busy && visible.isEmpty() && !connector && orphans.isEmpty()) {
    column->addStretch(1);
    auto* text = new AppText(sourcePageText(this, SPT::EmptyState), AppTextRole::Muted);
    text->setObjectName(QStringLiteral("sources-empty"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    column->addWidget(text);
    column->addSpacing(16);
    auto* add = new AppButton(sourcePageText(this, SPT::AddMediaSource), AppButtonVariant::Primary);
    add->setIcon(AppIcon(kGlyphPlus));
    add->setObjectName(QStringLiteral("add-source-empty"));
    add->setEnabled(!state.busy);
    connect(add, &QAbstractButton::clicked, this, &SourcePage::openAddSource);
    column->addWidget(add, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return content;
  }
  // The rows are made by SourcePage::buildMore, a few per turn of the event loop, each before
  // the closing stretch.
  column->addStretch(1);
  // Inserts before the last item, which is the stretch. With three widgets and the stretch,
  // count() is 4, the new widget goes in at index 3 and the stretch moves to 4. Using addWidget
  // instead would put rows below the stretch.
  auto place = [](QVBoxLayout* at, QWidget* w) { at->insertWidget(at->count() - 1, w); };
  bool first = true;
  for (const SourceConfig& config : visible) {
    // Fixed while queueing, because the step runs after this loop has ended: three connections get
    // false, true, true, which makes two dividers. Divider and group share one step, so they
    // appear together.
    const bool divided = !first;
    first = false;
    // The config is captured as a copy; the visible list is gone by the time a later turn runs the
    // step.
    buildSteps_.append([this, config, divided, place](QVBoxLayout* at) {
      if (divided) place(at, sourcePageDivider(AppTheme::of(this)));
      for (QWidget* w : connectionGroup(config)) place(at, w);
    });
  }
  if (!orphans.isEmpty())
    buildSteps_.append([this, place](QVBoxLayout* at) {
      // The orphan list is not captured: orphanCard asks the controller again when this step runs.
      at->insertSpacing(at->count() - 1, 12);
      place(at, orphanCard());
    });
  if (connector)
    buildSteps_.append([this, place](QVBoxLayout* at) {
      for (QWidget* w : connectorSection()) place(at, w);
    });
  return content;
}

// Returns the widgets of one connection from top to bottom: its row, then an add-folder button if
// it has no folder yet, then its file sources when expanded. They have no parent until the caller
// places them. The config reference lives only as long as the queued step, so handlers capture
// copies or the id.
QList<QWidget*> SourcePage::connectionGroup(const SourceConfig& config) {
  QList<QWidget*> out;
  const SourcesState& state = controller_->state();
  const AppTheme& theme = AppTheme::of(this);
  const QString id = config.id;
  const bool busy = state.busy;
  const bool expanded = controller_->isExpanded(config);
  const std::optional<DiscoveredSource> offered = sources_->discoveredFor(config);
  // Unset means that file sources are not available here at all; an empty list means that this
  // connection has none yet. Only the second case leads to the add-folder button, and the subtitle
  // shows a count only when the list is set.
  std::optional<QList<FileSource>> files;
  if (fileSources_) files = controller_->fileSourcesOf(id);
  QStringList enabledFiles;
  if (files)
    for (const FileSource& f : *files)
      if (f.enabled) enabledFiles.append(f.id);
  // Three cases: true shows the LAN text, false the remote text, and unset falls back to the
  // summary of status and authorization.
  const std::optional<bool> path = sources_->connectionUsesLocal(id);
  // These defaults stand if a lookup throws, so the row can still be drawn. If only the second
  // call throws, status keeps the value already read.
  SourceApplicationStatus status = SourceApplicationStatus::saved;
  SourceAuthorization authorization = SourceAuthorization::notRequired;
  try {
    status = sources_->applicationStatus(id);
    authorization = sources_->credentialStatus(id).authorization;
  } catch (const std::exception& e) {
    // A source removed meanwhile; the next redraw drops its row.
    CDL_WARN("sources") << "No status for" << id << e.what();
  }

  // Leading: chevron, 8 pixels, kind tile.
  auto* leading = new QWidget;
  auto* lead = new QHBoxLayout(leading);
  lead->setContentsMargins(0, 0, 0, 0);
  lead->setSpacing(8);
  lead->addWidget(sourcePageGlyph(expanded ? kGlyphExpanded : kGlyphCollapsed, 14,
                                  theme.colors.mutedForeground));
  lead->addWidget(new SourceKindIcon(config.kind, 36));

  // Up to three parts joined by dots: the type, the connector's name if it offers this source, and
  // the file source count if file sources are available.
  QString subtitle = SourcePresentation::typeLabel(this, config);
  if (offered) subtitle += QStringLiteral(" · ") + offered->connectorName;
  if (files) subtitle += QStringLiteral(" · ") + sourcePageFileSourceCount(this, files->size());

  QString statusText;
  // The first match wins, so what the connector reports outranks the connection path: a source
  // marked disabled there shows that text even when its path is local.
  if (offered && offered->status == QLatin1String("removed"))
    statusText = sourcePageText(this, SPT::ServiceRemoved);
  else if (offered && offered->status == QLatin1String("disabled"))
    statusText = sourcePageText(this, SPT::ServiceDisabled);
  else if (path && *path)
    statusText = sourcePageText(this, SPT::LanConnection);
  else if (path)
    statusText = sourcePageText(this, SPT::RemoteConnection);
  else
    statusText = SourcePresentation::summary(this, status, authorization);
  // Worked out from status and authorization alone, not from the text chosen above. A row that
  // reads as a LAN connection can therefore still be drawn in the destructive colour.
  const bool attention = SourcePresentation::needsAttention(status, authorization);
  auto* meta = sourceRowText(statusText);
  meta->setObjectName(QStringLiteral("source-status-") + id);
  meta->setProperty("attention", attention);
  // The theme comes in as an argument, so the colour is computed from the theme in force and no
  // reference to the one used for building is kept.
  meta->setColorOverride([attention](const AppTheme& t) {
    return attention ? t.colors.destructive : t.colors.mutedForeground;
  });

  const bool scanning = fileSources_ && fileSources_->scanning();
  QList<SourceRowAction> actions;
  if (fileSources_) {
    // An action whose onPressed stays empty is still listed, but has nothing to run. Rescan gets
    // its handler only when the page is idle, the connection is enabled, no scan runs and at least
    // one file source is enabled; it then scans just the enabled ones.
    SourceRowAction rescan{
        sourcePageText(this, SPT::Rescan), kGlyphRefresh, {}, QStringLiteral("source-scan-") + id};
    if (!busy && config.enabled && !scanning && !enabledFiles.isEmpty())
      rescan.onPressed = [this, enabledFiles] {
        if (fileSources_) fileSources_->scan(enabledFiles);
      };
    actions.append(rescan);
    SourceRowAction addFolder{sourcePageText(this, SPT::AddFolder),
                              kGlyphAddFolder,
                              {},
                              QStringLiteral("source-add-file-") + id};
    if (config.enabled && !scanning)
      addFolder.onPressed = [this, id] {
        if (fileSources_) fileSources_->addFileSource(this, id);
      };
    actions.append(addFolder);
  }
  SourceRowAction browse{sourcePageText(this, SPT::BrowseFiles),
                         kGlyphBrowse,
                         {},
                         QStringLiteral("source-browse-") + id};
  if (config.enabled) browse.onPressed = [this, config] { controller_->browse(config); };
  actions.append(browse);
  if (offered)
    actions.append({sourcePageText(this, SPT::ConnectionSettings), kGlyphSettings, [this, config] {
                      detach(connectionSettings(config), QStringLiteral("connection settings"));
                    }});
  // For an offered source the same form is labelled as signing in, and it has no handler while the
  // connector reports the source as not enabled. A connection that is not offered can be edited in
  // either state.
  SourceRowAction editAction{sourcePageText(this, offered ? SPT::SignInAndConnect : SPT::Edit),
                             kGlyphEdit,
                             {},
                             QStringLiteral("source-edit-") + id};
  if (!offered || offered->enabled()) editAction.onPressed = [this, config] { edit(config); };
  actions.append(editAction);
  // The wanted state is fixed when the row is built, so pressing twice before a redraw asks for
  // the same state twice instead of flipping it back.
  const bool enable = !config.enabled;
  actions.append(
      {sourcePageText(this, config.enabled ? SPT::Disable : SPT::Enable),
       config.enabled ? kGlyphDisable : kGlyphEnable,
       [this, config, enable] { detach(toggle(config, enable), QStringLiteral("source toggle")); },
       QStringLiteral("source-toggle-") + id});
  if (offered) {
    // Copied out of the local optional, which ends with this method while the menu entry lives on.
    const DiscoveredSource entry = *offered;
    actions.append({sourcePageText(this, SPT::HideOnDevice), kGlyphHide,
                    [this, entry] { detach(hide(entry), QStringLiteral("hide source")); }});
  }
  actions.append({sourcePageText(this, offered ? SPT::ClearDeviceConfiguration : SPT::Delete),
                  kGlyphDelete,
                  [this, config] { detach(remove(config), QStringLiteral("source delete")); },
                  QStringLiteral("source-delete-") + id, true});
  const QString title = SourcePresentation::titleName(this, config);
  auto* menu = new SourceActionsMenu(title, actions, !busy);
  menu->setObjectName(QStringLiteral("source-menu-") + id);

  SourceListRow::Parts parts;
  parts.title = title;
  parts.leading = leading;
  parts.subtitle = sourceRowText(subtitle);
  parts.trailing = menu;
  parts.meta = meta;
  // Asks for the opposite of the state this row was drawn with, not of the state at the time of
  // the tap.
  parts.onTap = [this, id, expanded] { controller_->setExpanded(id, !expanded); };
  parts.expanded = expanded;
  auto* row = new SourceListRow(std::move(parts));
  row->setObjectName(QStringLiteral("source-") + id);
  out.append(row);

  // A connection without a folder yet shows its next step in the list, not only in its menu.
  if (fileSources_ && files && files->isEmpty() && config.enabled) {
    auto* next = new AppButton(sourcePageText(this, SPT::AddFolder), AppButtonVariant::Outline);
    next->setIcon(AppIcon(kGlyphAddFolder));
    // install looks this button up by the same prefix and id to focus it after a connection was
    // added. If the two names differ, the focus is simply not moved there.
    next->setObjectName(QStringLiteral("source-add-folder-") + id);
    next->setAccessibleName(sourcePageText(this, SPT::AddFolderTo).arg(title));
    next->setEnabled(!scanning);
    connect(next, &QAbstractButton::clicked, this, [this, id] {
      if (fileSources_) fileSources_->addFileSource(this, id);
    });
    auto* holder = new QWidget;
    auto* line = new QHBoxLayout(holder);
    // The left margin follows the window's width and equals that of the file rows below: 390
    // pixels wide gives 40, 400 gives 48.
    line->setContentsMargins(window()->width() < 400 ? 40 : 48, 0, 0, 12);
    line->addWidget(next);
    line->addStretch(1);
    out.append(holder);
  }

  if (expanded && files && fileSources_) {
    const int indent = window()->width() < 400 ? 40 : 48;
    for (const FileSource& file : *files) {
      QWidget* fileRow = fileSources_->row(file, config, onPlay_);
      // The port may give no row for a file source; it is then left out without an empty holder.
      if (!fileRow) continue;
      auto* holder = new QWidget;
      auto* line = new QHBoxLayout(holder);
      line->setContentsMargins(indent, 0, 0, 0);
      line->addWidget(fileRow);
      out.append(holder);
    }
  }
  return out;
}

// Requires fileSources_, which holds because buildOverview queues this card only for a non-empty
// orphan list, and that list is read only when the port exists.
QWidget* SourcePage::orphanCard() {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("orphan-card"));
  const AppTheme& theme = AppTheme::of(this);
  // The selector names this one frame. A bare background rule would be passed on to the child
  // widgets, giving each its own background and rounded corners.
  card->setStyleSheet(QStringLiteral("QFrame#orphan-card { background: %1; border-radius: %2px; }")
                          .arg(theme.colors.card.name())
                          .arg(theme.cardRadius));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(12, 12, 12, 12);
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  head->addWidget(sourcePageGlyph(kGlyphWarning, 18, theme.colors.destructive));
  head->addWidget(new AppText(sourcePageText(this, SPT::SourceSetupRequired), AppTextRole::Small),
                  1);
  column->addLayout(head);
  // These file sources have no connection to pass, so the row is asked for with nullopt in its
  // place.
  for (const FileSource& orphan : controller_->orphanFileSources())
    if (QWidget* row = fileSources_->row(orphan, std::nullopt, onPlay_)) column->addWidget(row);
  return card;
}

// Lists a divider, the header, up to two notes and then the offered sources. It can also be shown
// with nothing pending, when a signed-in user has a refresh or catalog error to see; the header is
// then a plain title.
QList<QWidget*> SourcePage::connectorSection() {
  QList<QWidget*> out;
  const AppTheme& theme = AppTheme::of(this);
  const QList<DiscoveredSource> pending = sources_->pendingDiscoveredSources();
  out.append(sourcePageDivider(AppTheme::of(this)));

  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("connector-section"));
  auto* line = new QHBoxLayout(header);
  line->setContentsMargins(0, 8, 0, 8);
  const QString label = pending.isEmpty()
                            ? sourcePageText(this, SPT::FromConnector)
                            : sourcePageText(this, SPT::FromConnectorCount).arg(pending.size());
  QWidget* title;
  // Only a list with rows gets a header that folds; with nothing pending there would be nothing to
  // fold.
  if (!pending.isEmpty()) {
    SourceListRow::Parts parts;
    parts.title = label;
    parts.leading = sourcePageGlyph(connectorCollapsed_ ? kGlyphCollapsed : kGlyphExpanded, 14,
                                    theme.colors.mutedForeground);
    // The folded state is kept in the page, so it survives redraws. refresh defers the redraw to a
    // later turn, when this row's tap handler has already returned.
    parts.onTap = [this] {
      connectorCollapsed_ = !connectorCollapsed_;
      refresh();
    };
    parts.expanded = !connectorCollapsed_;
    auto* row = new SourceListRow(std::move(parts));
    row->setObjectName(QStringLiteral("connector-section-toggle"));
    title = row;
  } else {
    auto* text = new AppText(label, AppTextRole::Small);
    text->setObjectName(QStringLiteral("connector-section-title"));
    title = text;
  }
  line->addWidget(title, 1);

  auto* sync = new AppButton(AppIcon(kGlyphRefresh), sourcePageText(this, SPT::SyncSources),
                             AppButtonVariant::Ghost);
  sync->setObjectName(QStringLiteral("sync-connector-sources"));
  sync->setButtonHeight(32);
  sync->setFixedSize(32, 32);
  // While a sync runs the button shows a loader and has no click handler. syncDirectory requests a
  // redraw after it sets syncing_ and again after it clears it, which swaps the two forms.
  if (syncing_) {
    sync->setIcon(AppIcon::Loader);
    sync->setEnabled(false);
  } else {
    connect(sync, &QAbstractButton::clicked, this,
            [this] { detach(syncDirectory(), QStringLiteral("connector sync")); });
  }
  line->addWidget(sync);
  // The sync space entry gets a handler only if its route is registered; otherwise an empty
  // function stands in. The choice is made anew on each redraw.
  QList<SourceRowAction> menuActions{
      {sourcePageText(this, SPT::HiddenSources), kGlyphHidden,
       [this] { detach(showHidden(), QStringLiteral("hidden sources")); },
       QStringLiteral("connector-hidden-sources")},
      // The sharing and sync page on its overview; the sources reload when it returns.
      {sourcePageText(this, SPT::SyncSpace), kGlyphSyncSpace,
       SourceRoutes::registered(SourceRoutes::kAccountSyncPage) ? std::function<void()>([this] {
         SourceRouteArgs args;
         args.manager = sources_;
         args.library = library_;
         QPointer<SourcePage> self(this);
         SourceRoutes::push(this, SourceRoutes::kAccountSyncPage, args, [self](std::any) {
           if (self && !self->tornDown_)
             detach(self->load(), QStringLiteral("sources after sync space"));
         });
       })
                                                                : std::function<void()>(),
       QStringLiteral("connector-sync-space")},
  };
  auto* menu = new SourceActionsMenu(sourcePageText(this, SPT::FromConnector), menuActions, true);
  menu->setObjectName(QStringLiteral("connector-section-menu"));
  line->addWidget(menu);
  out.append(header);

  // This note and the next are independent and can both appear. The refresh note is a fixed text,
  // while the catalog note includes the reason it was given.
  if (sources_->directoryRefreshError()) {
    auto* note = new AppText(sourcePageText(this, SPT::SyncFailedNote), AppTextRole::Muted);
    note->setObjectName(QStringLiteral("connector-sync-failed"));
    note->setWordWrap(true);
    out.append(note);
  }
  if (const std::optional<QString> why = sources_->catalogError()) {
    auto* note =
        new AppText(sourcePageText(this, SPT::CatalogUnreadable).arg(*why), AppTextRole::Muted);
    note->setObjectName(QStringLiteral("connector-catalog-unreadable"));
    note->setWordWrap(true);
    out.append(note);
  }
  // Folding drops only the rows; the header and the notes stay. With three pending sources folded,
  // the label still counts three.
  if (!(connectorCollapsed_ && !pending.isEmpty()))
    for (const DiscoveredSource& source : pending) out.append(discoveredRow(source));
  return out;
}

QWidget* SourcePage::discoveredRow(const DiscoveredSource& source) {
  const bool busy = controller_->state().busy;
  // A source without a usable kind is drawn as SMB. The fallback affects only the tile and the
  // label, since the setup form receives the source itself.
  const SourceKind kind = source.kind().value_or(SourceKind::smb);
  const bool enabled = source.enabled();
  SourceListRow::Parts parts;
  parts.title = source.name;
  parts.leading = new SourceKindIcon(kind, 36);
  parts.subtitle = sourceRowText(SourcePresentation::kindLabel(this, kind) + QStringLiteral(" · ") +
                                 source.connectorName);
  parts.meta =
      sourceRowText(sourcePageText(this, enabled ? SPT::DiscoveredNote : SPT::ServiceDisabled));
  // Tapping the row does the same as its connect entry. A source the connector has disabled offers
  // neither and can only be hidden, and while the page is busy the menu is made disabled too.
  if (enabled && !busy) parts.onTap = [this, source] { setupDiscovered(source); };
  QList<SourceRowAction> actions;
  if (enabled)
    actions.append({sourcePageText(this, SPT::SignInAndConnect), kGlyphSignIn,
                    [this, source] { setupDiscovered(source); },
                    QStringLiteral("discovered-connect-") + source.serviceId});
  actions.append({sourcePageText(this, SPT::HideOnDevice), kGlyphHide,
                  [this, source] { detach(hide(source), QStringLiteral("hide source")); },
                  QStringLiteral("discovered-hide-") + source.serviceId});
  parts.trailing = new SourceActionsMenu(source.name, actions, !busy);
  auto* row = new SourceListRow(std::move(parts));
  row->setObjectName(QStringLiteral("discovered-") + source.serviceId);
  return row;
}

// Builds the entries loaded so far in one pass, without buildSteps_; rebuild installs the result
// directly.
QWidget* SourcePage::buildBrowse() {
  const SourcesState& state = controller_->state();
  const AppTheme& theme = AppTheme::of(this);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("sources-browse"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(AppSpacing::page(this));
  column->setSpacing(4);
  // Says that the folder is empty only when that is known: while busy the strip shows progress,
  // and after a failure it shows the error, so the message would mislead in both cases.
  if (!state.busy && !errorText() && state.entries.isEmpty()) {
    auto* none = ContentRow::withText(sourcePageText(this, SPT::NoBrowsableMedia));
    none->setObjectName(QStringLiteral("sources-browse-empty"));
    column->addWidget(none);
  }
  int index = 0;
  for (const SourceEntry& entry : state.entries) {
    // A disc stored as a folder counts as a file here: isFolder and isDisc both true give false,
    // and so the file glyph in the muted colour. What a tap does is left to select.
    const bool folder = entry.isFolder && !entry.isDisc;
    std::function<void()> tap;
    // Without a handler while busy, so that a second entry cannot be opened on top of a running
    // load.
    if (!state.busy)
      tap = [this, entry] { detach(select(entry), QStringLiteral("sources select")); };
    auto* row = ContentRow::withText(
        entry.name, {},
        sourcePageGlyph(folder ? kGlyphFolder : kGlyphFile, 20,
                        folder ? QColor(0xF59E0B) : theme.colors.mutedForeground),
        nullptr, tap);
    // Numbered from 0 by position, not by file name. After a redraw the focus returns to the row
    // with the same number.
    row->setObjectName(QStringLiteral("source-entry-%1").arg(index++));
    row->setAccessibleName(entry.name);
    column->addWidget(row);
  }
  // A set nextOffset means the listing has more entries; the button asks for them through
  // load(true) and is disabled while a load runs.
  if (state.nextOffset) {
    auto* more = new AppButton(sourcePageText(this, SPT::LoadMore), AppButtonVariant::Ghost);
    more->setObjectName(QStringLiteral("sources-load-more"));
    more->setEnabled(!state.busy);
    connect(more, &QAbstractButton::clicked, this,
            [this] { detach(load(true), QStringLiteral("sources load more")); });
    column->addWidget(more, 0, Qt::AlignHCenter);
  }
  // Takes up the spare height, so a short list stays at the top instead of spreading out.
  column->addStretch(1);
  return content;
}

}  // namespace cdl
