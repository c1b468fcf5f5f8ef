#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QFrame>
#include <QPointer>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <QVariantAnimation>
#include <chrono>
#include <functional>
#include <optional>

#include "core/assistant/conversation_types.h"
#include "ui/components/app_icons.h"
#include "ui/theme/app_theme.h"

class QHBoxLayout;
class QVBoxLayout;
class QGraphicsOpacityEffect;

namespace cdl {
class AppButton;
class AppText;
}  // namespace cdl

namespace cdl::assistant {

// Lucide glyphs the chat views draw beyond the kit's own.
inline constexpr AppIcon kAiChevronDownIcon = AppIcon(0xE06D);
inline constexpr AppIcon kAiCopyIcon = AppIcon(0xE09E);
inline constexpr AppIcon kAiPlayIcon = AppIcon(0xE13C);
inline constexpr AppIcon kAiClockIcon = AppIcon(0xE087);

// The text the user reads for an assistant failure code; codes the table does not name get the
// generic one.
QString aiFailureMessage(const QString& code, const QString& localeName);
QString aiFailureMessage(const QWidget* context, const QString& code);

// Hands an address to the platform; tests record instead.
using AiUrlLauncher = std::function<void(const QUrl&)>;
// The platform's URL launcher in its default mode.
AiUrlLauncher aiPlatformUrlLauncher();

// Whether a tapped link may be offered for opening: an http(s) address with a host and without
// user information.
bool aiLinkMayOpen(const QUrl& url);

// The Markdown an assistant message is rendered from: single newlines inside paragraphs kept as
// line breaks, and images without alt text still marked so that their placeholder shows.
QString aiPreparedMarkdown(const QString& markdown);

// Where the last chunk of a Markdown text starts: every chunk before it is finished (later text
// cannot change how it reads), so a growing answer parses only from there. 0: one chunk.
qsizetype aiMarkdownOpenChunk(const QString& markdown);

// The projection's activity pulse: a counter that rises whenever the parts are revised or more
// streamed text is revealed.
class AiActivityPulse : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  int value() const { return value_; }
  void raise() {
    ++value_;
    Q_EMIT changed();
  }

 Q_SIGNALS:
  void changed();

 private:
  int value_ = 0;
};

// Read-only text that is as tall as its content for the width it gets: the message bubbles, the
// assistant's Markdown and the reasoning body. Never fetches a resource.
class AiMessageTextView : public QTextBrowser, public ThemeAware {
  Q_OBJECT
 public:
  enum class Mode { plain, markdown };
  explicit AiMessageTextView(Mode mode, double lineHeight, QWidget* parent = nullptr);
  void setContent(const QString& text);
  QString content() const { return content_; }
  // The width the text would take unwrapped.
  int idealWidth() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  QVariant loadResource(int type, const QUrl& name) override;
  void applyTheme(const AppTheme& theme) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // Whole: parse everything again (a new theme); otherwise only what changed at the end.
  void render(bool whole);
  void appendMarkdown(const QString& markdown);
  void styleDocument(QTextDocument* doc);

  Mode mode_;
  double lineHeight_;
  QString content_;
  QColor muted_, mutedSurface_, link_;
  int lastHeight_ = -1;
  bool hasQuotes_ = false;
  bool hasCode_ = false;
  // The Markdown of the chunks laid out for good, and where the open chunk after them starts in
  // the document (-1: at its start).
  QString finishedSource_;
  int tailFrom_ = -1;
  // Layouts ask often; a relayout of a long answer per question would cost.
  mutable int cachedWidth_ = -1;
  mutable int cachedHeight_ = 0;
};

// One message of the chat: the user's own as a plain bubble at the trailing edge, the
// assistant's as Markdown with "Replying…" while it streams and a copy button after.
class AiTextMessage : public QWidget {
  Q_OBJECT
 public:
  AiTextMessage(QString text, bool mine, bool live, AiUrlLauncher launcher = {},
                QWidget* parent = nullptr);
  void setMessage(const QString& text, bool live);
  QString text() const { return text_; }
  bool mine() const { return mine_; }
  bool live() const { return live_; }
  AiMessageTextView* textView() const { return view_; }
  // The copy button, or null while the message streams or for the user's own message.
  AppButton* copyButton() const { return copy_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void openLink(const QUrl& url);
  QCoro::Task<void> confirmLink(QUrl url);
  void updateFooter();
  void fitBubble();

  QString text_;
  bool mine_;
  bool live_;
  AiUrlLauncher launcher_;
  AiMessageTextView* view_ = nullptr;
  QFrame* bubble_ = nullptr;
  QWidget* footer_ = nullptr;
  AppText* replying_ = nullptr;
  AppButton* copy_ = nullptr;
};

// A small indeterminate busy mark; a static loader glyph when animations are disabled.
class AiSpinner : public QWidget, public ThemeAware {
  Q_OBJECT
 public:
  explicit AiSpinner(int size = 14, QWidget* parent = nullptr);
  // True while it shows the static glyph instead of turning.
  bool isStatic() const { return static_; }
  void applyTheme(const AppTheme& theme) override;
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void restart();

  int size_;
  bool static_ = false;
  QColor color_;
  QVariantAnimation turn_;
};

// One line of text, elided, painted through a sweeping highlight while active and animations
// are allowed.
class AiShimmer : public QWidget, public ThemeAware {
  Q_OBJECT
 public:
  explicit AiShimmer(QString text, bool active, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  void setActive(bool active);
  bool active() const { return active_; }
  // True while the highlight moves.
  bool shimmering() const { return sweep_.state() == QAbstractAnimation::Running; }
  void setHighlighted(bool highlighted);
  void applyTheme(const AppTheme& theme) override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void restart();

  QString text_;
  bool active_;
  bool highlighted_ = false;
  QColor muted_, normal_;
  QVariantAnimation sweep_;
};

// The header of a disclosure with a body: a button with an expanded state.
class AiDisclosureHeader : public QWidget {
  Q_OBJECT
 public:
  explicit AiDisclosureHeader(QWidget* parent = nullptr);
  bool tappable() const { return tappable_; }
  void setTappable(bool tappable);
  bool expanded() const;

 Q_SIGNALS:
  void tapped();
  void hoverChanged(bool hovered);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool tappable_ = false;
  bool keyboardFocus_ = false;  // the ring shows for keyboard focus only
};

// A collapsible frame: a one-line header (leading mark, shimmering title, trailing controls or a
// chevron) over a body that is built only while not fully collapsed.
class AiDisclosure : public QWidget, public ThemeAware {
  Q_OBJECT
 public:
  using BodyFactory = std::function<QWidget*()>;
  struct Options {
    QString title;
    QWidget* leading = nullptr;   // owned
    QWidget* trailing = nullptr;  // owned
    BodyFactory body;             // none: no body
    bool active = false;
    bool fillTitle = false;
  };
  explicit AiDisclosure(Options options, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  void setActive(bool active);
  // Replaces the leading mark or the trailing controls (null: none); the old ones are deleted.
  void setLeading(QWidget* leading);
  void setTrailing(QWidget* trailing);
  // A widget right after the title (the elapsed time of a running call); null: none.
  void setTitleAccessory(QWidget* accessory);
  // A new body (none: no body); an open body is rebuilt at once.
  void setBody(BodyFactory body);
  bool hasBody() const { return bool(bodyFactory_); }
  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);
  void toggle() { setExpanded(!expanded_); }
  // 0 collapsed, 1 expanded, between while it animates.
  double progress() const { return progress_; }
  QWidget* body() const { return body_; }
  AiDisclosureHeader* header() const { return header_; }
  AiShimmer* titleView() const { return title_; }
  // The chevron, or null when the header shows trailing controls or there is no body.
  QWidget* chevron() const;
  void applyTheme(const AppTheme& theme) override;

 private:
  void place(double progress);
  void buildBody();
  void dropBody();
  void updateChevron();

  QString titleText_;
  BodyFactory bodyFactory_;
  bool fillTitle_;
  bool expanded_ = false;
  bool hovered_ = false;
  double progress_ = 0;
  AiDisclosureHeader* header_;
  QHBoxLayout* headerLayout_;
  QWidget* leading_ = nullptr;
  QWidget* trailing_ = nullptr;
  QWidget* accessory_ = nullptr;
  AiShimmer* title_;
  QWidget* chevron_;
  QWidget* clip_;
  QVBoxLayout* clipLayout_;
  QPointer<QWidget> body_;
  QGraphicsOpacityEffect* fade_ = nullptr;
  QVariantAnimation motion_;
};

// A reasoning block: "Thinking..." with a spinner while it streams, then how long it took; the
// trimmed reasoning as its body.
class AiReasoningBlock : public QWidget {
  Q_OBJECT
 public:
  AiReasoningBlock(QString text, bool live, std::optional<std::chrono::milliseconds> duration,
                   QWidget* parent = nullptr);
  void setReasoning(const QString& text, bool live,
                    std::optional<std::chrono::milliseconds> duration);
  AiDisclosure* disclosure() const { return disclosure_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh(bool textChanged);

  QString text_;
  bool live_;
  std::optional<std::chrono::milliseconds> duration_;
  AiDisclosure* disclosure_;
  QPointer<AiMessageTextView> bodyText_;
};

// Three dots whose highlight moves every 550 ms; still when animations are disabled.
class AiTypingDots : public QWidget, public ThemeAware {
  Q_OBJECT
 public:
  explicit AiTypingDots(QWidget* parent = nullptr);
  int highlighted() const { return highlighted_; }
  bool ticking() const { return timer_.isActive(); }
  void applyTheme(const AppTheme& theme) override;
  QSize sizeHint() const override { return {22, 14}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void restart();

  int highlighted_ = 0;
  QColor color_;
  QTimer timer_;
};

// The time since a start, redrawn every second while shown; nothing without a start.
class AiElapsed : public QWidget, public ThemeAware {
  Q_OBJECT
 public:
  explicit AiElapsed(std::optional<QDateTime> start, QWidget* parent = nullptr);
  void setStart(std::optional<QDateTime> start);
  QString text() const;
  void applyTheme(const AppTheme& theme) override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  std::optional<QDateTime> start_;
  QColor color_;
  QFont font_;
  QTimer timer_;
};

// The live line of a running turn: typing dots once a second passes without a pulse (never while
// the turn waits for the user), the activity text, the step and the elapsed time.
class AiActivityRow : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    QString turnId;
    std::optional<QDateTime> activitySince;
    QString activity;
    std::optional<QString> toolName;
    int step = 0;
    AiActivityPulse* pulse = nullptr;
  };
  explicit AiActivityRow(Inputs inputs, QWidget* parent = nullptr);
  // The row of a turn's live activity.
  static Inputs inputsOf(const ConversationTurn& turn, AiActivityPulse* pulse);
  void setInputs(Inputs inputs);
  bool dotsShown() const { return dotsShown_; }
  QString activityText() const;
  QString stepText() const;
  AiTypingDots* dots() const { return dots_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void listen();
  void onPulse();
  void refreshTexts();

  Inputs inputs_;
  bool dotsShown_ = false;
  QTimer dotsTimer_;
  QMetaObject::Connection pulseConnection_;
  QWidget* slot_;
  AiTypingDots* dots_;
  AppText* activity_;
  AppText* step_;
  AiElapsed* elapsed_;
};

// The inline alert of an error part: its failure text and, when the turn can be retried, a
// "Retry" button.
class AiErrorAlert : public QWidget {
  Q_OBJECT
 public:
  AiErrorAlert(QString code, std::function<void()> onRetry = {}, QWidget* parent = nullptr);
  QString code() const { return code_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void build();

  QString code_;
  std::function<void()> onRetry_;
  QVBoxLayout* layout_;
};

}  // namespace cdl::assistant
