/*
 * Builds the widgets of the metadata editor from a View and turns clicks into actions. One
 * function makes the part above the search inputs and another the part below, and both call the
 * smaller builders for the header, candidate cards, field rows and artwork tiles. Controls that
 * change data are disabled or ignore clicks while an action is running. Click handlers outlive the
 * View, so they capture copies of what they need, and most hand a shared Action to the page's run
 * function.
 */
#include "features/metadata/metadata_page.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "features/library/artwork/metadata_artwork.h"
#include "features/metadata/metadata_page_parts.h"
#include "l10n/app_localizations.h"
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
  // Looks the theme up at each paint, so a change of theme needs a repaint and nothing else.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), AppTheme::of(this).colors.muted);
  }
};

// Without a width, the caller gives the view a size policy that lets the layout decide.
// decodeLimit bounds the decoded width: 600 by default, while the backdrop asks for 1600 because
// it spans the page.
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

// Kept in one place because the source line appends this mark and also tells MarkedText which
// characters to draw as an icon. The two have to be the same string.
QString metadataLockMark() { return QStringLiteral("🔒"); }

// Text of one list entry. An object is reduced to its "name", so both "Action" and {"name":
// "Action"} give "Action". Null, booleans, arrays and objects without a name give an empty string,
// unlike metadataFieldText, which writes such values out as JSON.
QString metadataJsonText(const OrderedJson& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_number_integer()) return QString::number(value.get<int64_t>());
  if (value.is_number()) return QString::number(value.get<double>(), 'g', 12);
  if (value.is_object() && value.contains("name")) return metadataJsonText(value.at("name"));
  return {};
}

// Text cut to a number of lines, the last one ending in an ellipsis when more would follow.
class MetadataClampedText : public QWidget, public ThemeAware {
 public:
  // The accessible name holds the full text, so a screen reader gets what the cut hides. The theme
  // is applied at once because the font it sets decides every measurement below.
  MetadataClampedText(const QString& text, int lines, QWidget* parent = nullptr)
      : QWidget(parent), text_(text), lines_(lines) {
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    applyTheme(AppTheme::of(this));
  }
  const QString& text() const { return text_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    // Uses the same line breaking as painting, so the reserved height fits what is drawn. Three
    // lines at a spacing of 18 pixels need 54.
    return int(layoutLines(width).size()) * QFontMetrics(font()).lineSpacing();
  }
  // The width of 400 is a starting point for the layout. The real height comes from
  // heightForWidth.
  QSize sizeHint() const override { return {400, heightForWidth(400)}; }
  // One line at 40 pixels wide is enough as a minimum, so a long text does not force the page to
  // be wide or tall.
  QSize minimumSizeHint() const override { return {40, QFontMetrics(font()).lineSpacing()}; }
  void applyTheme(const AppTheme& theme) override {
    setFont(theme.p.font());
    color_ = theme.colors.mutedForeground;
    // A new font changes the line count and the line height, so the layout has to ask for the size
    // again, and the repaint picks up the new colour.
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
    // Covers font changes that do not come through applyTheme. Without it the layout would keep a
    // height measured with the old font.
    if (e->type() == QEvent::FontChange) updateGeometry();
    return QWidget::event(e);
  }

 private:
  // Breaks the text for a width and returns at most lines_ finished lines. Both the height and the
  // painting depend on it, so a change here affects the two together.
  QStringList layoutLines(int width) const {
    QStringList out;
    // No lines means a height of 0, so an empty text takes no space.
    if (width <= 0 || text_.isEmpty()) return out;
    QTextLayout layout(text_, font());
    QTextOption option;
    // Breaks between words where possible and inside a word when it alone is wider than the line.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    // Records start and length of every line of the text, also those past the limit, because the
    // cut below has to know whether anything follows.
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
      // Applies to the last allowed line when more text follows. With a limit of 4 and 6 lines,
      // line index 3 takes all the text from its start and cuts it to the width with an ellipsis.
      // With exactly 4 lines, 3 + 1 is not below 4 and the line stays whole. Line breaks inside
      // the remainder are first folded into spaces, so that it can be drawn as one line.
      if (i == lines_ - 1 && i + 1 < spans.size()) {
        part = metrics.elidedText(text_.mid(spans[i].first).simplified(), Qt::ElideRight, width);
      }
      // Removes the space or line break at which a line was wrapped.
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
  // The label is set as the button's text for its meaning, not its look: paintEvent does not draw
  // it, and fieldRow puts label widgets on top.
  MetadataFieldRow(const QString& label, QWidget* parent = nullptr) : QAbstractButton(parent) {
    setAccessibleName(label);
    setText(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(56);
  }
  // The size comes from the layout that fieldRow installs. The fixed size covers the time before
  // that.
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(300, 56); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const AppTheme& theme = AppTheme::of(this);
    // Pressed and focused rows get a faint tint, which is the one visible sign of keyboard focus
    // on a row.
    if (isDown() || hasFocus()) {
      QColor ink = theme.colors.foreground;
      ink.setAlphaF(0.06);
      p.fillRect(rect(), ink);
    }
  }
};

}  // namespace

// Maps a stored job stage to its display text. No stage and an unknown stage both read as not
// identified, and the five stages of running work share one text. A new stage needs a branch here,
// or it reads as not identified.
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

// Several codes can share a message, such as "timeout" and "networkUnavailable". A code without a
// branch, "invalidInput" among them, gets the general text, so a new code still shows something.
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

// Builds the poster, title, status and origin lines at the top. Parts without data are left out
// and do not show as empty lines.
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
  // A stored title comes first, and the one derived from the file name stands in until there is
  // one.
  const QString title = metadataFieldText(view.fields, "title").value_or(view.evidence.title);
  texts->addWidget(metadataLine(title, AppTextRole::H3, QStringLiteral("metadata-title")));
  // The status: the job's stage; a completed job without an association says nothing.
  std::optional<QString> stage;
  if (view.job) {
    stage = view.job->stage;
    // A reset drops the association but keeps the finished job, so "completed" alone would claim a
    // match that is gone. Clearing the stage gives the not identified text.
    if (!view.association && *stage == QLatin1String("completed")) stage.reset();
  } else if (view.association) {
    // An association without a job counts as saved, so the status does not contradict the
    // association line below it.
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
  // Takes the overview when it is a real string. Through metadataFieldText another type would
  // appear here as JSON text.
  if (view.fields.is_object() && view.fields.contains("overview") &&
      view.fields.at("overview").is_string()) {
    auto* overview = new MetadataClampedText(
        QString::fromStdString(view.fields.at("overview").get<std::string>()), 4);
    overview->setObjectName(QStringLiteral("metadata-overview"));
    texts->addWidget(overview);
  }
  // Takes up the spare height, so the lines stay at the top beside a taller poster.
  texts->addStretch(1);
  row->addLayout(texts, 1);
  return box;
}

// One card for a work the job offers. The buttons depend on the provider, on the candidate's kind
// and on the kind read from the file. The index has to be the position in view.candidates, because
// confirming refers to the candidate by that position.
QWidget* MetadataPage::candidateCard(const View& view, int index) {
  const MetadataRecord& candidate = view.candidates[index];
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("metadata-candidate-%1").arg(index));
  card->setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  // The first artwork stands for the candidate. Without one the texts move to the left edge.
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
  // Hides confirming where a TMDB candidate is too broad for the file. For an episode file, a
  // series or season is refused and an episode accepted. For a film file, or for a candidate from
  // an NFO, the button is there whatever the candidate's kind.
  if (!(tmdb && narrowEvidence && candidate.ref.kind != view.evidence.kind)) {
    auto* confirm =
        metadataButton(pageText(this, MP::ConfirmMatch),
                       QStringLiteral("metadata-confirm-%1").arg(index), AppButtonVariant::Primary);
    confirm->setEnabled(!busy_);
    // The handler starts the asynchronous confirm and returns at once. The label passed along
    // names the detached work.
    connect(confirm, &QAbstractButton::clicked, this,
            [this, index] { detach(confirmCandidate(index), QStringLiteral("metadata confirm")); });
    buttons->addWidget(confirm);
  }
  // Series and seasons have a level below them, so these cards lead to a new list. For an episode
  // file this is the one way forward until an episode is reached.
  if (tmdb &&
      (candidate.ref.kind == MediaKind::series || candidate.ref.kind == MediaKind::season)) {
    auto* children = metadataButton(pageText(this, MP::ChooseSeasonEpisode),
                                    QStringLiteral("metadata-children-%1").arg(index));
    children->setEnabled(!busy_);
    // Job id and reference are copied, since the view and its candidate are gone by the time of
    // the click. The job id keeps the next level in the same job.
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

// Builds a row that opens the editor when tapped. The key is used for the stored value, for its
// provenance and as the ending of the object names, so "year" gives "metadata-value-year".
QWidget* MetadataPage::fieldRow(const View& view, const QString& field, const QString& label) {
  const std::string key = field.toStdString();
  auto* row = new MetadataFieldRow(label);
  row->setObjectName(QStringLiteral("metadata-field-") + field);
  // The row is left enabled while an action runs, unlike the buttons, and the click handler at the
  // end drops the tap instead.
  row->setEnabled(true);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(12, 8, 12, 8);
  line->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = metadataLine(label, AppTextRole::P, QStringLiteral("metadata-label-") + field);
  // The labels cover most of the row, so they let mouse events through. Otherwise a tap on the
  // text would not reach the button beneath.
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
  // A field without a recorded source is taken to come from the file name. The provenance is
  // stored JSON, so each level is checked for its type before it is read.
  QString source = QStringLiteral("filename");
  bool missing = false;
  if (view.provenance.is_object() && view.provenance.contains(key) &&
      view.provenance.at(key).is_object()) {
    const OrderedJson& entry = view.provenance.at(key);
    if (entry.contains("source") && entry.at("source").is_string())
      source = QString::fromStdString(entry.at("source").get<std::string>());
    // The flag counts only when it is a real boolean. A string or number there is treated as not
    // missing.
    missing = entry.contains("missing") && entry.at("missing").is_boolean() &&
              entry.at("missing").get<bool>();
  }
  const bool locked = view.locked.contains(field);
  // The lock goes directly after the source and the missing note last, so a locked field from an
  // NFO begins with "nfo 🔒".
  if (locked) source += QStringLiteral(" ") + metadataLockMark();
  if (missing) source += QStringLiteral(" · ") + pageText(this, MP::SourceMissing);
  // No installed font has the lock emoji: the icon font draws it, the text keeps it.
  auto* sourceText = new MarkedText(source, AppTextRole::Muted, metadataLockMark(), AppIcon::Lock);
  sourceText->setObjectName(QStringLiteral("metadata-source-") + field);
  sourceText->setAttribute(Qt::WA_TransparentForMouseEvents);
  sourceText->setColorOverride([](const AppTheme& t) { return t.colors.mutedForeground; });
  texts->addWidget(sourceText);
  line->addLayout(texts, 1);
  // The restore button sits inside the row but does not let the mouse through, so a click on it
  // restores the field and does not open the editor as well.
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
    // The flag is read at the time of the tap and not when the row was built, so it also holds for
    // an action started since then.
    if (!busy_) detach(editField(field, label), QStringLiteral("metadata edit"));
  });
  return row;
}

// Lays out the first artworkShown_ candidates as tiles. Tiles are numbered from 0 in the order of
// the view, which the load-more logic and the object names share.
QWidget* MetadataPage::artworkGrid(const View& view) {
  auto* grid = new QWidget;
  grid->setObjectName(QStringLiteral("metadata-artwork-grid"));
  auto* flow = new FlowLayout(grid, 12, 12);
  // The shown count grows in whole pages and can pass the end of the list, so it is capped: with
  // 30 candidates, 36 becomes 30.
  const int shown = std::min<int>(artworkShown_, view.artwork.size());
  for (int i = 0; i < shown; ++i) {
    const ArtworkDescriptor& candidate = view.artwork[i];
    auto* tile = new QWidget;
    tile->setObjectName(QStringLiteral("metadata-artwork-%1").arg(i));
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    const bool poster = candidate.type == QLatin1String("poster");
    // Posters get a 2:3 box, 150 by 225, and other types a 16:9 box, 240 by 135.
    auto* image = poster ? metadataArtwork(artwork_.get(), candidate, 150, 225)
                         : metadataArtwork(artwork_.get(), candidate, 240, 135);
    column->addWidget(image);
    // Artwork without a language shows "und", so the caption keeps its two parts.
    column->addWidget(metadataLine(
        QStringList{candidate.type, candidate.language.value_or(QStringLiteral("und"))}.join(
            QStringLiteral(" · ")),
        AppTextRole::Muted, QStringLiteral("metadata-artwork-caption-%1").arg(i)));
    // "Selected" compares the candidate with the selection of its own type.
    bool selected = false;
    if (library_) {
      // A failed read of the selection leaves the tile unmarked and lets the rest of the page be
      // built.
      try {
        const std::optional<ArtworkDescriptor> current =
            library_->repository().metadata().selectedArtwork(mediaId_, candidate.type);
        selected = current && current->id == candidate.id;
      } catch (const std::exception&) {
        selected = false;
      }
    }
    // The marked tile borrows the saved status text and the others the text of the confirm button.
    // The button stays enabled on the marked tile too, so the current choice can be pressed like
    // any other.
    auto* choose =
        metadataButton(pageText(this, selected ? MP::StageCompleted : MP::ConfirmMatch),
                       QStringLiteral("metadata-artwork-select-%1").arg(i),
                       selected ? AppButtonVariant::Secondary : AppButtonVariant::Outline);
    choose->setEnabled(!busy_);
    // A copy, because the reference points into the view, which does not last until the click.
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

// Builds the part above the search inputs. Neither this function nor buildBottom makes those
// inputs, which is why a rebuild of the two parts leaves typed text in place.
QWidget* MetadataPage::buildTop(const View& view) {
  auto* root = new QWidget;
  root->setObjectName(QStringLiteral("metadata-top"));
  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  // 2. Backdrop.
  if (view.backdrop) {
    // The backdrop has a fixed height of 160 and takes its width from the column.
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
    // Cancel is shown just while an action runs, and stays enabled when the other buttons are off,
    // as it is the way to stop that action.
    auto* cancel =
        metadataButton(pageText(this, MP::Cancel), QStringLiteral("metadata-cancel-active"),
                       AppButtonVariant::Ghost);
    connect(cancel, &QAbstractButton::clicked, this, [this] {
      // The service is checked at the time of the click, as it may be absent by then.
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
  // Refreshing needs a linked work to ask for, so an association is required as well as an idle
  // page.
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
  // The warning concerns the search. Importing, editing fields and choosing artwork remain
  // available without a token.
  if (!tmdbReady_) {
    auto* warning =
        new AppAlert(pageText(this, MP::NoToken), pageText(this, MP::NoTokenDescription), nullptr,
                     FeedbackKind::Warning);
    warning->setObjectName(QStringLiteral("metadata-no-token"));
    column->addWidget(warning);
  }
  return root;
}

// Builds the part below the search inputs: the open candidates, the editable fields, the read-only
// lists and the artwork. The order in which widgets are added is the order on the page.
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
    // This Cancel ends a job that waits for a choice, whereas the one in the busy row stops a
    // running action. It is off during an action, so the two are not usable together.
    cancelJob->setEnabled(!busy_);
    const QString jobId = view.job ? view.job->id : QString();
    connect(cancelJob, &QAbstractButton::clicked, this, [this, jobId] {
      // The id was copied when the page was built and is empty if there was no job, in which case
      // the click does nothing.
      if (service_ && !jobId.isEmpty()) service_->cancel(jobId);
    });
    column->addWidget(cancelJob, 0, Qt::AlignLeft);
  }
  // 11. Fields.
  column->addWidget(metadataLine(pageText(this, MP::EditFields), AppTextRole::H4,
                                 QStringLiteral("metadata-edit-heading")));
  // The strings are the keys in the stored fields and the ids select the labels. Keys must match
  // the store exactly, or the row shows a dash.
  const QList<std::pair<QString, MP>> fields{{QStringLiteral("title"), MP::EditTitle},
                                             {QStringLiteral("originalTitle"), MP::OriginalTitle},
                                             {QStringLiteral("year"), MP::YearOptional},
                                             {QStringLiteral("overview"), MP::Overview}};
  for (const auto& [field, label] : fields)
    column->addWidget(fieldRow(view, field, pageText(this, label)));
  // 12. Read-only lines.
  auto listLine = [&](const char* key, const QString& name,
                      const std::function<QString(const OrderedJson&)>& entry) {
    // Adds a joined line for a stored list, and nothing at all when the key is absent or the list
    // is empty.
    if (!view.fields.is_object() || !view.fields.contains(key)) return;
    const OrderedJson& value = view.fields.at(key);
    QStringList parts;
    if (value.is_array()) {
      for (const OrderedJson& item : value) parts << entry(item);
    } else if (value.is_object() && std::string(key) == "ratings") {
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Works on a copy, because the view is read-only and the rating's name exists only as the
        // map key. Storing it under "__key" lets the formatter below see name and numbers in one
        // object.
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
  // An entry with a name and a role, such as Keanu Reeves and Neo, becomes "Keanu Reeves (Neo)".
  listLine("cast", QStringLiteral("metadata-cast"), [](const OrderedJson& item) {
    const QString name = item.is_object() && item.contains("name") ? metadataJsonText(item["name"])
                                                                   : metadataJsonText(item);
    const QString role =
        item.is_object() && item.contains("role") ? metadataJsonText(item["role"]) : QString();
    return name + QStringLiteral(" (") + role + QStringLiteral(")");
  });
  // A map entry "x" with value 8.7 and max 10 reads "x: 8.7/10". Entries of an array have no
  // "__key" and supply their name under "key".
  listLine("ratings", QStringLiteral("metadata-ratings"), [](const OrderedJson& item) {
    const QString key = item.contains("__key") ? metadataJsonText(item["__key"])
                                               : metadataJsonText(item.value("key", OrderedJson()));
    return key + QStringLiteral(": ") + metadataJsonText(item.value("value", OrderedJson())) +
           QStringLiteral("/") + metadataJsonText(item.value("max", OrderedJson()));
  });
  // 13. Artwork.
  column->addWidget(metadataLine(pageText(this, MP::ChooseArtwork), AppTextRole::H4,
                                 QStringLiteral("metadata-artwork-heading")));
  // This note is about the poster's lock, while the unlock button further down appears for a lock
  // on any artwork.
  if (view.posterLocked)
    column->addWidget(metadataLine(pageText(this, MP::ArtworkLocked), AppTextRole::Muted,
                                   QStringLiteral("metadata-artwork-locked")));
  column->addWidget(artworkGrid(view));
  // Disappears when the shown count reaches the list's size: with 30 candidates it is there at 12
  // and 24 and gone afterwards.
  if (artworkShown_ < view.artwork.size()) {
    auto* more = metadataButton(pageText(this, MP::LoadMore), QStringLiteral("metadata-load-more"),
                                AppButtonVariant::Ghost);
    connect(more, &QAbstractButton::clicked, this, [this] {
      // The count is a member of the page, so it survives the rebuild, which then makes the larger
      // grid.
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
      // The action names no artwork type, so it is not limited to the poster.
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
  // Goes through resetMatch and not straight to run, because a dialog asks first and cancelling it
  // must leave the data alone.
  connect(reset, &QAbstractButton::clicked, this,
          [this] { detach(resetMatch(), QStringLiteral("metadata reset")); });
  last->addWidget(reset);
  last->addStretch(1);
  column->addLayout(last);
  return root;
}

}  // namespace cdl
