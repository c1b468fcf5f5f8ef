/*
 * Lets the user choose which file extensions a library scan takes, and shows the saved choice in a
 * settings row. The page copies the source manager's list into its own members when built; a
 * change to the selection edits those members and then calls rebuild(), which draws fresh widgets
 * from them. Nothing reaches the source manager before save(), which hands over ordered() and
 * emits saved() on success; the row then pops the page and reads the list again. selected_ and
 * selectedOrder_ hold the same entries, and custom_ is a subset of them, so all three must change
 * together.
 */
#include "features/settings/scan_extensions_page.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include "capabilities/sources/source_device_settings.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "l10n/ui_texts.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_button.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/follow_language.h"
#include "ui/components/form_actions.h"
#include "ui/input/secret_input.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {

namespace {

constexpr char32_t kPlusIcon = 57661;
constexpr char32_t kCheck = 0xE06C;
constexpr char32_t kCross = 0xE1B2;

// Accepts one entry already split off and lower-cased: "mkv" passes, while "a.b", "MKV" and a
// 17-character name fail. The static keeps one compiled pattern for all calls.
const QRegularExpression& validExtension() {
  static const QRegularExpression pattern(QStringLiteral("^[a-z0-9]{1,16}$"));
  return pattern;
}

bool builtIn(const QString& extension) {
  return builtInVideoExtensions().contains(extension) ||
         builtInAudioExtensions().contains(extension);
}

// Keeps the order of entries, so custom chips appear in the order in which they were saved.
QStringList customOf(const QStringList& entries) {
  QStringList out;
  for (const QString& e : entries)
    if (!builtIn(e)) out << e;
  return out;
}

}  // namespace

const QStringList& builtInVideoExtensions() {
  // The split is by position: indexes 0 to 40 of the default list are video and 41 onwards audio.
  // Adding a video extension to that list means raising the 41 here and in
  // builtInAudioExtensions() together, or the last video entry would slip into the audio group.
  static const QStringList list = defaultScanExtensions().mid(0, 41);
  return list;
}

const QStringList& builtInAudioExtensions() {
  static const QStringList list = defaultScanExtensions().mid(41);
  return list;
}

// --- chip --------------------------------------------------------------------------------------

ExtensionChip::ExtensionChip(const QString& label, bool selected, bool removable,
                             const QString& removeLabel, QWidget* parent)
    : QAbstractButton(parent), selected_(selected), removable_(removable) {
  setText(label);
  // The name carries the extension, as in "scan-ext-iso", which is how a single chip can be found
  // among its siblings.
  setObjectName(QStringLiteral("scan-ext-") + label);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  if (removable_) {
    setAccessibleName(removeLabel.isEmpty() ? label : removeLabel);
  } else {
    // Announced as a toggle with its state.
    setCheckable(true);
    // A click flips Qt's checked state but not selected_, which the painting uses. The two agree
    // again because the page answers the click by building a new chip.
    setChecked(selected_);
    setAccessibleName(label);
  }
}

QSize ExtensionChip::sizeHint() const {
  const QFontMetrics fm(AppTheme::of(this).small.font());
  const bool icon = removable_ || selected_;
  // 12 pixels of padding on each side, plus 18 for an icon. A 30-pixel label with an icon gives
  // 72: the text starts at 12, the 14-pixel glyph covers 46 to 60, and 12 remain on the right.
  // These numbers have to match the offsets in paintEvent().
  return {fm.horizontalAdvance(text()) + 24 + (icon ? 18 : 0), 32};
}

void ExtensionChip::paintEvent(QPaintEvent*) {
  const AppTheme& t = AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts the centre of the 1-pixel border on pixel centres, so antialiasing
  // does not smear it over two rows or get it clipped at the edge.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(box, box.height() / 2, box.height() / 2);
  const QColor fg = selected_ ? t.colors.primaryForeground : t.colors.foreground;
  if (selected_) {
    p.fillPath(path, t.colors.primary);
  } else {
    p.fillPath(path, t.colors.background);
    p.setPen(QPen(t.colors.border, 1));
    p.drawPath(path);
  }
  // Drawn after the fill and the border so that the ring lies on top of both, for selected and
  // unselected chips alike.
  if (hasFocus()) {
    p.setPen(QPen(t.colors.ring, 2));
    p.drawPath(path);
  }
  p.setFont(t.small.font());
  p.setPen(fg);
  const QRect textBox = rect().adjusted(12, 0, (removable_ || selected_) ? -28 : -12, 0);
  p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, text());
  if (removable_ || selected_)
    paintIconGlyph(p, removable_ ? kCross : kCheck,
                   QRectF(width() - 26, (height() - 14) / 2.0, 14, 14), fg);
}

// --- page --------------------------------------------------------------------------------------

ScanExtensionsPage::ScanExtensionsPage(SourceManager* sources, QWidget* parent)
    : AppPage(uiTextOf(UiText::ScanExtensionsTitle), new SettingsListView,
              PageContextData{QStringLiteral("scan_extensions")}, {}, true, parent),
      sources_(sources) {
  setObjectName(QStringLiteral("ScanExtensionsPage"));
  // With no source manager the page still opens and shows the defaults; save() then returns
  // without doing anything.
  const QStringList current = sources_ ? sources_->scanExtensions() : defaultScanExtensions();
  for (const QString& e : current) {
    // The check must come before the insert: it drops a duplicate from the order list, which a set
    // alone would not do.
    if (!selected_.contains(e)) selectedOrder_ << e;
    selected_.insert(e);
  }
  custom_ = customOf(selectedOrder_);
  rebuild();
  followLanguage(this, [this] {
    // error_ holds translated text rather than an id, so it has to be fetched again before the
    // rebuild. The save failure is only a flag, and rebuild() words it anew by itself.
    if (!error_.isEmpty()) error_ = uiText(this, UiText::InvalidExtension);
    rebuild();
  });
}

// Walks the fixed lists instead of selectedOrder_, so the result does not depend on the order of
// clicks: unticking and reticking a built-in extension gives the same list as before.
QStringList ScanExtensionsPage::ordered() const {
  QStringList out;
  for (const QString& e : builtInVideoExtensions())
    if (selected_.contains(e)) out << e;
  for (const QString& e : builtInAudioExtensions())
    if (selected_.contains(e)) out << e;
  for (const QString& e : custom_)
    if (selected_.contains(e)) out << e;
  return out;
}

QWidget* ScanExtensionsPage::group(const QString& title, const QStringList& list) {
  int count = 0;
  for (const QString& e : list) count += selected_.contains(e) ? 1 : 0;
  // The button clears only a full group. With 40 of 41 ticked it reads "Select all" and adds the
  // missing one; with 41 of 41 it reads "Clear".
  const bool all = count == list.size();
  auto* button =
      new AppButton(uiText(this, all ? UiText::Clear : UiText::SelectAll), AppButtonVariant::Ghost);
  button->setButtonHeight(32);
  button->setObjectName(QStringLiteral("scan-ext-group-") + title.toLower());
  // list and all are captured by value as they were at build time. They stay true because each
  // change to the selection rebuilds the group and its button.
  connect(button, &QAbstractButton::clicked, this, [this, list, all] { setAll(list, !all); });
  SettingsRow::Options o;
  o.description = uiText(this, UiText::SelectedCount).arg(count).arg(list.size());
  o.trailing = button;
  auto* header = new SettingsRow(title, o);
  auto* chips = new QWidget;
  auto* flow = new FlowLayout(chips, 8, 8);
  for (const QString& e : list) {
    auto* chip = new ExtensionChip(e, selected_.contains(e), false, {});
    connect(chip, &QAbstractButton::clicked, this, [this, e] { toggle(e); });
    flow->addWidget(chip);
  }
  return new SettingsSection({}, {header, chips});
}

// Builds the whole content again from the members, so any state that should outlive a rebuild has
// to be kept in a member, as the half-typed text is in input_. The cast relies on the constructor
// passing a SettingsListView as the body.
void ScanExtensionsPage::rebuild() {
  auto* list = static_cast<SettingsListView*>(body());
  QWidget* old = content_;
  content_ = new QWidget;
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(group(uiText(this, UiText::Video), builtInVideoExtensions()));
  column->addWidget(group(uiText(this, UiText::Audio), builtInAudioExtensions()));

  QList<QWidget*> customChildren{new SettingsRow(uiText(this, UiText::Custom))};
  if (!custom_.isEmpty()) {
    auto* chips = new QWidget;
    chips->setObjectName(QStringLiteral("scan-ext-custom"));
    auto* flow = new FlowLayout(chips, 8, 8);
    for (const QString& e : custom_) {
      auto* chip = new ExtensionChip(e, true, true, uiText(this, UiText::RemoveExtension).arg(e));
      // Copies e into the lambda, since the loop's reference points into custom_, which
      // removeCustom() changes.
      connect(chip, &QAbstractButton::clicked, this, [this, e] { removeCustom(e); });
      flow->addWidget(chip);
    }
    customChildren << chips;
  }
  auto* inputLine = new QWidget;
  auto* line = new QHBoxLayout(inputLine);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  auto* input = new SettingsTextInput(uiText(this, UiText::ExtensionPlaceholder));
  input->setObjectName(QStringLiteral("scan-ext-input"));
  // Set before textChanged is connected, so restoring the text does not write it back to input_.
  input->setText(input_);
  connect(input, &QLineEdit::textChanged, this, [this](const QString& t) { input_ = t; });
  connect(input, &QLineEdit::returnPressed, this, [this] { add(); });
  line->addWidget(input, 1);
  auto* addButton = new AppButton(uiText(this, UiText::Add), AppButtonVariant::Outline);
  addButton->setObjectName(QStringLiteral("scan-ext-add"));
  addButton->setIcon(AppIcon(kPlusIcon));
  addButton->setButtonHeight(36);
  connect(addButton, &QAbstractButton::clicked, this, [this] { add(); });
  line->addWidget(addButton);
  customChildren << inputLine;
  if (!error_.isEmpty()) {
    auto* error = new AppText(error_, AppTextRole::Small);
    error->setObjectName(QStringLiteral("scan-ext-error"));
    error->setWordWrap(true);
    error->setColorOverride([](const AppTheme& t) { return t.colors.destructive; });
    customChildren << error;
  }
  QString footnote = uiText(this, UiText::ScanFootnote);
  if (selected_.isEmpty()) footnote += QLatin1Char('\n') + uiText(this, UiText::NothingSelected);
  auto* customSection = new SettingsSection({}, customChildren, footnote);
  customSection->setObjectName(QStringLiteral("scan-ext-custom-section"));
  column->addWidget(customSection);

  std::function<void()> onDefaults, onSave;
  // While a save runs both callbacks stay empty, so neither button can start a second save or
  // reset the selection under the first.
  if (!saving_) {
    onDefaults = [this] { restoreDefaults(); };
    onSave = [this] { detach(save(), QStringLiteral("scan extensions")); };
  }
  std::optional<FormStatus> status;
  if (saveFailed_)
    status = FormStatus{FormStatusKind::error, uiText(this, UiText::PreferencesSaveFailed)};
  auto* actions =
      new FormActions({FormAction{uiText(this, UiText::RestoreDefaults), onDefaults,
                                  FormActionKind::secondary, QStringLiteral("scan-ext-defaults")},
                       FormAction{uiText(this, UiText::Save), onSave, FormActionKind::primary,
                                  QStringLiteral("scan-ext-save")}},
                      status);
  column->addWidget(actions);
  list->addChild(content_);
  broadcastTheme(content_);
  // False on the first build, when there is no old content, and while the page is not visible, so
  // opening the page does not pull focus into the input.
  const bool refocus = old && input->isVisible();
  if (old) {
    // rebuild() often runs inside a signal sent by a widget in the old content, such as a clicked
    // chip. Deleting that content directly here would destroy the sender while its signal is still
    // being delivered.
    retireWidget(old);
  }
  if (refocus) input->setFocus();
}

void ScanExtensionsPage::toggle(const QString& extension) {
  // QSet::remove() returns true only if the entry was present, so one call both tests and unticks.
  if (selected_.remove(extension)) {
    selectedOrder_.removeAll(extension);
  } else {
    selected_.insert(extension);
    selectedOrder_ << extension;
  }
  rebuild();
}

void ScanExtensionsPage::setAll(const QStringList& list, bool select) {
  for (const QString& e : list) {
    // Entries already ticked are skipped, which keeps selectedOrder_ free of duplicates when a
    // partly ticked group is completed.
    if (select && !selected_.contains(e)) {
      selected_.insert(e);
      selectedOrder_ << e;
    } else if (!select) {
      selected_.remove(e);
      selectedOrder_.removeAll(e);
    }
  }
  rebuild();
}

// All or nothing: the entries are checked before the first one is stored. "iso a.b" therefore adds
// neither, shows the error and leaves the text in the input for correction.
void ScanExtensionsPage::add() {
  const QStringList parsed = parseScanExtensions(input_);
  if (parsed.isEmpty()) return;
  for (const QString& e : parsed) {
    if (!validExtension().match(e).hasMatch()) {
      error_ = uiText(this, UiText::InvalidExtension);
      rebuild();
      return;
    }
  }
  error_.clear();
  input_.clear();
  for (const QString& e : parsed) {
    // Also covers an entry typed twice: the second one finds the first already in place. A
    // built-in extension is ticked in its group and gets no custom chip.
    if (!selected_.contains(e)) {
      selected_.insert(e);
      selectedOrder_ << e;
    }
    if (!builtIn(e) && !custom_.contains(e)) custom_ << e;
  }
  rebuild();
}

void ScanExtensionsPage::removeCustom(const QString& extension) {
  custom_.removeAll(extension);
  selected_.remove(extension);
  selectedOrder_.removeAll(extension);
  rebuild();
}

// Changes only the page's own state, so the stored list stays as it is until "Save". Custom chips
// are dropped, but text still in the input is kept.
void ScanExtensionsPage::restoreDefaults() {
  selected_.clear();
  selectedOrder_.clear();
  for (const QString& e : defaultScanExtensions()) {
    selected_.insert(e);
    selectedOrder_ << e;
  }
  custom_.clear();
  error_.clear();
  saveFailed_ = false;
  rebuild();
}

QCoro::Task<void> ScanExtensionsPage::save() {
  // The page can be destroyed while the request is awaited. After the co_await, members may be
  // reached only through self, once it has been checked; ok lives in the coroutine frame and does
  // not need the page.
  QPointer<ScanExtensionsPage> self(this);
  if (!sources_) co_return;
  saving_ = true;
  saveFailed_ = false;
  // Shows the actions without callbacks and removes an earlier failure message before the wait
  // begins.
  rebuild();
  QCoro::Task<void> saving = sources_->setScanExtensions(ordered());
  bool ok = true;
  try {
    co_await std::move(saving);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    ok = false;
  }
  if (!self) co_return;
  self->saving_ = false;
  if (ok) {
    // Nothing may touch the page after this signal, because a listener may close it. There is no
    // rebuild here either, so the buttons stay without callbacks on a page that is about to go.
    emit self->saved();
    co_return;
  }
  self->saveFailed_ = true;
  self->rebuild();
}

// --- row ---------------------------------------------------------------------------------------

ScanExtensionsRow::ScanExtensionsRow(SourceManager* sources, QWidget* parent)
    : QWidget(parent), sources_(sources) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  rebuild();
  followLanguage(this, [this] { rebuild(); });
}

QString ScanExtensionsRow::summary() const {
  const QStringList list = sources_ ? sources_->scanExtensions() : defaultScanExtensions();
  // An empty list means that every file is taken, so it is shown as "*" and not as a blank value.
  return list.isEmpty() ? QStringLiteral("*") : list.join(QStringLiteral(", "));
}

void ScanExtensionsRow::rebuild() {
  if (row_) {
    retireWidget(row_);
  }
  auto* value = new ElidedText(summary(), AppTextRole::Muted);
  value->setObjectName(QStringLiteral("scan-extensions-value"));
  value->setWordWrap(false);
  value->setMinimumWidth(40);
  value->setTextFormat(Qt::PlainText);
  // The label is cut to the space available, so the tooltip carries the full list.
  value->setToolTip(summary());
  SettingsRow::Options o;
  o.trailing = value;
  o.chevron = true;
  o.onTap = [this] { edit(); };
  row_ = new SettingsRow(uiText(this, UiText::ScanExtensionsTitle), o, this);
  row_->setObjectName(QStringLiteral("scan-extensions"));
  layout()->addWidget(row_);
  broadcastTheme(row_);
}

void ScanExtensionsRow::edit() {
  AppNavigator* navigator = AppNavigator::of(this);
  if (!navigator) return;
  auto* page = new ScanExtensionsPage(sources_, this);
  // Detached from the row after construction; as a child it would be deleted together with the
  // row.
  page->setParent(nullptr);
  QPointer<ScanExtensionsRow> self(this);
  QPointer<AppNavigator> nav(navigator);
  connect(page, &ScanExtensionsPage::saved, page, [self, nav, page] {
    // Pops only if this page is still on top, since otherwise another page would be closed in its
    // place. The row and the navigator are held weakly because either may be gone by the time the
    // save ends.
    if (nav && nav->top() && nav->top()->page == page) nav->maybePop();
    if (self) self->rebuild();
  });
  navigator->push(page, QStringLiteral("ScanExtensionsPage"));
}

}  // namespace cdl
