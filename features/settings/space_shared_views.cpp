/*
 * Builds the list of an account's shared resources, the section of its shared sources, and the
 * dialogs that edit one media record or one source's scan rules. The list filters through an index
 * of lowercased names and reuses its rows where it can. An edit reads a document, fills a form
 * from its values, waits for the dialog, turns the fields into a JSON patch and hands that to the
 * host. Each form keeps its texts in a shared block that the field signals, the problem check and
 * the patch all use. Validation runs while typing and again before a patch is made.
 */
#include "features/settings/space_shared_views.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "capabilities/space/space_model.h"
#include "data/remote_access/relay_subscription.h"
#include "l10n/space_shared_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"
#include "ui/theme/stock_widget_style.h"

namespace cdl {

namespace {

using SharedT = SpaceSharedText;

// The outline icon font's "search" mark.
constexpr char32_t kSharedSearchIcon = 0xE151;

// A missing key and a value of another type both give an empty string, so callers can show records
// from other devices without checking their shape first.
QString sharedText(const OrderedJson& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return fromStd(it->get<std::string>());
}

// Turns a JSON array into one line per entry for a multi-line field. Entries that are not strings
// are skipped, so ["a", 3, "b"] becomes "a" and "b" on two lines, and anything but an array gives
// an empty text.
QString sharedLines(const OrderedJson& values, const char* key) {
  QStringList lines;
  const auto it = values.find(key);
  if (it != values.end() && it->is_array()) {
    for (const OrderedJson& item : *it)
      if (item.is_string()) lines << fromStd(item.get<std::string>());
  }
  return lines.join(QLatin1Char('\n'));
}

// A field holding only spaces counts as empty and becomes null, not an empty string.
OrderedJson sharedTextOrNull(const QString& text) {
  const QString trimmed = text.trimmed();
  return trimmed.isEmpty() ? OrderedJson(nullptr) : OrderedJson(toStd(trimmed));
}

// The way back from sharedLines: lines are trimmed and blank ones dropped, so "a", "" and " b "
// become ["a", "b"]. An empty field gives an empty array, where sharedTextOrNull would give null.
OrderedJson sharedLineList(const QString& text) {
  OrderedJson list = OrderedJson::array();
  for (const QString& line : sharedRuleLines(text)) list.push_back(toStd(line));
  return list;
}

// Names from other devices are shown as they are, never as markup.
SettingsRow* sharedPlainRow(const QString& label, SettingsRow::Options options,
                            const QString& name) {
  auto* row = new SettingsRow(label, std::move(options));
  row->labelView()->setTextFormat(Qt::PlainText);
  // The description view can be null, so it is tested before its format is set.
  if (row->descriptionView()) row->descriptionView()->setTextFormat(Qt::PlainText);
  row->setObjectName(name);
  return row;
}

AppText* sharedNoRecords(const QWidget* context, const QString& name) {
  const QString text = spaceSharedText(context, SharedT::NoRecords);
  auto* label = new AppText(text, AppTextRole::Muted);
  label->setObjectName(name);
  label->setAccessibleName(text);
  label->setWordWrap(true);
  return label;
}

QIcon sharedSearchIcon() {
  QPixmap pixmap(QSize(32, 32));
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  // The glyph's 24 pixel square sits 4 pixels in from each edge of the 32 pixel pixmap (4 + 24 +
  // 4). Its grey is fixed here and does not follow the theme.
  paintIconGlyph(painter, kSharedSearchIcon, QRectF(4, 4, 24, 24), QColor(0x8a, 0x8a, 0x8a));
  return QIcon(pixmap);
}

// A multi-line field with the theme's field look (a settings card's style sheet would hand it
// the application's palette instead).
class SharedTextArea : public QPlainTextEdit, public ThemeAware {
 public:
  explicit SharedTextArea(const QString& text) : QPlainTextEdit(text) {}
  void applyTheme(const AppTheme& theme) override {
    setPalette(StockWidgetStyle::palette(theme));
    setStyleSheet(StockWidgetStyle::fieldStyleSheet(theme));
  }
};

// A field of up to four lines.
QPlainTextEdit* sharedMultiLine(const QString& text, const QString& name, const QString& label) {
  auto* edit = new SharedTextArea(text);
  edit->setObjectName(name);
  edit->setAccessibleName(label);
  // Tab moves on to the next field instead of typing a tab character into the text.
  edit->setTabChangesFocus(true);
  const int line = edit->fontMetrics().lineSpacing();
  // Four text lines plus 16 pixels for frame and margins: with a line spacing of 18 the field is
  // 88 pixels high.
  edit->setFixedHeight(line * 4 + 16);
  return edit;
}

SettingsTextInput* sharedOneLine(const QString& text, const QString& name, const QString& label) {
  auto* edit = new SettingsTextInput;
  edit->setText(text);
  edit->setObjectName(name);
  edit->setAccessibleName(label);
  return edit;
}

// The label above its field, both at the dialog's full width.
QWidget* sharedLabelled(const QString& label, QWidget* field) {
  auto* box = new QWidget;
  // The row's name is derived from the field's, so the field must have its object name before it
  // comes here.
  box->setObjectName(field->objectName() + QStringLiteral("-row"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* text = new AppText(label, AppTextRole::Small, box);
  text->setBuddy(field);
  column->addWidget(text);
  column->addWidget(field);
  return box;
}

// Stops an edit whose result would land in another account than the one it was read from.
void sharedSameAccount(SpaceModel* model, const std::optional<QString>& account) {
  // A model that is gone counts as a changed account. The throw leaves the calling coroutine
  // before anything is staged.
  if (!model || model->accountId() != account)
    throw RelayStateError(QStringLiteral("account_changed"));
}

}  // namespace

// ---- patches ---------------------------------------------------------------------------------

QStringList sharedRuleLines(const QString& text) {
  // Both the validation and the patch split their text here, so the lines that were checked are
  // exactly the lines that get stored.
  QStringList lines;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const QString trimmed = line.trimmed();
    if (!trimmed.isEmpty()) lines << trimmed;
  }
  return lines;
}

// Accepts only relative paths with forward slashes. "shows/new" passes; "/shows", "C:shows" and
// "a\b" fail on their characters, and "a//b", "a/" and "a/../b" fail on an empty or dotted part.
bool sharedRulePathValid(const QString& path) {
  if (path.isEmpty() || path.startsWith(QLatin1Char('/'))) return false;
  if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':'))) return false;
  for (const QString& part : path.split(QLatin1Char('/'))) {
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
  }
  return true;
}

// Returns the first bad line, already trimmed, so the message can quote it. Blank lines are no
// problem because sharedRuleLines drops them, and an empty field is therefore valid.
std::optional<QString> sharedRuleProblem(const QString& text) {
  for (const QString& line : sharedRuleLines(text))
    if (!sharedRulePathValid(line)) return line;
  return std::nullopt;
}

// An empty field is valid and means no poster. Otherwise the path is one slash, a single name and
// a lowercase jpg or png ending: "/aB_1.jpg" passes, "/x/y.jpg" and "/a.webp" do not.
bool sharedPosterPathValid(const QString& path) {
  static const QRegularExpression pattern(QStringLiteral("^/[A-Za-z0-9_-]+\\.(jpg|png)$"));
  const QString trimmed = path.trimmed();
  return trimmed.isEmpty() || pattern.match(trimmed).hasMatch();
}

OrderedJson sharedMediaPatch(const QString& title, const QString& overview, bool hidden,
                             const QString& posterPath) {
  // All four keys are written every time, with null for a blank text, so a cleared field is stated
  // in the patch and not merely left out. The poster path is not checked here; the form's patch
  // function does that first.
  OrderedJson patch = OrderedJson::object();
  patch["title"] = sharedTextOrNull(title);
  patch["overview"] = sharedTextOrNull(overview);
  patch["hidden"] = hidden;
  const QString key = posterPath.trimmed();
  patch["poster"] =
      key.isEmpty() ? OrderedJson(nullptr) : OrderedJson{{"provider", "tmdb"}, {"key", toStd(key)}};
  return patch;
}

OrderedJson sharedRulesPatch(const QString& name, const QString& roots, const QString& exclusions) {
  // Takes the two path fields as raw text and does not validate them; the caller must have run
  // sharedRuleProblem on both. Saving the rules also sets scan_enabled to true.
  OrderedJson patch = OrderedJson::object();
  patch["name"] = sharedTextOrNull(name);
  patch["scan_roots"] = sharedLineList(roots);
  patch["scan_exclusions"] = sharedLineList(exclusions);
  patch["scan_enabled"] = true;
  return patch;
}

// ---- resources ---------------------------------------------------------------------------------

void SpaceResourceIndex::reset(std::shared_ptr<const std::vector<OrderedJson>> records) {
  // The same record vector keeps its lowered names, so a list rebuilt over unchanged data skips
  // that work. The second test lets a first call with null through, which then stores an empty
  // vector; after any reset records_ is not null.
  if (records == records_ && records_) return;
  records_ = records ? std::move(records) : std::make_shared<const std::vector<OrderedJson>>();
  // Entry i of lowered_ belongs to record i. matches() returns these positions, so the two vectors
  // must be filled together and in the same order.
  lowered_.clear();
  lowered_.reserve(records_->size());
  for (const OrderedJson& record : *records_)
    lowered_.push_back(sharedText(record, "name").toLower());
}

std::vector<int> SpaceResourceIndex::matches(const QString& query) const {
  // The query is trimmed and lowered to match the stored names, and an empty one matches every
  // record. Positions come back in record order; with the names "Alpha", "Beta" and "Gamma", the
  // query " ET " gives {1}.
  const QString filter = query.trimmed().toLower();
  std::vector<int> found;
  found.reserve(filter.isEmpty() ? lowered_.size() : 64);
  for (int i = 0; i < int(lowered_.size()); ++i)
    if (filter.isEmpty() || lowered_[i].contains(filter)) found.push_back(i);
  return found;
}

SpaceResourceList::SpaceResourceList(std::shared_ptr<const std::vector<OrderedJson>> records,
                                     Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), index_(options_.index) {
  // An index passed in the options is shared and keeps its lowered names beyond this widget;
  // without one the list makes its own.
  if (!index_) index_ = std::make_shared<SpaceResourceIndex>();
  index_->reset(std::move(records));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(8);
  const QString label = spaceSharedText(parent ? parent : this, SharedT::SearchResources);
  search_ = new SettingsTextInput(label);
  search_->setObjectName(QStringLiteral("space-resource-search"));
  search_->setAccessibleName(label);
  search_->addAction(sharedSearchIcon(), QLineEdit::LeadingPosition);
  // Set before the signal is connected: otherwise restoring the query would run the handler below
  // and put the limit back to one page.
  if (options_.query) search_->setText(*options_.query);
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (options_.query) *options_.query = text;
    // A new query starts again at one page, however far the previous result had been extended.
    if (options_.limit) *options_.limit = kPage;
    rebuildRows();
  });
  column_->addWidget(search_);
  rebuildRows();
}

void SpaceResourceList::rebuildRows() {
  const QString query = options_.query ? *options_.query : search_->text();
  const int limit = options_.limit ? *options_.limit : kPage;
  const std::vector<int> found = index_->matches(query);
  // With 120 matches and a limit of 50, 50 rows are shown and the button for more appears; with 30
  // matches all 30 are shown and it does not.
  const int shown = std::min<int>(limit, int(found.size()));
  // Typing usually keeps a full page: the rows take their new records without a new section.
  if (patchRows(found, shown)) return;
  if (section_) retireWidget(section_);
  section_ = nullptr;
  rows_.clear();
  const std::vector<OrderedJson>& records = *index_->records();
  // Maps a row's place on screen to its record's position in the index. Tap handlers look records
  // up through it when tapped, so it must be renewed together with the rows.
  shownIndex_.assign(found.begin(), found.begin() + shown);
  QList<QWidget*> rows;
  if (found.empty()) rows << sharedNoRecords(this, QStringLiteral("space-resources-none"));
  for (int i = 0; i < shown; ++i) {
    const OrderedJson& record = records[size_t(found[size_t(i)])];
    const QString uid = sharedText(record, "resource_uid");
    SettingsRow::Options o;
    o.description = uid;
    o.chevron = true;
    if (options_.onOpen) {
      QPointer<SpaceResourceList> self(this);
      // Captures the row's place, not its record, because patchRows may later give this row
      // another one. The pointer and range tests make a tap do nothing if the list is gone or the
      // place no longer exists.
      o.onTap = [self, i] {
        if (!self || size_t(i) >= self->shownIndex_.size()) return;
        // A copy: opening may rebuild this list.
        const OrderedJson held = (*self->index_->records())[size_t(self->shownIndex_[size_t(i)])];
        self->options_.onOpen(held);
      };
    }
    SettingsRow* row = sharedPlainRow(sharedText(record, "name"), std::move(o),
                                      QStringLiteral("space-resource-") + uid);
    rows_ << row;
    rows << row;
  }
  rowCount_ = shown;
  auto* section = new SettingsSection(spaceSharedText(this, SharedT::ResourcesTitle), rows);
  section->setObjectName(QStringLiteral("space-resources"));
  section_ = section;
  column_->addWidget(section);
  placeMoreButton(shown < int(found.size()));
  broadcastTheme(this);
}

// Reuses the present rows when their number stays the same and returns false when a full rebuild
// is needed. Zero rows are refused because the "no records" row is not kept in rows_. A refusal
// comes before anything is changed, so rebuildRows can start from an intact state.
bool SpaceResourceList::patchRows(const std::vector<int>& found, int shown) {
  if (!section_ || shown == 0 || shown != rows_.size()) return false;
  for (const QPointer<SettingsRow>& row : rows_)
    if (!row) return false;
  const std::vector<OrderedJson>& records = *index_->records();
  // The existing tap handlers read this mapping, so renewing it points each row at its new record
  // without connecting anything again.
  shownIndex_.assign(found.begin(), found.begin() + shown);
  for (int i = 0; i < shown; ++i) {
    const OrderedJson& record = records[size_t(found[size_t(i)])];
    const QString uid = sharedText(record, "resource_uid");
    SettingsRow* row = rows_[i];
    row->setObjectName(QStringLiteral("space-resource-") + uid);
    row->setLabel(sharedText(record, "name"));
    row->setDescription(uid);
  }
  placeMoreButton(shown < int(found.size()));
  return true;
}

// Must run after the section is in the column, since the button is appended at the end and belongs
// below it.
void SpaceResourceList::placeMoreButton(bool wanted) {
  if (!wanted) {
    if (more_) retireWidget(more_);
    more_ = nullptr;
    return;
  }
  if (more_) {
    // After the section, where a new section would have put it.
    column_->removeWidget(more_);
    column_->addWidget(more_, 0, Qt::AlignLeft);
    return;
  }
  const QString label = spaceSharedText(this, SharedT::ShowMore);
  auto* more = new AppButton(label, AppButtonVariant::Link);
  more->setObjectName(QStringLiteral("space-resources-more"));
  more->setAccessibleName(label);
  connect(more, &QAbstractButton::clicked, this, [this] {
    if (options_.limit) *options_.limit += kPage;
    rebuildRows();
  });
  column_->addWidget(more, 0, Qt::AlignLeft);
  more_ = more;
  broadcastTheme(more);
}

// ---- shared sources ----------------------------------------------------------------------------

QWidget* sharedSourcesSection(const QWidget* context, const std::vector<OrderedJson>& bindings,
                              const QList<SourceConfig>& sources, bool enabled,
                              std::function<void(const OrderedJson&)> onOpen) {
  QList<QWidget*> rows;
  if (bindings.empty()) rows << sharedNoRecords(context, QStringLiteral("space-sources-none"));
  for (const OrderedJson& binding : bindings) {
    const QString local = sharedText(binding, "local_id");
    const QString uid = sharedText(binding, "source_uid");
    // The title falls back to the local id when no configured source has it; otherwise the first
    // source with that id gives its name.
    QString title = local;
    for (const SourceConfig& source : sources) {
      if (source.id == local) {
        title = source.titleName();
        break;
      }
    }
    SettingsRow::Options o;
    o.description = uid;
    o.chevron = true;
    if (enabled && onOpen) {
      // The row keeps its own copy, since it can outlive the vector of bindings passed in.
      const OrderedJson held = binding;
      o.onTap = [onOpen, held] { onOpen(held); };
    }
    auto* row = sharedPlainRow(title, std::move(o), QStringLiteral("space-source-") + uid);
    row->setEnabled(enabled);
    rows << row;
  }
  auto* section = new SettingsSection(spaceSharedText(context, SharedT::SharedSources), rows);
  section->setObjectName(QStringLiteral("space-sources"));
  return section;
}

// ---- editors
// -------------------------------------------------------------------------------------

SharedEditorBody::SharedEditorBody(QString key, std::function<std::optional<QString>()> problem,
                                   QWidget* parent)
    : QWidget(parent), key_(std::move(key)), problem_(std::move(problem)) {
  // The key ties the parts together: the dialog's buttons and the problem line take their object
  // names from it, and check() finds the Save button by key plus "-save".
  setObjectName(key_ + QStringLiteral("-body"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(8);
  auto* line = new AppText(QString(), AppTextRole::Small);
  line->setObjectName(key_ + QStringLiteral("-problem"));
  line->setTextFormat(Qt::PlainText);
  line->setWordWrap(true);
  line->setColorOverride([](const AppTheme& theme) { return theme.colors.destructive; });
  line->hide();
  problemLine_ = line;
}

void SharedEditorBody::check() {
  // A body without a problem function counts as valid.
  const std::optional<QString> problem = problem_ ? problem_() : std::nullopt;
  auto* line = static_cast<AppText*>(problemLine_);
  // Added on the first check rather than in the constructor, so it lands below the fields the form
  // has put into the column by then.
  if (column_->indexOf(line) < 0) column_->addWidget(line);
  line->setText(problem.value_or(QString()));
  line->setAccessibleName(problem.value_or(QString()));
  // Compared before setVisible changes the state. isVisibleTo ignores whether the dialog itself is
  // on screen yet, so the first check gives a correct answer too. A new message in a line already
  // shown does not count as a change.
  const bool changed = line->isVisibleTo(this) != problem.has_value();
  line->setVisible(problem.has_value());
  // The dialog's buttons sit in its card, an ancestor of the body once it is shown.
  for (QWidget* above = parentWidget(); above; above = above->parentWidget()) {
    // Climbs from the nearest ancestor and stops at the first one that contains the button. Before
    // the body is in a dialog nothing is found and only the line is updated.
    if (auto* save = above->findChild<QAbstractButton*>(key_ + QStringLiteral("-save"))) {
      save->setEnabled(!problem);
      break;
    }
  }
  // The dialog keeps the problem line in view.
  if (!changed) return;
  for (QWidget* above = parentWidget(); above; above = above->parentWidget()) {
    if (auto* overlay = qobject_cast<SettingsOverlay*>(above)) {
      overlay->refit();
      break;
    }
  }
}

QCoro::Task<bool> showSharedEditor(QWidget* context, QString title, SharedEditorBody* body) {
  const QString key = body->key();
  const QList<SettingsDialogButton> buttons{
      {spaceSharedText(context, SharedT::Cancel), int(AppButtonVariant::Ghost),
       key + QStringLiteral("-cancel")},
      {spaceSharedText(context, SharedT::Save), int(AppButtonVariant::Primary),
       key + QStringLiteral("-save")}};
  QPointer<SharedEditorBody> held(body);
  QCoro::Task<int> asking = showSettingsFormDialog(context, title, body, buttons, 520, 600);
  // The dialog is up (the task runs to its first wait): the buttons exist now.
  if (held) held->check();
  const int chosen = co_await std::move(asking);
  // Counts from zero in the button list above: Save is 1. Any other result counts as not saved, so
  // reordering the buttons means changing this number.
  const bool saved = chosen == 1;
  co_return saved;
}

namespace {

// The texts of an editor's fields, kept as they change: read after the dialog is gone.
struct SharedFieldTexts {
  QString first, second, third;
  bool flag = false;
};

// One editor's dialog: its title, its body and the patch its fields make (none while a field
// holds what other devices could not apply).
struct SharedEditorForm {
  QString title;
  SharedEditorBody* body = nullptr;
  std::function<std::optional<OrderedJson>()> patch;
};

// Fields, body and patch share one text block through a shared pointer, so the patch can still be
// made when the widgets no longer exist. The texts are loaded before the fields are created from
// them, as the signals report only later changes.
SharedEditorForm sharedMediaForm(QWidget* page, const OrderedJson& values) {
  auto texts = std::make_shared<SharedFieldTexts>();
  // Only a JSON true turns the switch on; a missing key, a number or the text "true" leaves it
  // off. The value() call needs an object, which editSharedDocument makes sure of.
  texts->flag = values.value("hidden", OrderedJson()) == OrderedJson(true);
  texts->first = sharedText(values, "title");
  texts->second = sharedText(values, "overview");
  const auto stored = values.find("poster");
  if (stored != values.end() && stored->is_object()) texts->third = sharedText(*stored, "key");

  // Looked up now, so the check needs only the text and not the page.
  const QString posterProblem = spaceSharedText(page, SharedT::BadPosterPath);
  auto* body = new SharedEditorBody(QStringLiteral("space-media"), [texts, posterProblem] {
    return sharedPosterPathValid(texts->third) ? std::nullopt
                                               : std::optional<QString>(posterProblem);
  });
  const QString titleLabel = spaceSharedText(page, SharedT::DisplayTitle);
  auto* title = sharedOneLine(texts->first, QStringLiteral("space-media-title"), titleLabel);
  const QString overviewLabel = spaceSharedText(page, SharedT::Description);
  auto* overview =
      sharedMultiLine(texts->second, QStringLiteral("space-media-overview"), overviewLabel);
  const QString posterLabel = spaceSharedText(page, SharedT::PosterPath);
  auto* poster = sharedOneLine(texts->third, QStringLiteral("space-media-poster"), posterLabel);
  const QString hideLabel = spaceSharedText(page, SharedT::HideInAccount);
  auto* hidden = new AppSwitch(texts->flag);
  hidden->setObjectName(QStringLiteral("space-media-hidden"));
  hidden->setAccessibleName(hideLabel);
  auto* hiddenRow = new QWidget;
  hiddenRow->setObjectName(QStringLiteral("space-media-hidden-row"));
  auto* hiddenLine = new QHBoxLayout(hiddenRow);
  hiddenLine->setContentsMargins(0, 4, 0, 4);
  auto* hiddenText = new AppText(hideLabel, AppTextRole::P);
  hiddenText->setBuddy(hidden);
  hiddenLine->addWidget(hiddenText, 1);
  hiddenLine->addWidget(hidden);
  // The body is the context of these connections, so they end when it is destroyed and no handler
  // can reach a dead body.
  QObject::connect(title, &QLineEdit::textChanged, body,
                   [texts](const QString& text) { texts->first = text; });
  QObject::connect(overview, &QPlainTextEdit::textChanged, body,
                   [texts, overview] { texts->second = overview->toPlainText(); });
  // Of this form's fields only the poster path can be invalid, so only its handler runs the check.
  QObject::connect(poster, &QLineEdit::textChanged, body, [texts, body](const QString& text) {
    texts->third = text;
    body->check();
  });
  QObject::connect(hidden, &QAbstractButton::toggled, body, [texts](bool on) { texts->flag = on; });
  body->column()->addWidget(sharedLabelled(titleLabel, title));
  body->column()->addWidget(sharedLabelled(overviewLabel, overview));
  body->column()->addWidget(sharedLabelled(posterLabel, poster));
  body->column()->addWidget(hiddenRow);
  auto patch = [texts]() -> std::optional<OrderedJson> {
    // Tested again so that a bad path cannot enter a patch, whatever state the Save button was in.
    if (!sharedPosterPathValid(texts->third)) return std::nullopt;
    return sharedMediaPatch(texts->first, texts->second, texts->flag, texts->third);
  };
  return {spaceSharedText(page, SharedT::MediaEditorTitle), body, patch};
}

SharedEditorForm sharedRulesForm(QWidget* page, const OrderedJson& values) {
  auto texts = std::make_shared<SharedFieldTexts>();
  texts->first = sharedText(values, "name");
  texts->second = sharedLines(values, "scan_roots");
  texts->third = sharedLines(values, "scan_exclusions");

  const QString pathProblem = spaceSharedText(page, SharedT::BadRulePath);
  // Checks the scan roots first and the exclusions only if those are fine, so one bad line is
  // named at a time, placed into the message by arg().
  auto problem = [texts, pathProblem]() -> std::optional<QString> {
    std::optional<QString> bad = sharedRuleProblem(texts->second);
    if (!bad) bad = sharedRuleProblem(texts->third);
    return bad ? std::optional<QString>(pathProblem.arg(*bad)) : std::nullopt;
  };
  auto* body = new SharedEditorBody(QStringLiteral("space-rules"), problem);
  const QString nameLabel = spaceSharedText(page, SharedT::DisplayTitle);
  auto* name = sharedOneLine(texts->first, QStringLiteral("space-rules-name"), nameLabel);
  const QString rootsLabel = spaceSharedText(page, SharedT::ScanRoots);
  auto* roots = sharedMultiLine(texts->second, QStringLiteral("space-rules-roots"), rootsLabel);
  const QString exclusionsLabel = spaceSharedText(page, SharedT::ScanExclusions);
  auto* exclusions =
      sharedMultiLine(texts->third, QStringLiteral("space-rules-exclusions"), exclusionsLabel);
  QObject::connect(name, &QLineEdit::textChanged, body,
                   [texts](const QString& text) { texts->first = text; });
  QObject::connect(roots, &QPlainTextEdit::textChanged, body, [texts, roots, body] {
    texts->second = roots->toPlainText();
    body->check();
  });
  QObject::connect(exclusions, &QPlainTextEdit::textChanged, body, [texts, exclusions, body] {
    texts->third = exclusions->toPlainText();
    body->check();
  });
  body->column()->addWidget(sharedLabelled(nameLabel, name));
  body->column()->addWidget(sharedLabelled(rootsLabel, roots));
  body->column()->addWidget(sharedLabelled(exclusionsLabel, exclusions));
  // Uses the same test as the dialog, run on the last texts typed, before building the patch.
  auto patch = [texts, problem]() -> std::optional<OrderedJson> {
    if (problem()) return std::nullopt;
    return sharedRulesPatch(texts->first, texts->second, texts->third);
  };
  return {spaceSharedText(page, SharedT::RulesEditorTitle), body, patch};
}

using SharedFormBuilder = SharedEditorForm (*)(QWidget* page, const OrderedJson& values);

// Reads the document, shows the form over its values and stages its patch on Save.
QCoro::Task<void> editSharedDocument(QPointer<QWidget> context, SpaceModel* model, QString document,
                                     SharedFormBuilder build, SharedEditorHost host) {
  if (!model) co_return;
  QPointer<SpaceModel> held(model);
  // Remembered before the first wait; it is compared again after the dialog, when the user may
  // have switched accounts.
  const std::optional<QString> account = model->accountId();
  QCoro::Task<OrderedJson> reading = model->readConfig(document);
  const OrderedJson read = co_await std::move(reading);
  // The page or the model may have gone during the read, and the form needs the page for its
  // texts.
  if (!context || !held) co_return;
  // A document that is not an object, or has no usable values, opens an empty form instead of
  // failing. Both form builders rely on getting an object.
  OrderedJson values = read.is_object() ? read.value("values", OrderedJson()) : OrderedJson();
  if (!values.is_object()) values = OrderedJson::object();
  const SharedEditorForm form = build(context.data(), values);
  QCoro::Task<bool> showing = host.showEditor(form.title, form.body);
  const bool saved = co_await std::move(showing);
  if (!saved) co_return;
  // The dialog may be gone here; the patch comes from the shared texts and not from the fields.
  const std::optional<OrderedJson> patch = form.patch();
  if (!patch) co_return;
  // Comes after the last wait before staging, so no account switch can slip in between the check
  // and the call to the host.
  sharedSameAccount(held.data(), account);
  QCoro::Task<void> staging = host.editConfig(document, *patch);
  co_await std::move(staging);
}

}  // namespace

QCoro::Task<void> editSharedMedia(QPointer<QWidget> context, SpaceModel* model, OrderedJson record,
                                  SharedEditorHost host) {
  // The document name is a prefix plus the record's id: a media_uid of "m1" gives "media:m1". The
  // record is taken by value, so the coroutine does not depend on the caller's copy.
  QCoro::Task<void> editing =
      editSharedDocument(context, model, QStringLiteral("media:") + sharedText(record, "media_uid"),
                         &sharedMediaForm, std::move(host));
  co_await std::move(editing);
}

QCoro::Task<void> editSharedSourceRules(QPointer<QWidget> context, SpaceModel* model,
                                        OrderedJson binding, SharedEditorHost host) {
  // The same path as for media, with a "source:" prefix and the rules form as its builder.
  QCoro::Task<void> editing = editSharedDocument(
      context, model, QStringLiteral("source:") + sharedText(binding, "source_uid"),
      &sharedRulesForm, std::move(host));
  co_await std::move(editing);
}

}  // namespace cdl
