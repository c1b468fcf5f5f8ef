/*
 * Draws the collapsible sections of the chat: a header that can be pressed and a body that is
 * built on opening and dropped once closed. Mouse, keyboard and accessibility presses all end in
 * the header's tapped signal, which is connected to toggle. setExpanded picks the target and
 * starts motion_, whose values go through place to set height, opacity and chevron. expanded_ is
 * the target and progress_ the state being drawn, so the two differ while the motion runs. The
 * reasoning block supplies a title, a spinner and a body factory to one such disclosure.
 */
#include "features/assistant/chat/ai_message_views.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFocusEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextDocument>
#include <QVBoxLayout>

#include "features/assistant/chat/ai_tool_labels.h"
#include "features/assistant/chat/ai_view_motion.h"
#include "l10n/ai_chat_view_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_alert.h"
#include "ui/tokens/app_motion.h"
#include "ui/tokens/app_semantic_colors.h"

namespace cdl::assistant {

namespace {

// Milliseconds for one run of the motion, passed through AppMotion::duration, which may return 0.
// A run that starts halfway still gets the full length.
constexpr int kAiDisclosureMs = 220;
// A disclosure header with a body is a button with an expanded state; without one it is a
// plain part of the row.
class AiDisclosureHeaderAccessible : public QAccessibleWidget {
 public:
  explicit AiDisclosureHeaderAccessible(AiDisclosureHeader* header)
      : QAccessibleWidget(header, QAccessible::Button) {}
  AiDisclosureHeader* header() const { return static_cast<AiDisclosureHeader*>(widget()); }
  QAccessible::Role role() const override {
    return header()->tappable() ? QAccessible::Button : QAccessible::Client;
  }
  // The expanded flags follow the target state, not the motion, so a screen reader hears the new
  // state at once while the body is still moving.
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (!header()->tappable()) return s;
    s.expandable = true;
    s.expanded = header()->expanded();
    s.collapsed = !header()->expanded();
    return s;
  }
  QStringList actionNames() const override {
    return header()->tappable() ? QStringList{pressAction()} : QStringList{};
  }
  // Emits the same signal as a click or key press, so assistive tools take the same path through
  // the disclosure.
  void doAction(const QString& name) override {
    if (name == pressAction() && header()->tappable()) Q_EMIT header()->tapped();
  }
};

// Qt offers a factory the class names of an object one by one. Returning null for other names
// leaves those objects to the remaining factories.
QAccessibleInterface* aiDisclosureAccessibility(const QString& key, QObject* object) {
  if (key != QLatin1String("cdl::assistant::AiDisclosureHeader")) return nullptr;
  auto* header = qobject_cast<AiDisclosureHeader*>(object);
  return header ? new AiDisclosureHeaderAccessible(header) : nullptr;
}

// Every header constructor calls this; the static flag lets the first call install the factory for
// the whole process.
void installAiDisclosureAccessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(aiDisclosureAccessibility);
}

// The chevron of a disclosure: half a turn counter-clockwise as the body opens.
class AiDisclosureChevron : public QWidget {
 public:
  explicit AiDisclosureChevron(QWidget* parent) : QWidget(parent) { setFixedSize(16, 16); }
  void setTurn(double turn) {
    turn_ = turn;
    update();
  }
  void setColor(const QColor& color) {
    color_ = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The origin moves to the centre so that the icon turns on the spot. Its 14-point square then
    // leaves one point free on each side of the 16-point widget. A turn of 0.5 rotates by -90
    // degrees, which is counter-clockwise in Qt.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(-180.0 * turn_);
    paintAppIcon(painter, kAiChevronDownIcon, QRectF(-7, -7, 14, 14), color_);
  }

 private:
  double turn_ = 0;
  QColor color_;
};

// A document that never loads a resource: QTextDocument itself reads local files a message
// names, whatever the browser answers.
// The reasoning body: a 2-point rule on its leading side.
class AiReasoningBody : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, 2, height()), AppTheme::of(this).colors.border);
  }
};

}  // namespace

// --- disclosure --------------------------------------------------------------------------------

AiDisclosureHeader::AiDisclosureHeader(QWidget* parent) : QWidget(parent) {
  installAiDisclosureAccessibility();
  setObjectName(QStringLiteral("ai-disclosure-header"));
  setFocusPolicy(Qt::NoFocus);
}

// Cursor and focus policy change along with the flag: a header without a body is skipped by Tab
// and shows the plain arrow.
void AiDisclosureHeader::setTappable(bool tappable) {
  tappable_ = tappable;
  setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setFocusPolicy(tappable ? Qt::StrongFocus : Qt::NoFocus);
}

// Asks the parent instead of keeping a copy, so the state cannot drift. This needs the header to
// stay a direct child of its AiDisclosure; with another parent it reports false.
bool AiDisclosureHeader::expanded() const {
  auto* disclosure = qobject_cast<AiDisclosure*>(parentWidget());
  return disclosure && disclosure->expanded();
}

// The release must fall inside the header, so dragging off it before letting go cancels the press.
void AiDisclosureHeader::mouseReleaseEvent(QMouseEvent* event) {
  if (tappable_ && event->button() == Qt::LeftButton &&
      rect().contains(event->position().toPoint()))
    Q_EMIT tapped();
  QWidget::mouseReleaseEvent(event);
}

void AiDisclosureHeader::keyPressEvent(QKeyEvent* event) {
  if (tappable_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
                    event->key() == Qt::Key_Enter)) {
    Q_EMIT tapped();
    // Returning here keeps the key from the base class, which would ignore the event and let it
    // travel on to the parent widgets.
    return;
  }
  QWidget::keyPressEvent(event);
}

void AiDisclosureHeader::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  Q_EMIT hoverChanged(true);
}

void AiDisclosureHeader::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  Q_EMIT hoverChanged(false);
}

void AiDisclosureHeader::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // The ring is meant for keyboard users: focus gained by a click, or by the plain setFocus call
  // in setExpanded, carries another reason and draws none.
  keyboardFocus_ = event->reason() == Qt::TabFocusReason ||
                   event->reason() == Qt::BacktabFocusReason ||
                   event->reason() == Qt::ShortcutFocusReason;
  update();
}

void AiDisclosureHeader::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  keyboardFocus_ = false;
  update();
}

void AiDisclosureHeader::paintEvent(QPaintEvent*) {
  if (!hasFocus() || !keyboardFocus_ || !tappable_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(AppTheme::of(this).colors.ring, 1));
  // Half a pixel of inset puts the centre of the 1-pixel pen in the middle of the edge pixels, so
  // the line is not cut off at the widget's border.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

AiDisclosure::AiDisclosure(Options options, QWidget* parent)
    : QWidget(parent),
      titleText_(options.title),
      bodyFactory_(std::move(options.body)),
      fillTitle_(options.fillTitle) {
  // The layouts, title, chevron and clip must exist before setLeading, setTrailing and
  // updateChevron run at the end, because those work on them directly. No body is made here; the
  // factory is merely stored.
  setObjectName(QStringLiteral("ai-disclosure"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  header_ = new AiDisclosureHeader(this);
  headerLayout_ = new QHBoxLayout(header_);
  headerLayout_->setContentsMargins(0, 4, 0, 4);
  headerLayout_->setSpacing(8);
  title_ = new AiShimmer(titleText_, options.active, header_);
  title_->setObjectName(QStringLiteral("ai-disclosure-title"));
  // With fillTitle_ the title takes the free width itself. Otherwise it keeps its own width and a
  // stretch takes the rest, so an accessory sits right next to the words. The chevron ends up at
  // the far end both ways.
  headerLayout_->addWidget(title_, fillTitle_ ? 1 : 0);
  if (!fillTitle_) headerLayout_->addStretch(1);
  chevron_ = new AiDisclosureChevron(header_);
  chevron_->setObjectName(QStringLiteral("ai-disclosure-chevron"));
  headerLayout_->addWidget(chevron_);
  column->addWidget(header_);
  clip_ = new QWidget(this);
  clip_->setObjectName(QStringLiteral("ai-disclosure-body"));
  clipLayout_ = new QVBoxLayout(clip_);
  clipLayout_->setContentsMargins(0, 6, 0, 0);
  clipLayout_->setSpacing(0);
  fade_ = new QGraphicsOpacityEffect(clip_);
  // The effect stays off except during the motion, so a resting body paints directly and not
  // through an offscreen picture.
  fade_->setEnabled(false);
  clip_->setGraphicsEffect(fade_);
  clip_->hide();
  column->addWidget(clip_);
  connect(header_, &AiDisclosureHeader::tapped, this, &AiDisclosure::toggle);
  connect(header_, &AiDisclosureHeader::hoverChanged, this, [this](bool hovered) {
    hovered_ = hovered;
    updateChevron();
  });
  connect(&motion_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { place(value.toDouble()); });
  setLeading(options.leading);
  setTrailing(options.trailing);
  updateChevron();
}

void AiDisclosure::setTitle(const QString& title) {
  titleText_ = title;
  title_->setText(title);
  header_->setAccessibleName(title);
}

void AiDisclosure::setActive(bool active) { title_->setActive(active); }

// Passing the current widget changes nothing; without that check it would be retired and then
// shown again. Null just removes the old one. The header becomes the parent of the new widget.
void AiDisclosure::setLeading(QWidget* leading) {
  if (leading_ == leading) return;
  if (leading_) retireWidget(leading_);
  leading_ = leading;
  if (leading_) {
    leading_->setParent(header_);
    headerLayout_->insertWidget(0, leading_, 0, Qt::AlignVCenter);
    leading_->show();
  }
}

// A trailing widget takes the place of the chevron, which updateChevron hides as long as trailing_
// is set.
void AiDisclosure::setTrailing(QWidget* trailing) {
  if (trailing_ == trailing) return;
  if (trailing_) retireWidget(trailing_);
  trailing_ = trailing;
  if (trailing_) {
    trailing_->setParent(header_);
    headerLayout_->addWidget(trailing_, 0, Qt::AlignVCenter);
    trailing_->show();
  }
  updateChevron();
}

void AiDisclosure::setTitleAccessory(QWidget* accessory) {
  if (accessory_ == accessory) return;
  if (accessory_) retireWidget(accessory_);
  accessory_ = accessory;
  if (accessory_) {
    accessory_->setParent(header_);
    // The index is looked up each time because a leading widget, when present, moves the title
    // from place 0 to 1.
    headerLayout_->insertWidget(headerLayout_->indexOf(title_) + 1, accessory_, 0,
                                Qt::AlignVCenter);
    accessory_->show();
  }
}

// An empty factory closes the disclosure at once, without a motion. A new factory replaces a body
// that is already built, leaving progress_ and the height limit as they are. While closed, the
// factory is kept for the next opening.
void AiDisclosure::setBody(BodyFactory body) {
  bodyFactory_ = std::move(body);
  if (!bodyFactory_) {
    expanded_ = false;
    // The motion stops before progress_ is reset, since a further value would reach place and set
    // progress_ again.
    motion_.stop();
    progress_ = 0;
    dropBody();
    clip_->hide();
  } else if (body_) {
    dropBody();
    buildBody();
  }
  updateChevron();
}

// isVisibleTo looks at the chevron's own hidden flag up to this widget, so the answer also holds
// before the window is shown.
QWidget* AiDisclosure::chevron() const { return chevron_->isVisibleTo(this) ? chevron_ : nullptr; }

// Brings everything in the header that depends on the factory, hover, theme or progress up to
// date. It is called after a change to any of these, and also for each step of the motion.
void AiDisclosure::updateChevron() {
  const bool body = bool(bodyFactory_);
  chevron_->setVisible(body && !trailing_);
  header_->setTappable(body);
  header_->setAccessibleName(titleText_);
  const AppTheme& theme = AppTheme::of(this);
  const bool highlighted = body && hovered_;
  title_->setHighlighted(highlighted);
  static_cast<AiDisclosureChevron*>(chevron_)->setColor(highlighted ? theme.colors.foreground
                                                                    : theme.colors.mutedForeground);
  static_cast<AiDisclosureChevron*>(chevron_)->setTurn(progress_);
}

void AiDisclosure::applyTheme(const AppTheme&) {
  // With animations disabled a change of the environment jumps to the end.
  if (AppMotion::animationsDisabled() && motion_.state() == QAbstractAnimation::Running) {
    motion_.stop();
    place(expanded_ ? 1.0 : 0.0);
  }
  updateChevron();
}

// Does nothing without a body factory or when the target is already the one asked for. A call
// during a motion reverses it from where it stands.
void AiDisclosure::setExpanded(bool expanded) {
  if (!bodyFactory_ || expanded == expanded_) return;
  expanded_ = expanded;
  // While the target is collapsed the body takes no input or focus, also while it closes.
  if (!expanded_ && clip_->isAncestorOf(QApplication::focusWidget())) header_->setFocus();
  // Focus has moved to the header by now. Disabling the clip while one of its children held the
  // focus would make Qt pass it on to some other widget.
  clip_->setEnabled(expanded_);
  QAccessibleEvent changed(header_, QAccessible::StateChanged);
  QAccessible::updateAccessibility(&changed);
  motion_.stop();
  const int duration = AppMotion::duration(kAiDisclosureMs);
  const double target = expanded_ ? 1.0 : 0.0;
  // Without a motion place does all the work, building or dropping the body as needed.
  if (duration == 0) {
    place(target);
    return;
  }
  if (expanded_ && !body_) buildBody();
  // Starting at progress_ avoids a jump: closing a body that is 0.4 open runs from 0.4 to 0.
  motion_.setStartValue(progress_);
  motion_.setEndValue(target);
  motion_.setDuration(duration);
  motion_.setEasingCurve(expanded_ ? aiBezier(0.22, 1.0, 0.36, 1.0) : aiBezier(0.4, 0.0, 0.2, 1.0));
  motion_.start();
}

// Harmless to repeat while a body exists, so place can call it at each step. A factory that
// returns null leaves body_ null and is asked again at the next step.
void AiDisclosure::buildBody() {
  if (body_ || !bodyFactory_) return;
  body_ = bodyFactory_();
  if (!body_) return;
  body_->setParent(clip_);
  clipLayout_->addWidget(body_);
  body_->show();
}

void AiDisclosure::dropBody() {
  if (body_) retireWidget(body_);
  body_ = nullptr;
}

// Both tests matter at 0: an opening body also starts there and must stay, while a closing one has
// arrived and is dropped. The next opening calls the factory again, so a factory must be able to
// run many times.
void AiDisclosure::place(double progress) {
  progress_ = std::clamp(progress, 0.0, 1.0);
  if (progress_ <= 0.0 && !expanded_) {
    dropBody();
    clip_->hide();
    fade_->setEnabled(false);
  } else {
    buildBody();
    clip_->show();
    if (progress_ >= 1.0) {
      // Fully open, the height limit is lifted so that text still streaming in can grow the body.
      clip_->setMaximumHeight(QWIDGETSIZE_MAX);
      fade_->setEnabled(false);
    } else {
      const int width = std::max(1, this->width());
      const int full = clipLayout_->hasHeightForWidth() ? clipLayout_->totalHeightForWidth(width)
                                                        : clipLayout_->totalSizeHint().height();
      // The limit is a share of the height the content wants at this width: 200 points at a
      // progress of 0.25 give 50, at an opacity of 0.25.
      clip_->setMaximumHeight(int(std::round(full * progress_)));
      fade_->setEnabled(true);
      fade_->setOpacity(progress_);
    }
  }
  updateChevron();
}

// --- reasoning ---------------------------------------------------------------------------------

AiReasoningBlock::AiReasoningBlock(QString text, bool live,
                                   std::optional<std::chrono::milliseconds> duration,
                                   QWidget* parent)
    : QWidget(parent), text_(std::move(text)), live_(live), duration_(duration) {
  setObjectName(QStringLiteral("ai-reasoning"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  disclosure_ = new AiDisclosure({}, this);
  layout->addWidget(disclosure_);
  refresh(true);
}

void AiReasoningBlock::setReasoning(const QString& text, bool live,
                                    std::optional<std::chrono::milliseconds> duration) {
  // Both comparisons must come before the assignments below. A change of duration alone renews the
  // title and leaves the body as it is.
  const bool textChanged = text != text_;
  const bool liveChanged = live != live_;
  text_ = text;
  live_ = live;
  duration_ = duration;
  refresh(textChanged || liveChanged);
}

void AiReasoningBlock::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A new language changes the title; the reasoning text itself is not translated, so the body
  // stays.
  if (event->type() == QEvent::LanguageChange) refresh(false);
}

// Title and shimmer are set on each call, the spinner is added or removed as live_ changes, and
// the body is touched last. Blank text takes the body away, which makes the header a plain line.
void AiReasoningBlock::refresh(bool textChanged) {
  disclosure_->setTitle(AiToolLabels::reasoning(this, duration_, live_));
  disclosure_->setActive(live_);
  const bool wantsSpinner = live_;
  auto* spinner = qobject_cast<AiSpinner*>(disclosure_->header()->findChild<AiSpinner*>());
  if (wantsSpinner && !spinner) disclosure_->setLeading(new AiSpinner(14));
  if (!wantsSpinner && spinner) disclosure_->setLeading(nullptr);
  const QString trimmed = text_.trimmed();
  if (trimmed.isEmpty()) {
    if (disclosure_->hasBody()) disclosure_->setBody({});
    return;
  }
  // A body that is on display gets the new text in place, so it stays open and is not rebuilt for
  // each streamed piece.
  if (bodyText_ && textChanged) {
    bodyText_->setContent(trimmed);
    return;
  }
  if (disclosure_->hasBody() && !textChanged) return;
  // The disclosure keeps the factory and may call it much later, hence the guarded pointer.
  QPointer<AiReasoningBlock> self(this);
  disclosure_->setBody([self]() -> QWidget* {
    if (!self) return nullptr;
    auto* body = new AiReasoningBody;
    body->setObjectName(QStringLiteral("ai-reasoning-body"));
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(12, 0, 0, 0);
    auto* text = new AiMessageTextView(AiMessageTextView::Mode::plain, 1.5, body);
    text->setObjectName(QStringLiteral("ai-reasoning-text"));
    // The text is read when the body is built, not when the factory is stored, so opening later
    // shows the latest reasoning.
    text->setContent(self->text_.trimmed());
    layout->addWidget(text);
    self->bodyText_ = text;
    return body;
  });
}

}  // namespace cdl::assistant
