#include "features/metadata/metadata_page.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

#include "capabilities/metadata/metadata_service.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/capabilities/plugin_exception.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "data/metadata/tmdb/tmdb_metadata_plugin.h"
#include "features/library/artwork/metadata_artwork.h"
#include "l10n/app_localizations.h"
#include "l10n/l10n.h"
#include "l10n/metadata_page_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/content_state.h"
#include "ui/components/follow_language.h"
#include "ui/theme/app_theme.h"

namespace cdl {

namespace {

// The editor's artwork: a muted box until the image is there.
class MetadataArtworkPlaceholder : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), AppTheme::of(this).colors.muted);
  }
};

MetadataArtwork* metadataArtwork(ArtworkService* service, const ArtworkDescriptor& descriptor,
                                 std::optional<qreal> width, qreal height, int decodeLimit = 600) {
  MetadataArtworkOptions options;
  options.width = width;
  options.height = height;
  options.decodeWidthLimit = decodeLimit;
  auto* view = new MetadataArtwork(service, descriptor, options);
  view->setPlaceholder(new MetadataArtworkPlaceholder);
  return view;
}

using MP = MetadataPageText;

QString metadataLockMark() { return QStringLiteral("🔒"); }

QString pageText(const QWidget* context, MP id) { return metadataPageText(context, id); }

AppButton* metadataButton(const QString& text, const QString& key,
                          AppButtonVariant variant = AppButtonVariant::Outline) {
  auto* button = new AppButton(text, variant);
  button->setObjectName(key);
  button->setAccessibleName(text);
  return button;
}

AppText* metadataLine(const QString& text, AppTextRole role, const QString& key) {
  auto* line = new AppText(text, role);
  line->setObjectName(key);
  line->setWordWrap(true);
  line->setAccessibleName(text);
  return line;
}

// A field's value as one line of text; none when absent.
std::optional<QString> metadataFieldText(const OrderedJson& fields, const std::string& field) {
  if (!fields.is_object() || !fields.contains(field)) return std::nullopt;
  const OrderedJson& value = fields.at(field);
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_number_integer()) return QString::number(value.get<int64_t>());
  if (value.is_number()) return QString::number(value.get<double>(), 'g', 12);
  if (value.is_boolean())
    return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
  return QString::fromStdString(value.dump());
}

QString metadataJsonText(const OrderedJson& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_number_integer()) return QString::number(value.get<int64_t>());
  if (value.is_number()) return QString::number(value.get<double>(), 'g', 12);
  if (value.is_object() && value.contains("name")) return metadataJsonText(value.at("name"));
  return {};
}

QString metadataKindName(MediaKind kind) { return media_kind::name(kind); }

// Text cut to a number of lines, the last one ending in an ellipsis when more would follow.
class MetadataClampedText : public QWidget, public ThemeAware {
 public:
  MetadataClampedText(const QString& text, int lines, QWidget* parent = nullptr)
      : QWidget(parent), text_(text), lines_(lines) {
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    applyTheme(AppTheme::of(this));
  }
  const QString& text() const { return text_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    return int(layoutLines(width).size()) * QFontMetrics(font()).lineSpacing();
  }
  QSize sizeHint() const override { return {400, heightForWidth(400)}; }
  QSize minimumSizeHint() const override { return {40, QFontMetrics(font()).lineSpacing()}; }
  void applyTheme(const AppTheme& theme) override {
    setFont(theme.p.font());
    color_ = theme.colors.mutedForeground;
    updateGeometry();
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(color_);
    p.setFont(font());
    const int step = QFontMetrics(font()).lineSpacing();
    int y = 0;
    for (const QString& line : layoutLines(width())) {
      p.drawText(QRect(0, y, width(), step), Qt::AlignLeft | Qt::AlignVCenter, line);
      y += step;
    }
  }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::FontChange) updateGeometry();
    return QWidget::event(e);
  }

 private:
  QStringList layoutLines(int width) const {
    QStringList out;
    if (width <= 0 || text_.isEmpty()) return out;
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<std::pair<int, int>> spans;
    while (true) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      spans << std::make_pair(line.textStart(), line.textLength());
    }
    layout.endLayout();
    const QFontMetrics metrics(font());
    for (int i = 0; i < spans.size() && i < lines_; ++i) {
      QString part = text_.mid(spans[i].first, spans[i].second);
      if (i == lines_ - 1 && i + 1 < spans.size()) {
        part = metrics.elidedText(text_.mid(spans[i].first).simplified(), Qt::ElideRight, width);
      }
      out << part.trimmed();
    }
    return out;
  }

  QString text_;
  int lines_;
  QColor color_;
};

// One editable field: label, value and source line; tapping edits, a locked field offers a
// restore button at the end.
class MetadataFieldRow : public QAbstractButton {
 public:
  MetadataFieldRow(const QString& label, QWidget* parent = nullptr) : QAbstractButton(parent) {
    setAccessibleName(label);
    setText(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(56);
  }
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(300, 56); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const AppTheme& theme = AppTheme::of(this);
    if (isDown() || hasFocus()) {
      QColor ink = theme.colors.foreground;
      ink.setAlphaF(0.06);
      p.fillRect(rect(), ink);
    }
  }
};

QCoro::Task<void> metadataDisposeService(MetadataService* service) {
  QPointer<MetadataService> guard(service);
  QCoro::Task<void> disposing = service->dispose();
  try {
    co_await std::move(disposing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Disposing the editor's metadata service failed:"
                         << currentExceptionText();
  }
  if (guard) guard->deleteLater();
}

}  // namespace

QString metadataStageText(const std::optional<QString>& stage, const QString& localeName) {
  MP id = MP::StageNone;
  if (stage) {
    const QString& s = *stage;
    if (s == QLatin1String("completed"))
      id = MP::StageCompleted;
    else if (s == QLatin1String("unmatched"))
      id = MP::StageUnmatched;
    else if (s == QLatin1String("awaitingSelection"))
      id = MP::StageAwaitingSelection;
    else if (s == QLatin1String("failed"))
      id = MP::StageFailed;
    else if (s == QLatin1String("cancelled"))
      id = MP::StageCancelled;
    else if (s == QLatin1String("queued") || s == QLatin1String("collecting") ||
             s == QLatin1String("fetching") || s == QLatin1String("searching") ||
             s == QLatin1String("applying"))
      id = MP::StageWorking;
  }
  return metadataPageText(id, localeName);
}

QString metadataErrorText(const QString& code, const QString& localeName) {
  MP id = MP::ErrorOther;
  if (code == QLatin1String("authRequired") || code == QLatin1String("unsupported"))
    id = MP::ErrorAuth;
  else if (code == QLatin1String("networkUnavailable") || code == QLatin1String("timeout"))
    id = MP::ErrorNetwork;
  else if (code == QLatin1String("permissionDenied"))
    id = MP::ErrorPermission;
  else if (code == QLatin1String("rateLimited"))
    id = MP::ErrorRateLimited;
  else if (code == QLatin1String("conflict") || code == QLatin1String("cancelled"))
    id = MP::ErrorConflict;
  else if (code == QLatin1String("identityConflict"))
    id = MP::ErrorIdentity;
  return metadataPageText(id, localeName);
}

// One data-changing action of the page with its arguments.
struct MetadataPage::Action {
  enum class Type {
    importSidecars,
    refresh,
    search,
    children,
    confirm,
    chooseLocal,
    overrideField,
    restoreField,
    selectArtwork,
    unlockArtwork,
    clearCache,
    reset,
  };
  Type type = Type::importSidecars;
  QString jobId;
  MetadataRef ref;
  int index = 0;
  QString field;
  QString text;
  int64_t revision = 0;
  ArtworkDescriptor artwork;
  MediaKind kind = MediaKind::movie;
  QString yearText;
  QString providerText;
};

// What one build shows, read from the metadata store.
struct MetadataPage::View {
  QString locale;
  OrderedJson fields = OrderedJson::object();
  OrderedJson provenance = OrderedJson::object();
  QSet<QString> locked;
  std::optional<MetadataJob> job;
  std::optional<MetadataRef> association;
  MediaNameEvidence evidence;
  std::optional<ArtworkDescriptor> poster, backdrop;
  QList<ArtworkDescriptor> artwork;
  bool posterLocked = false;
  bool anyArtworkLocked = false;
  QList<MetadataRecord> candidates;
};

MetadataPage::MetadataPage(LibraryService* library, SourceManager* sources, QString mediaId,
                           MetadataPageOptions options, QWidget* parent)
    : AppPage([](const QWidget* w) { return metadataPageText(w, MP::Title); }, new QScrollArea,
              PageContextData{QStringLiteral("metadata_editor"), std::nullopt,
                              OrderedJson{{"media_id", mediaId.toStdString()}},
                              OrderedJson::object()},
              {}, true, parent),
      library_(library),
      sources_(sources),
      mediaId_(std::move(mediaId)),
      options_(std::move(options)) {
  setObjectName(QStringLiteral("MetadataPage"));
  // 1. The page's own metadata service (the NFO provider only, TMDB added by the set-up).
  service_ = std::make_unique<MetadataService>(library, sources);
  // 2. Its own artwork service, keeping the locked selections' images.
  ArtworkServiceOptions artworkOptions;
  QPointer<LibraryService> guard(library);
  artworkOptions.retainedArtwork = [guard]() -> QList<ArtworkDescriptor> {
    if (!guard) return {};
    return guard->repository().metadata().retainedArtwork();
  };
  if (library) artworkOptions.retainedLibraryPath = library->repository().databasePath();
  artworkOptions.imageHost = QString::fromLatin1(kTmdbImageHostName);
  artworkOptions.cacheParent = options_.artworkCacheParent;
  artwork_ = std::make_unique<ArtworkService>(sources, artworkOptions);

  auto* scroll = static_cast<QScrollArea*>(body());
  scroll->setObjectName(QStringLiteral("metadata-scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  auto* outer = new QWidget;
  auto* centring = new QHBoxLayout(outer);
  centring->setContentsMargins(16, 8, 16, 24);
  auto* holder = new QWidget;
  holder->setObjectName(QStringLiteral("metadata-content"));
  holder->setMaximumWidth(800);
  centring->addStretch(0);
  centring->addWidget(holder, 1);
  centring->addStretch(0);
  column_ = new QVBoxLayout(holder);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(12);
  scroll->setWidget(outer);
  // setWidget turns auto-fill on: the page's background must show through.
  outer->setAutoFillBackground(false);

  // The search row lives across rebuilds, so typing is never interrupted.
  searchRow_ = new QWidget;
  searchRow_->setObjectName(QStringLiteral("metadata-search-row"));
  auto* row = new FlowLayout(searchRow_, 8, 8);
  auto input = [this, row](const QString& label, const QString& key, int width) {
    auto* edit = new QLineEdit;
    edit->setObjectName(key);
    edit->setPlaceholderText(label);
    edit->setAccessibleName(label);
    edit->setMinimumWidth(width);
    edit->setMinimumHeight(40);
    row->addWidget(edit);
    return edit;
  };
  titleInput_ = input(pageText(this, MP::TitleOrName), QStringLiteral("metadata-title-input"), 260);
  yearInput_ = input(pageText(this, MP::YearOptional), QStringLiteral("metadata-year-input"), 130);
  tmdbIdInput_ =
      input(pageText(this, MP::TmdbIdOptional), QStringLiteral("metadata-tmdb-id-input"), 150);
  kindChoice_ = new QComboBox;
  kindChoice_->setObjectName(QStringLiteral("metadata-kind"));
  kindChoice_->setAccessibleName(pageText(this, MP::Movies) + QStringLiteral(" / ") +
                                 pageText(this, MP::Series));
  kindChoice_->addItem(pageText(this, MP::Movies), int(MediaKind::movie));
  kindChoice_->addItem(pageText(this, MP::Series), int(MediaKind::series));
  kindChoice_->setMinimumHeight(40);
  row->addWidget(kindChoice_);
  connect(kindChoice_, &QComboBox::activated, this,
          [this](int index) { kind_ = MediaKind(kindChoice_->itemData(index).toInt()); });
  auto* search = metadataButton(pageText(this, MP::SearchTmdb), QStringLiteral("metadata-search"),
                                AppButtonVariant::Primary);
  row->addWidget(search);
  connect(search, &QAbstractButton::clicked, this, [this] { startSearch(); });
  connect(tmdbIdInput_, &QLineEdit::returnPressed, this, [this] { startSearch(); });
  connect(titleInput_, &QLineEdit::returnPressed, this, [this] { startSearch(); });

  // 3. The inputs start from the name evidence.
  try {
    const MediaNameEvidence evidence = service_->evidence(mediaId_);
    evidenceKind_ = evidence.kind;
    titleInput_->setText(evidence.title);
    if (evidence.year) yearInput_->setText(QString::number(*evidence.year));
    kind_ = evidence.kind == MediaKind::movie ? MediaKind::movie : MediaKind::series;
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the name evidence failed:" << currentExceptionText();
  }
  kindChoice_->setCurrentIndex(kind_ == MediaKind::movie ? 0 : 1);
  // 4. The current job is the media's latest.
  followLatestJob();
  // 5. Every library change rebuilds; while idle the current job follows the latest.
  if (library_) {
    connect(library_, &LibraryService::changed, this, [this] {
      if (disposed_) return;
      if (!busy_) followLatestJob();
      scheduleRebuild();
    });
  }
  rebuild();
  // The search row keeps its inputs across a switch; the rest is rebuilt in the new language.
  followLanguage(this, [this, search] {
    const std::pair<QLineEdit*, MP> inputs[] = {{titleInput_, MP::TitleOrName},
                                                {yearInput_, MP::YearOptional},
                                                {tmdbIdInput_, MP::TmdbIdOptional}};
    for (const auto& [edit, label] : inputs) {
      edit->setPlaceholderText(pageText(this, label));
      edit->setAccessibleName(pageText(this, label));
    }
    kindChoice_->setItemText(0, pageText(this, MP::Movies));
    kindChoice_->setItemText(1, pageText(this, MP::Series));
    kindChoice_->setAccessibleName(pageText(this, MP::Movies) + QStringLiteral(" / ") +
                                   pageText(this, MP::Series));
    search->setText(pageText(this, MP::SearchTmdb));
    search->setAccessibleName(search->text());
    rebuild();
  });
  // 6. TMDB, without waiting.
  detach(initialize(), QStringLiteral("metadata editor TMDB set-up"));
}

MetadataPage::~MetadataPage() {
  disposed_ = true;
  if (library_) disconnect(library_, nullptr, this, nullptr);
  // Running jobs of this page end as cancelled; the services go once they have let go.
  if (service_) {
    service_->cancelActive();
    detach(metadataDisposeService(service_.release()), QStringLiteral("metadata editor close"));
  }
  if (artwork_) {
    artwork_->dispose();
    artwork_.release()->deleteLater();
  }
}

void MetadataPage::followLatestJob() {
  if (!library_) return;
  try {
    const std::optional<MetadataJob> latest = library_->repository().metadata().latestJob(mediaId_);
    jobId_ = latest ? std::optional<QString>(latest->id) : std::nullopt;
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the latest metadata job failed:" << currentExceptionText();
    jobId_.reset();
  }
}

QCoro::Task<void> MetadataPage::initialize() {
  QPointer<MetadataPage> self(this);
  LibraryService* library = library_;
  if (!library) {
    setUpDone_ = true;
    co_return;
  }
  TmdbSettingReader reader = [library](const QString& key, const QString& fallback) {
    return library->repository().metadata().setting(key, fallback);
  };
  TmdbSettingWriter writer = [library](const QString& key, const QString& value) {
    library->repository().metadata().setSetting(key, value);
  };
  bool failed = false;
  TmdbConfig config;
  QCoro::Task<TmdbConfig> reading = TmdbConfig::fromSettings(reader, writer, options_.secure);
  try {
    config = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    failed = true;
    CDL_WARN("metadata") << "Reading the TMDB settings failed:" << currentExceptionText();
  }
  if (!self || self->disposed_) co_return;
  if (!failed && config.configured()) {
    try {
      std::shared_ptr<TmdbTransport> transport =
          TmdbTransport::create(config, self->options_.transport);
      auto plugin = std::make_shared<TmdbMetadataPlugin>(TmdbTransport::getter(transport),
                                                         TmdbTransport::closer(transport));
      self->service_->registry().registerCapability(QStringLiteral("tmdb"), plugin);
      self->tmdbReady_ = true;
    } catch (const std::exception&) {
      failed = true;
      CDL_WARN("metadata") << "Setting up TMDB failed:" << currentExceptionText();
    }
  }
  if (failed) self->errorCode_ = QStringLiteral("authRequired");
  self->setUpDone_ = true;
  self->rebuild();
  emit self->initialized();
}

void MetadataPage::startSearch() {
  if (busy_ || !tmdbReady_) return;
  auto action = std::make_shared<Action>();
  action->type = Action::Type::search;
  action->kind = kind_;
  action->text = titleInput_->text();
  action->yearText = yearInput_->text();
  action->providerText = tmdbIdInput_->text();
  detach(run(action), QStringLiteral("metadata search"));
}

QCoro::Task<void> MetadataPage::run(std::shared_ptr<Action> action) {
  if (busy_ || disposed_) co_return;
  QPointer<MetadataPage> self(this);
  busy_ = true;
  errorCode_.reset();
  rebuild();
  std::optional<QString> code;
  QCoro::Task<void> performing = perform(action);
  try {
    co_await std::move(performing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const PluginException& error) {
    code = error.code();
    CDL_WARN("metadata") << "A metadata editor action failed:" << error.code() << error.message();
  } catch (const std::exception&) {
    code = QStringLiteral("invalidMetadata");
    CDL_WARN("metadata") << "A metadata editor action failed:" << currentExceptionText();
  }
  if (!self || self->disposed_) co_return;
  self->errorCode_ = code;
  self->busy_ = false;
  self->followLatestJob();
  self->rebuild();
}

QCoro::Task<void> MetadataPage::perform(std::shared_ptr<Action> action) {
  QPointer<MetadataPage> self(this);
  MetadataService* service = service_.get();
  const QString media = mediaId_;
  using Type = Action::Type;
  switch (action->type) {
    case Type::importSidecars: {
      QCoro::Task<void> importing = service->importSidecars(media);
      co_await std::move(importing);
      co_return;
    }
    case Type::refresh: {
      QCoro::Task<void> refreshing = service->refresh(media);
      co_await std::move(refreshing);
      co_return;
    }
    case Type::search: {
      std::optional<int> year;
      const QString yearText = action->yearText.trimmed();
      if (!yearText.isEmpty()) {
        bool ok = false;
        const int value = yearText.toInt(&ok);
        if (!ok)
          throw PluginException(ErrorCode::invalidInput,
                                metadataPageText(MP::InvalidYear, l10n().localeName()));
        year = value;
      }
      const QString provider = action->providerText.trimmed();
      const std::optional<QString> providerId =
          provider.isEmpty() ? std::nullopt : std::optional<QString>(provider);
      QCoro::Task<QString> searching =
          service->search(media, action->kind, action->text, providerId, year);
      const QString jobId = co_await std::move(searching);
      if (self) self->jobId_ = jobId;
      co_return;
    }
    case Type::children: {
      QCoro::Task<void> listing = service->children(action->jobId, action->ref);
      co_await std::move(listing);
      co_return;
    }
    case Type::confirm: {
      QCoro::Task<void> confirming = service->confirm(action->jobId, action->ref, true);
      co_await std::move(confirming);
      co_return;
    }
    case Type::chooseLocal: {
      QCoro::Task<void> choosing = service->chooseLocal(action->jobId, action->index);
      co_await std::move(choosing);
      co_return;
    }
    case Type::overrideField: {
      OrderedJson value;
      if (action->field == QLatin1String("year")) {
        bool ok = false;
        const int year = action->text.trimmed().toInt(&ok);
        if (!ok)
          throw PluginException(ErrorCode::invalidInput,
                                metadataPageText(MP::InvalidYear, l10n().localeName()));
        value = year;
      } else {
        value = action->text.toStdString();
      }
      const std::optional<OrderedJson> stored = value;
      QCoro::Task<void> overriding =
          service->overrideField(media, action->field, stored, action->revision);
      co_await std::move(overriding);
      co_return;
    }
    case Type::restoreField: {
      QCoro::Task<void> restoring = service->restoreField(media, action->field);
      co_await std::move(restoring);
      co_return;
    }
    case Type::selectArtwork: {
      QCoro::Task<void> selecting = service->selectArtwork(media, action->artwork);
      co_await std::move(selecting);
      co_return;
    }
    case Type::unlockArtwork: {
      QCoro::Task<void> unlocking = service->unlockArtwork(media);
      co_await std::move(unlocking);
      co_return;
    }
    case Type::clearCache: {
      if (!self || !self->artwork_) co_return;
      QCoro::Task<void> clearing = self->artwork_->clear();
      co_await std::move(clearing);
      co_return;
    }
    case Type::reset: {
      QCoro::Task<void> resetting = service->reset(media, action->revision);
      co_await std::move(resetting);
      co_return;
    }
  }
}

void MetadataPage::scheduleRebuild() {
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    rebuildPending_ = false;
    rebuild();
  });
}

MetadataPage::View MetadataPage::read() {
  View view;
  view.locale = AppLocalizations::of(this).localeName();
  if (!library_) return view;
  MetadataRepository& store = library_->repository().metadata();
  try {
    view.fields = store.fields(mediaId_);
    view.provenance = store.provenance(mediaId_);
    view.locked = store.lockedFields(mediaId_);
    view.association = store.association(mediaId_);
    view.poster = store.selectedArtwork(mediaId_, QStringLiteral("poster"));
    view.backdrop = store.selectedArtwork(mediaId_, QStringLiteral("backdrop"));
    view.artwork = store.artworkCandidates(mediaId_);
    view.posterLocked = store.artworkLocked(mediaId_, QStringLiteral("poster"));
    view.anyArtworkLocked = view.posterLocked ||
                            store.artworkLocked(mediaId_, QStringLiteral("backdrop")) ||
                            store.artworkLocked(mediaId_, QStringLiteral("thumbnail"));
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the media's metadata failed:" << currentExceptionText();
  }
  if (jobId_) {
    // A job deleted meanwhile (scraped metadata cleared elsewhere) counts as none.
    try {
      view.job = store.job(*jobId_);
    } catch (const std::exception&) {
      view.job.reset();
    }
  }
  if (view.job && view.job->stage == QLatin1String("awaitingSelection") &&
      view.job->candidates.is_array()) {
    try {
      for (const OrderedJson& candidate : view.job->candidates)
        view.candidates << MetadataRecord::fromJson(candidate);
    } catch (const std::exception&) {
      CDL_WARN("metadata") << "A job's candidates are unreadable:" << currentExceptionText();
      view.candidates.clear();
    }
  }
  try {
    view.evidence = service_->evidence(mediaId_);
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the name evidence failed:" << currentExceptionText();
  }
  return view;
}

void MetadataPage::rebuild() {
  if (disposed_) return;
  const View view = read();
  // The search row stays between the two rebuilt parts, so typing is never interrupted.
  QWidget* oldTop = top_;
  QWidget* oldBottom = bottom_;
  top_ = buildTop(view);
  bottom_ = buildBottom(view);
  for (QWidget* input : QList<QWidget*>{titleInput_, yearInput_, tmdbIdInput_, kindChoice_})
    input->setEnabled(!busy_);
  if (auto* search = searchRow_->findChild<QWidget*>(QStringLiteral("metadata-search")))
    search->setEnabled(!busy_ && tmdbReady_);
  if (oldTop) {
    column_->replaceWidget(oldTop, top_);
    column_->replaceWidget(oldBottom, bottom_);
    retireWidget(oldTop);
    retireWidget(oldBottom);
    top_->show();
    bottom_->show();
  } else {
    column_->addWidget(top_);
    column_->addWidget(searchRow_);
    column_->addWidget(bottom_);
    column_->addStretch(1);
  }
  broadcastTheme(top_);
  broadcastTheme(bottom_);
  emit rebuilt();
}

QWidget* MetadataPage::header(const View& view) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("metadata-header"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(16);
  if (view.poster) {
    auto* poster = metadataArtwork(artwork_.get(), *view.poster, 110, 165);
    poster->setObjectName(QStringLiteral("metadata-poster"));
    row->addWidget(poster, 0, Qt::AlignTop);
  }
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  const QString title = metadataFieldText(view.fields, "title").value_or(view.evidence.title);
  texts->addWidget(metadataLine(title, AppTextRole::H3, QStringLiteral("metadata-title")));
  // The status: the job's stage; a completed job without an association says nothing.
  std::optional<QString> stage;
  if (view.job) {
    stage = view.job->stage;
    if (!view.association && *stage == QLatin1String("completed")) stage.reset();
  } else if (view.association) {
    stage = QStringLiteral("completed");
  }
  texts->addWidget(metadataLine(metadataStageText(stage, view.locale), AppTextRole::Small,
                                QStringLiteral("metadata-status")));
  if (view.association) {
    const MetadataRef& ref = *view.association;
    texts->addWidget(metadataLine(
        QStringList{ref.provider, metadataKindName(ref.kind), ref.id}.join(QStringLiteral(" · ")),
        AppTextRole::Muted, QStringLiteral("metadata-association")));
  }
  if (!view.evidence.evidence.isEmpty())
    texts->addWidget(metadataLine(view.evidence.evidence.join(QStringLiteral(" · ")),
                                  AppTextRole::Muted, QStringLiteral("metadata-evidence")));
  if (view.fields.is_object() && view.fields.contains("overview") &&
      view.fields.at("overview").is_string()) {
    auto* overview = new MetadataClampedText(
        QString::fromStdString(view.fields.at("overview").get<std::string>()), 4);
    overview->setObjectName(QStringLiteral("metadata-overview"));
    texts->addWidget(overview);
  }
  texts->addStretch(1);
  row->addLayout(texts, 1);
  return box;
}

QWidget* MetadataPage::candidateCard(const View& view, int index) {
  const MetadataRecord& candidate = view.candidates[index];
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("metadata-candidate-%1").arg(index));
  card->setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  if (!candidate.artwork.isEmpty()) {
    auto* image = metadataArtwork(artwork_.get(), candidate.artwork.first(), 90, 135);
    image->setObjectName(QStringLiteral("metadata-candidate-image-%1").arg(index));
    row->addWidget(image, 0, Qt::AlignTop);
  }
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  const QString title = metadataFieldText(candidate.fields, "title").value_or(QString());
  const QString year = metadataFieldText(candidate.fields, "year").value_or(QString());
  texts->addWidget(metadataLine(QStringList{title, year}.join(QStringLiteral(" · ")),
                                AppTextRole::P,
                                QStringLiteral("metadata-candidate-title-%1").arg(index)));
  texts->addWidget(metadataLine(
      QStringList{candidate.ref.provider, candidate.ref.id, metadataKindName(candidate.ref.kind)}
          .join(QStringLiteral(" · ")),
      AppTextRole::Muted, QStringLiteral("metadata-candidate-ref-%1").arg(index)));
  if (const auto overview = metadataFieldText(candidate.fields, "overview");
      overview && !overview->isEmpty()) {
    auto* clamped = new MetadataClampedText(*overview, 4);
    clamped->setObjectName(QStringLiteral("metadata-candidate-overview-%1").arg(index));
    texts->addWidget(clamped);
  }
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  const bool tmdb = candidate.ref.provider == QLatin1String("tmdb");
  const bool narrowEvidence =
      view.evidence.kind == MediaKind::season || view.evidence.kind == MediaKind::episode;
  if (!(tmdb && narrowEvidence && candidate.ref.kind != view.evidence.kind)) {
    auto* confirm =
        metadataButton(pageText(this, MP::ConfirmMatch),
                       QStringLiteral("metadata-confirm-%1").arg(index), AppButtonVariant::Primary);
    confirm->setEnabled(!busy_);
    connect(confirm, &QAbstractButton::clicked, this,
            [this, index] { detach(confirmCandidate(index), QStringLiteral("metadata confirm")); });
    buttons->addWidget(confirm);
  }
  if (tmdb &&
      (candidate.ref.kind == MediaKind::series || candidate.ref.kind == MediaKind::season)) {
    auto* children = metadataButton(pageText(this, MP::ChooseSeasonEpisode),
                                    QStringLiteral("metadata-children-%1").arg(index));
    children->setEnabled(!busy_);
    const QString jobId = view.job ? view.job->id : QString();
    const MetadataRef ref = candidate.ref;
    connect(children, &QAbstractButton::clicked, this, [this, jobId, ref] {
      auto action = std::make_shared<Action>();
      action->type = Action::Type::children;
      action->jobId = jobId;
      action->ref = ref;
      detach(run(action), QStringLiteral("metadata children"));
    });
    buttons->addWidget(children);
  }
  buttons->addStretch(1);
  texts->addLayout(buttons);
  row->addLayout(texts, 1);
  return card;
}

QWidget* MetadataPage::fieldRow(const View& view, const QString& field, const QString& label) {
  const std::string key = field.toStdString();
  auto* row = new MetadataFieldRow(label);
  row->setObjectName(QStringLiteral("metadata-field-") + field);
  row->setEnabled(true);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(12, 8, 12, 8);
  line->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = metadataLine(label, AppTextRole::P, QStringLiteral("metadata-label-") + field);
  name->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Inside a button the labels would take the button's text colour.
  name->setColorOverride([](const AppTheme& t) { return t.colors.foreground; });
  texts->addWidget(name);
  const QString value = metadataFieldText(view.fields, key).value_or(QStringLiteral("—"));
  auto* valueText =
      metadataLine(value, AppTextRole::Small, QStringLiteral("metadata-value-") + field);
  valueText->setAttribute(Qt::WA_TransparentForMouseEvents);
  valueText->setColorOverride([](const AppTheme& t) { return t.colors.foreground; });
  texts->addWidget(valueText);
  QString source = QStringLiteral("filename");
  bool missing = false;
  if (view.provenance.is_object() && view.provenance.contains(key) &&
      view.provenance.at(key).is_object()) {
    const OrderedJson& entry = view.provenance.at(key);
    if (entry.contains("source") && entry.at("source").is_string())
      source = QString::fromStdString(entry.at("source").get<std::string>());
    missing = entry.contains("missing") && entry.at("missing").is_boolean() &&
              entry.at("missing").get<bool>();
  }
  const bool locked = view.locked.contains(field);
  if (locked) source += QStringLiteral(" ") + metadataLockMark();
  if (missing) source += QStringLiteral(" · ") + pageText(this, MP::SourceMissing);
  // No installed font has the lock emoji: the icon font draws it, the text keeps it.
  auto* sourceText = new MarkedText(source, AppTextRole::Muted, metadataLockMark(), AppIcon::Lock);
  sourceText->setObjectName(QStringLiteral("metadata-source-") + field);
  sourceText->setAttribute(Qt::WA_TransparentForMouseEvents);
  sourceText->setColorOverride([](const AppTheme& t) { return t.colors.mutedForeground; });
  texts->addWidget(sourceText);
  line->addLayout(texts, 1);
  if (locked) {
    auto* restore =
        metadataButton(pageText(this, MP::RestoreAutomatic),
                       QStringLiteral("metadata-restore-") + field, AppButtonVariant::Ghost);
    restore->setEnabled(!busy_);
    connect(restore, &QAbstractButton::clicked, this, [this, field] {
      auto action = std::make_shared<Action>();
      action->type = Action::Type::restoreField;
      action->field = field;
      detach(run(action), QStringLiteral("metadata restore"));
    });
    line->addWidget(restore, 0, Qt::AlignVCenter);
  }
  connect(row, &QAbstractButton::clicked, this, [this, field, label] {
    if (!busy_) detach(editField(field, label), QStringLiteral("metadata edit"));
  });
  return row;
}

QWidget* MetadataPage::artworkGrid(const View& view) {
  auto* grid = new QWidget;
  grid->setObjectName(QStringLiteral("metadata-artwork-grid"));
  auto* flow = new FlowLayout(grid, 12, 12);
  const int shown = std::min<int>(artworkShown_, view.artwork.size());
  for (int i = 0; i < shown; ++i) {
    const ArtworkDescriptor& candidate = view.artwork[i];
    auto* tile = new QWidget;
    tile->setObjectName(QStringLiteral("metadata-artwork-%1").arg(i));
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    const bool poster = candidate.type == QLatin1String("poster");
    auto* image = poster ? metadataArtwork(artwork_.get(), candidate, 150, 225)
                         : metadataArtwork(artwork_.get(), candidate, 240, 135);
    column->addWidget(image);
    column->addWidget(metadataLine(
        QStringList{candidate.type, candidate.language.value_or(QStringLiteral("und"))}.join(
            QStringLiteral(" · ")),
        AppTextRole::Muted, QStringLiteral("metadata-artwork-caption-%1").arg(i)));
    // "Selected" compares the candidate with the selection of its own type.
    bool selected = false;
    if (library_) {
      try {
        const std::optional<ArtworkDescriptor> current =
            library_->repository().metadata().selectedArtwork(mediaId_, candidate.type);
        selected = current && current->id == candidate.id;
      } catch (const std::exception&) {
        selected = false;
      }
    }
    auto* choose =
        metadataButton(pageText(this, selected ? MP::StageCompleted : MP::ConfirmMatch),
                       QStringLiteral("metadata-artwork-select-%1").arg(i),
                       selected ? AppButtonVariant::Secondary : AppButtonVariant::Outline);
    choose->setEnabled(!busy_);
    const ArtworkDescriptor chosen = candidate;
    connect(choose, &QAbstractButton::clicked, this, [this, chosen] {
      auto action = std::make_shared<Action>();
      action->type = Action::Type::selectArtwork;
      action->artwork = chosen;
      detach(run(action), QStringLiteral("metadata artwork"));
    });
    column->addWidget(choose);
    flow->addWidget(tile);
  }
  return grid;
}

QWidget* MetadataPage::buildTop(const View& view) {
  auto* root = new QWidget;
  root->setObjectName(QStringLiteral("metadata-top"));
  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  // 2. Backdrop.
  if (view.backdrop) {
    auto* backdrop = metadataArtwork(artwork_.get(), *view.backdrop, std::nullopt, 160, 1600);
    backdrop->setObjectName(QStringLiteral("metadata-backdrop"));
    backdrop->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(backdrop);
  }
  // 3. Header.
  column->addWidget(header(view));
  // 5. Busy.
  if (busy_) {
    auto* busyRow = new QHBoxLayout;
    auto* progress = new AppProgressBar;
    progress->setObjectName(QStringLiteral("metadata-progress"));
    progress->setAccessibleName(pageText(this, MP::StageWorking));
    busyRow->addWidget(progress, 1);
    auto* cancel =
        metadataButton(pageText(this, MP::Cancel), QStringLiteral("metadata-cancel-active"),
                       AppButtonVariant::Ghost);
    connect(cancel, &QAbstractButton::clicked, this, [this] {
      if (service_) service_->cancelActive();
    });
    busyRow->addWidget(cancel);
    column->addLayout(busyRow);
  }
  // 6. Error.
  std::optional<QString> alertCode = errorCode_;
  if (!alertCode && view.job && view.job->errorCode == QStringLiteral("identityConflict"))
    alertCode = QStringLiteral("identityConflict");
  if (alertCode) {
    auto* alert =
        new AppAlert(metadataErrorText(*alertCode, view.locale), {}, nullptr, FeedbackKind::Error);
    alert->setObjectName(QStringLiteral("metadata-error"));
    column->addWidget(alert);
  }
  // 7. Import and refresh.
  auto* sidecars = new QHBoxLayout;
  sidecars->setSpacing(8);
  auto* import =
      metadataButton(pageText(this, MP::ImportNearby), QStringLiteral("metadata-import"));
  import->setEnabled(!busy_);
  connect(import, &QAbstractButton::clicked, this, [this] {
    auto action = std::make_shared<Action>();
    action->type = Action::Type::importSidecars;
    detach(run(action), QStringLiteral("metadata import"));
  });
  sidecars->addWidget(import);
  auto* refresh =
      metadataButton(pageText(this, MP::RefreshLinked), QStringLiteral("metadata-refresh"));
  refresh->setEnabled(!busy_ && view.association.has_value());
  connect(refresh, &QAbstractButton::clicked, this, [this] {
    auto action = std::make_shared<Action>();
    action->type = Action::Type::refresh;
    detach(run(action), QStringLiteral("metadata refresh"));
  });
  sidecars->addWidget(refresh);
  sidecars->addStretch(1);
  column->addLayout(sidecars);
  // 8. Identify.
  column->addWidget(metadataLine(pageText(this, MP::IdentifyHeading), AppTextRole::H4,
                                 QStringLiteral("metadata-identify-heading")));
  column->addWidget(metadataLine(pageText(this, MP::IdentifyNote), AppTextRole::Muted,
                                 QStringLiteral("metadata-identify-note")));
  if (!tmdbReady_) {
    auto* warning =
        new AppAlert(pageText(this, MP::NoToken), pageText(this, MP::NoTokenDescription), nullptr,
                     FeedbackKind::Warning);
    warning->setObjectName(QStringLiteral("metadata-no-token"));
    column->addWidget(warning);
  }
  return root;
}

QWidget* MetadataPage::buildBottom(const View& view) {
  auto* root = new QWidget;
  root->setObjectName(QStringLiteral("metadata-bottom"));
  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  // 10. Candidates.
  if (!view.candidates.isEmpty()) {
    column->addWidget(metadataLine(pageText(this, MP::ChooseWork), AppTextRole::H4,
                                   QStringLiteral("metadata-choose-work")));
    for (int i = 0; i < view.candidates.size(); ++i) column->addWidget(candidateCard(view, i));
    auto* cancelJob = metadataButton(
        pageText(this, MP::Cancel), QStringLiteral("metadata-cancel-job"), AppButtonVariant::Ghost);
    cancelJob->setEnabled(!busy_);
    const QString jobId = view.job ? view.job->id : QString();
    connect(cancelJob, &QAbstractButton::clicked, this, [this, jobId] {
      if (service_ && !jobId.isEmpty()) service_->cancel(jobId);
    });
    column->addWidget(cancelJob, 0, Qt::AlignLeft);
  }
  // 11. Fields.
  column->addWidget(metadataLine(pageText(this, MP::EditFields), AppTextRole::H4,
                                 QStringLiteral("metadata-edit-heading")));
  const QList<std::pair<QString, MP>> fields{{QStringLiteral("title"), MP::EditTitle},
                                             {QStringLiteral("originalTitle"), MP::OriginalTitle},
                                             {QStringLiteral("year"), MP::YearOptional},
                                             {QStringLiteral("overview"), MP::Overview}};
  for (const auto& [field, label] : fields)
    column->addWidget(fieldRow(view, field, pageText(this, label)));
  // 12. Read-only lines.
  auto listLine = [&](const char* key, const QString& name,
                      const std::function<QString(const OrderedJson&)>& entry) {
    if (!view.fields.is_object() || !view.fields.contains(key)) return;
    const OrderedJson& value = view.fields.at(key);
    QStringList parts;
    if (value.is_array()) {
      for (const OrderedJson& item : value) parts << entry(item);
    } else if (value.is_object() && std::string(key) == "ratings") {
      for (auto it = value.begin(); it != value.end(); ++it) {
        OrderedJson item = it.value();
        item["__key"] = it.key();
        parts << entry(item);
      }
    }
    if (parts.isEmpty()) return;
    column->addWidget(metadataLine(parts.join(QStringLiteral(" · ")), AppTextRole::Small, name));
  };
  listLine("genres", QStringLiteral("metadata-genres"), metadataJsonText);
  listLine("directors", QStringLiteral("metadata-directors"), metadataJsonText);
  listLine("cast", QStringLiteral("metadata-cast"), [](const OrderedJson& item) {
    const QString name = item.is_object() && item.contains("name") ? metadataJsonText(item["name"])
                                                                   : metadataJsonText(item);
    const QString role =
        item.is_object() && item.contains("role") ? metadataJsonText(item["role"]) : QString();
    return name + QStringLiteral(" (") + role + QStringLiteral(")");
  });
  listLine("ratings", QStringLiteral("metadata-ratings"), [](const OrderedJson& item) {
    const QString key = item.contains("__key") ? metadataJsonText(item["__key"])
                                               : metadataJsonText(item.value("key", OrderedJson()));
    return key + QStringLiteral(": ") + metadataJsonText(item.value("value", OrderedJson())) +
           QStringLiteral("/") + metadataJsonText(item.value("max", OrderedJson()));
  });
  // 13. Artwork.
  column->addWidget(metadataLine(pageText(this, MP::ChooseArtwork), AppTextRole::H4,
                                 QStringLiteral("metadata-artwork-heading")));
  if (view.posterLocked)
    column->addWidget(metadataLine(pageText(this, MP::ArtworkLocked), AppTextRole::Muted,
                                   QStringLiteral("metadata-artwork-locked")));
  column->addWidget(artworkGrid(view));
  if (artworkShown_ < view.artwork.size()) {
    auto* more = metadataButton(pageText(this, MP::LoadMore), QStringLiteral("metadata-load-more"),
                                AppButtonVariant::Ghost);
    connect(more, &QAbstractButton::clicked, this, [this] {
      artworkShown_ += kArtworkPage;
      rebuild();
    });
    column->addWidget(more, 0, Qt::AlignLeft);
  }
  // 14. Last row.
  auto* last = new QHBoxLayout;
  last->setSpacing(8);
  if (view.anyArtworkLocked) {
    auto* unlock = metadataButton(pageText(this, MP::RestoreAutomatic),
                                  QStringLiteral("metadata-unlock-artwork"));
    unlock->setEnabled(!busy_);
    connect(unlock, &QAbstractButton::clicked, this, [this] {
      auto action = std::make_shared<Action>();
      action->type = Action::Type::unlockArtwork;
      detach(run(action), QStringLiteral("metadata unlock artwork"));
    });
    last->addWidget(unlock);
  }
  auto* clear =
      metadataButton(pageText(this, MP::ClearArtworkCache), QStringLiteral("metadata-clear-cache"));
  clear->setEnabled(!busy_);
  connect(clear, &QAbstractButton::clicked, this, [this] {
    auto action = std::make_shared<Action>();
    action->type = Action::Type::clearCache;
    detach(run(action), QStringLiteral("metadata clear cache"));
  });
  last->addWidget(clear);
  auto* reset = metadataButton(pageText(this, MP::ResetMatch), QStringLiteral("metadata-reset"),
                               AppButtonVariant::Destructive);
  reset->setEnabled(!busy_);
  connect(reset, &QAbstractButton::clicked, this,
          [this] { detach(resetMatch(), QStringLiteral("metadata reset")); });
  last->addWidget(reset);
  last->addStretch(1);
  column->addLayout(last);
  return root;
}

QCoro::Task<void> MetadataPage::confirmCandidate(int index) {
  QPointer<MetadataPage> self(this);
  if (busy_) co_return;
  const View view = read();
  if (index < 0 || index >= view.candidates.size() || !view.job) co_return;
  const MetadataRecord candidate = view.candidates[index];
  const QString jobId = view.job->id;
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  const QString current = metadataFieldText(view.fields, "title").value_or(QString());
  const QString next = metadataFieldText(candidate.fields, "title").value_or(QString());
  column->addWidget(metadataLine(current + QStringLiteral(" → ") + next, AppTextRole::P,
                                 QStringLiteral("metadata-confirm-titles")));
  column->addWidget(metadataLine(
      QStringList{candidate.ref.provider, metadataKindName(candidate.ref.kind), candidate.ref.id}
          .join(QStringLiteral(" · ")),
      AppTextRole::Muted, QStringLiteral("metadata-confirm-ref")));
  if (const auto year = metadataFieldText(candidate.fields, "year"))
    column->addWidget(
        metadataLine(*year, AppTextRole::Muted, QStringLiteral("metadata-confirm-year")));
  if (const auto overview = metadataFieldText(candidate.fields, "overview"))
    column->addWidget(
        metadataLine(*overview, AppTextRole::Small, QStringLiteral("metadata-confirm-overview")));
  column->addWidget(metadataLine(pageText(this, MP::ConfirmNote), AppTextRole::Muted,
                                 QStringLiteral("metadata-confirm-note")));
  const QList<SettingsDialogButton> buttons{
      {pageText(this, MP::Cancel), int(AppButtonVariant::Ghost),
       QStringLiteral("metadata-dialog-cancel")},
      {pageText(this, MP::ConfirmMatch), int(AppButtonVariant::Primary),
       QStringLiteral("metadata-dialog-confirm")}};
  QCoro::Task<int> asking =
      showSettingsFormDialog(this, pageText(this, MP::ConfirmMatch), body, buttons, 520, 400);
  const int chosen = co_await std::move(asking);
  if (chosen != 1 || !self || self->disposed_) co_return;
  auto action = std::make_shared<Action>();
  action->jobId = jobId;
  if (candidate.ref.provider.startsWith(QLatin1String("nfo:"))) {
    action->type = Action::Type::chooseLocal;
    action->index = index;
  } else {
    action->type = Action::Type::confirm;
    action->ref = candidate.ref;
  }
  QCoro::Task<void> running = self->run(action);
  co_await std::move(running);
}

QCoro::Task<void> MetadataPage::editField(QString field, QString label) {
  QPointer<MetadataPage> self(this);
  if (busy_ || !library_) co_return;
  int64_t revision = 0;
  QString value;
  try {
    MetadataRepository& store = library_->repository().metadata();
    revision = store.revision(mediaId_);
    value = metadataFieldText(store.fields(mediaId_), field.toStdString()).value_or(QString());
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the field to edit failed:" << currentExceptionText();
  }
  QPointer<QLineEdit> line;
  QPointer<QPlainTextEdit> multi;
  QWidget* body = nullptr;
  if (field == QLatin1String("overview")) {
    multi = new QPlainTextEdit(value);
    multi->setMinimumHeight(140);
    body = multi;
  } else {
    line = new QLineEdit(value);
    body = line;
  }
  body->setObjectName(QStringLiteral("metadata-edit-input"));
  body->setAccessibleName(label);
  const QList<SettingsDialogButton> buttons{
      {pageText(this, MP::Cancel), int(AppButtonVariant::Ghost),
       QStringLiteral("metadata-dialog-cancel")},
      {pageText(this, MP::Save), int(AppButtonVariant::Primary),
       QStringLiteral("metadata-dialog-save")}};
  QCoro::Task<int> asking = showSettingsFormDialog(this, label, body, buttons);
  const int chosen = co_await std::move(asking);
  // The dialog's widgets are deleted later: read the text before anything else runs.
  const QString text = multi ? multi->toPlainText() : (line ? line->text() : QString());
  if (chosen != 1 || !self || self->disposed_) co_return;
  auto action = std::make_shared<Action>();
  action->type = Action::Type::overrideField;
  action->field = field;
  action->text = text;
  action->revision = revision;
  QCoro::Task<void> running = self->run(action);
  co_await std::move(running);
}

QCoro::Task<void> MetadataPage::resetMatch() {
  QPointer<MetadataPage> self(this);
  if (busy_ || !library_) co_return;
  int64_t revision = 0;
  try {
    revision = library_->repository().metadata().revision(mediaId_);
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the metadata revision failed:" << currentExceptionText();
  }
  auto* body = metadataLine(pageText(this, MP::ResetNote), AppTextRole::Muted,
                            QStringLiteral("metadata-reset-note"));
  const QList<SettingsDialogButton> buttons{
      {pageText(this, MP::Cancel), int(AppButtonVariant::Ghost),
       QStringLiteral("metadata-dialog-cancel")},
      {pageText(this, MP::ResetMatch), int(AppButtonVariant::Destructive),
       QStringLiteral("metadata-dialog-reset")}};
  QCoro::Task<int> asking =
      showSettingsFormDialog(this, pageText(this, MP::ResetMatch), body, buttons);
  const int chosen = co_await std::move(asking);
  if (chosen != 1 || !self || self->disposed_) co_return;
  auto action = std::make_shared<Action>();
  action->type = Action::Type::reset;
  action->revision = revision;
  QCoro::Task<void> running = self->run(action);
  co_await std::move(running);
}

}  // namespace cdl
