/*
 * Turns message text into chat widgets and handles link clicks, copying and failure notices.
 * Markdown is prepared line by line, split into finished chunks and an open one, parsed, and then
 * restyled with the theme's colours before it is shown. A streamed answer passes its whole text
 * each time, and AiMessageTextView works out which part has to be parsed again. Styling sets
 * hasCode_ and hasQuotes_, which painting reads to draw code surfaces and quote rules. A clicked
 * link passes a check and a confirmation before it reaches the launcher.
 */
#include "features/assistant/chat/ai_message_views.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFocusEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFragment>
#include <QTextList>
#include <QTextTable>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/async/detach.h"
#include "features/assistant/chat/ai_tool_labels.h"
#include "l10n/ai_chat_view_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/tokens/app_motion.h"
#include "ui/tokens/app_semantic_colors.h"

namespace cdl::assistant {

namespace {

// Used for the bubble's inner margins and again in fitBubble, which adds it twice to the text
// width; the two must agree or the text wraps too early.
constexpr int kAiBubblePadding = 12;
// The side margin of code text. Half of it is also how far the painted surface reaches above and
// below the code.
constexpr int kAiCodePadding = 10;
// Marks the blocks of a code fence, whose rounded surface the view paints itself.
constexpr int kAiCodeBlockProperty = QTextFormat::UserProperty + 1;
// Marks an image whose alt text is empty, so that the importer keeps it.
constexpr char16_t kAiEmptyAltMark = 0x200B;

QString aiViewText(const QWidget* context, AiChatViewText id) {
  return aiChatViewText(context, id);
}

// Images without alt text ("![](…)") outside code spans get an invisible alt, so the Markdown
// importer keeps them and their placeholder shows.
QString aiMarkEmptyAlt(const QString& line) {
  if (!line.contains(QLatin1String("!["))) return line;
  QString out;
  out.reserve(line.size() + 4);
  const qsizetype size = line.size();
  qsizetype i = 0;
  while (i < size) {
    const QChar c = line[i];
    // An escaped character is copied together with its backslash, so an escaped exclamation mark
    // is not taken for the start of an image.
    if (c == QLatin1Char('\\') && i + 1 < size) {
      out += c;
      out += line[i + 1];
      i += 2;
      continue;
    }
    // A code span is copied whole, from its opening run of backticks to the next run of that
    // length. Without a closing run just the backticks are copied and scanning goes on behind
    // them.
    if (c == QLatin1Char('`')) {
      qsizetype run = 0;
      while (i + run < size && line[i + run] == QLatin1Char('`')) ++run;
      const QString ticks(run, QLatin1Char('`'));
      const qsizetype close = line.indexOf(ticks, i + run);
      const qsizetype end = close < 0 ? i + run : close + run;
      out += line.mid(i, end - i);
      i = end;
      continue;
    }
    // Blanks between the brackets count as empty and are dropped. An image with real alt text
    // fails the test for the closing bracket and is copied as it stands. Scanning resumes at the
    // bracket that opens the target or reference.
    if (c == QLatin1Char('!') && i + 1 < size && line[i + 1] == QLatin1Char('[')) {
      qsizetype j = i + 2;
      while (j < size && line[j].isSpace()) ++j;
      if (j + 1 < size && line[j] == QLatin1Char(']') &&
          (line[j + 1] == QLatin1Char('(') || line[j + 1] == QLatin1Char('['))) {
        out += QStringLiteral("![") + QChar(kAiEmptyAltMark) + QLatin1Char(']');
        i = j + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// The document behind each message view. It answers a resource request with an empty value instead
// of falling back to QTextDocument's own lookup, which can read local files.
class AiChatDocument : public QTextDocument {
 public:
  using QTextDocument::QTextDocument;

 protected:
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

// The trailing bubble of the user's own message.
class AiUserBubble : public QFrame {
 public:
  using QFrame::QFrame;

 protected:
  void paintEvent(QPaintEvent*) override {
    const AppTheme& theme = AppTheme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme.colors.secondary);
    painter.drawRoundedRect(QRectF(rect()), theme.cardRadius, theme.cardRadius);
  }
};

}  // namespace

// --- failure texts -----------------------------------------------------------------------------

QString aiFailureMessage(const QString& code, const QString& localeName) {
  // Built on the first call and shared afterwards. Several codes lead to one text: the two
  // timeouts share theirs, and so do the five limits on requests, tools, tokens, output and
  // context. An unknown code gets the general failure text.
  static const QHash<QString, AiChatViewText> codes = {
      {QStringLiteral("configurationRequired"), AiChatViewText::FailureConfiguration},
      {QStringLiteral("cancelled"), AiChatViewText::FailureCancelled},
      {QStringLiteral("interrupted"), AiChatViewText::FailureInterrupted},
      {QStringLiteral("authenticationFailed"), AiChatViewText::FailureAuthentication},
      {QStringLiteral("rateLimited"), AiChatViewText::FailureRateLimited},
      {QStringLiteral("protocolMismatch"), AiChatViewText::FailureProtocol},
      {QStringLiteral("textToolCall"), AiChatViewText::FailureTextToolCall},
      {QStringLiteral("turnTimeout"), AiChatViewText::FailureTimeout},
      {QStringLiteral("requestTimeout"), AiChatViewText::FailureTimeout},
      {QStringLiteral("requestBudget"), AiChatViewText::FailureBudget},
      {QStringLiteral("toolBudget"), AiChatViewText::FailureBudget},
      {QStringLiteral("tokenBudget"), AiChatViewText::FailureBudget},
      {QStringLiteral("outputLimit"), AiChatViewText::FailureBudget},
      {QStringLiteral("contextBudget"), AiChatViewText::FailureBudget},
  };
  return aiChatViewText(codes.value(code, AiChatViewText::FailureOther), localeName);
}

QString aiFailureMessage(const QWidget* context, const QString& code) {
  return aiFailureMessage(code, aiChatLocaleName(context));
}

AiUrlLauncher aiPlatformUrlLauncher() {
  return [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

// Accepts absolute web addresses with a host and no user information. A relative path, a mailto
// link or a user name in front of the host gives false. The last matters because the confirmation
// shows the host alone.
bool aiLinkMayOpen(const QUrl& url) {
  if (!url.isValid() || url.isRelative()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return false;
  return !url.host().isEmpty() && url.userInfo().isEmpty();
}

// Rewrites the source so that the importer keeps line breaks and images without alt text. Fenced
// code passes unchanged. The number of lines stays the same.
QString aiPreparedMarkdown(const QString& markdown) {
  static const QRegularExpression fence(QStringLiteral("^ {0,3}(`{3,}|~{3,})"));
  const QStringList lines = markdown.split(QLatin1Char('\n'));
  QString out;
  out.reserve(markdown.size() + lines.size() * 2);
  QChar fenceChar;
  // Zero means outside a fence; otherwise it is the length of the run that opened the current one.
  qsizetype fenceLength = 0;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    const QRegularExpressionMatch m = fence.match(line);
    if (fenceLength > 0) {
      // A fence is closed by the same character, in a run at least as long, with nothing but
      // blanks behind it. Inside a fence opened by four backticks, a line of three is therefore
      // still code.
      if (m.hasMatch() && m.captured(1).at(0) == fenceChar && m.capturedLength(1) >= fenceLength &&
          line.mid(m.capturedEnd(1)).trimmed().isEmpty())
        fenceLength = 0;
      out += line;
    } else if (m.hasMatch()) {
      fenceChar = m.captured(1).at(0);
      fenceLength = m.capturedLength(1);
      out += line;
    } else {
      out += aiMarkEmptyAlt(line);
      // A single newline inside a paragraph stays a line break: two trailing blanks make it a
      // hard one (ignored where the block ends anyway).
      if (i + 1 < lines.size() && !line.trimmed().isEmpty() && !lines[i + 1].trimmed().isEmpty())
        out += QStringLiteral("  ");
    }
    if (i + 1 < lines.size()) out += QLatin1Char('\n');
  }
  return out;
}

// Returns the offset at which the last, still changing chunk starts; what lies before it can be
// laid out for good. For "One\n\nTwo\n\nThr" the result is 5, the start of "Two", because "Thr"
// has no line end yet. Once it has one, the result is 10. Text with no such boundary gives 0.
qsizetype aiMarkdownOpenChunk(const QString& markdown) {
  // A link defined further down changes links above it: such a text is one chunk.
  static const QRegularExpression definition(QStringLiteral("(^|\n) {0,3}\\[[^\\]\n]+\\]:"));
  if (markdown.contains(definition)) return 0;
  static const QRegularExpression fence(QStringLiteral("^ {0,3}(`{3,}|~{3,})"));
  static const QRegularExpression listItem(QStringLiteral("^([-*+]|\\d{1,9}[.)])(\\s|$)"));
  // A rule is an empty block that the importer joins with what is around it: no chunk starts at
  // one or right after it.
  static const QRegularExpression rule(QStringLiteral("^ {0,3}([-*_])(?:[ \\t]*\\1){2,}[ \\t]*$"));
  bool afterRule = false;
  qsizetype open = 0;
  QChar fenceChar;
  qsizetype fenceLength = 0;
  bool blankBefore = false;
  qsizetype at = 0;
  while (at < markdown.size()) {
    qsizetype end = markdown.indexOf(QLatin1Char('\n'), at);
    // The last line may still grow: it starts no chunk until its line has ended.
    if (end < 0) break;
    const QStringView line = QStringView(markdown).mid(at, end - at);
    const QRegularExpressionMatch m = fence.match(line);
    const bool blank = line.trimmed().isEmpty();
    if (fenceLength > 0) {
      if (m.hasMatch() && m.captured(1).at(0) == fenceChar && m.capturedLength(1) >= fenceLength &&
          line.mid(m.capturedEnd(1)).trimmed().isEmpty())
        fenceLength = 0;
    } else {
      // A chunk starts on a line at the margin after a blank one, unless a list goes on there.
      const bool isRule = !blank && rule.match(line).hasMatch();
      // An indented line may belong to a list item above, and another list item may continue that
      // list, so neither can start a chunk. A fence line can, since this test runs before the
      // fence is recorded.
      if (blankBefore && !blank && !afterRule && !isRule && !line.front().isSpace() &&
          !listItem.match(line).hasMatch())
        open = at;
      // Blank lines leave the flag alone, so the first text after a rule is held back even with an
      // empty line in between.
      if (!blank) afterRule = isRule;
      if (m.hasMatch()) {
        fenceChar = m.captured(1).at(0);
        fenceLength = m.capturedLength(1);
      }
    }
    // Blank lines inside a fence do not count, otherwise code with a gap in it would be split into
    // two chunks.
    blankBefore = fenceLength == 0 && blank;
    at = end + 1;
  }
  return open;
}

// --- text view ---------------------------------------------------------------------------------

AiMessageTextView::AiMessageTextView(Mode mode, double lineHeight, QWidget* parent)
    : QTextBrowser(parent), mode_(mode), lineHeight_(lineHeight) {
  // The document goes in first because the margin, undo and wrapping settings below are made on
  // document() and would be lost with a later replacement.
  setDocument(new AiChatDocument(this));
  // Nothing here is undone: the stack would keep every streamed frame.
  document()->setUndoRedoEnabled(false);
  setReadOnly(true);
  // A click then just emits anchorClicked, and the owner of the view decides what happens to the
  // link.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  // Text, not a field: the window's field style would add a border and padding.
  setStyleSheet(
      QStringLiteral("QTextBrowser { background: transparent; border: none; padding: 0; }"));
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Plain text can be selected but has no active links; Markdown needs the browser interaction for
  // them.
  setTextInteractionFlags(mode == Mode::markdown
                              ? Qt::TextBrowserInteraction
                              : Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  document()->setDocumentMargin(0);
  // A word or code line wider than the view breaks where it must: the view never scrolls sideways.
  QTextOption option = document()->defaultTextOption();
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  document()->setDefaultTextOption(option);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // With both scroll bars off, text beyond the widget's height could not be reached, so the layout
  // has to ask for the height that fits the width.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  applyTheme(AppTheme::of(this));
}

void AiMessageTextView::setContent(const QString& text) {
  // Repeated calls with the same text cost nothing. To force a new rendering, a caller has to pass
  // some other text in between.
  if (text == content_ && !document()->isEmpty()) return;
  content_ = text;
  render(false);
  // What a screen reader says: the words, not the Markdown marks; the whole text is read through
  // the text interface.
  setAccessibleName(document()->toPlainText().simplified().left(200));
}

void AiMessageTextView::applyTheme(const AppTheme& theme) {
  // Links take the information colour: the primary one is the text's own in the dark theme.
  const QColor link = AppSemanticColors::fromTheme(theme).info;
  // Compares the values that rendering depends on and stops when none has changed, since the rest
  // of this method lays out the whole message again.
  const bool same = font() == theme.p.font() && muted_ == theme.colors.mutedForeground &&
                    mutedSurface_ == theme.colors.muted && link_ == link &&
                    palette().color(QPalette::Text) == theme.colors.foreground;
  if (same) return;
  setFont(theme.p.font());
  cachedWidth_ = -1;
  QPalette palette = this->palette();
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Text, theme.colors.foreground);
  palette.setColor(QPalette::Highlight, theme.colors.selection);
  palette.setColor(QPalette::Link, link);
  setPalette(palette);
  // These colours are set before render because styleDocument writes them into the text formats.
  muted_ = theme.colors.mutedForeground;
  mutedSurface_ = theme.colors.muted;
  link_ = link;
  // The whole text is rendered again: finished chunks carry the old colours in their formats and
  // would otherwise keep them.
  if (!content_.isEmpty()) render(true);
}

bool AiMessageTextView::event(QEvent* event) {
  // Qt polishes a widget before it is first shown, so the theme is read again once the view has
  // its final parents.
  if (event->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QTextBrowser::event(event);
}

QVariant AiMessageTextView::loadResource(int, const QUrl&) {
  // Nothing is fetched: not a remote image, not a local file a message names.
  return {};
}

// Keeps the document as the finished chunks, whose source is finishedSource_, followed by the open
// chunk from position tailFrom_. A value of -1 means that nothing finished stands in front, so the
// document can simply be cleared. When whole is set, nothing is reused.
void AiMessageTextView::render(bool whole) {
  QTextDocument* doc = document();
  if (mode_ == Mode::plain) {
    doc->setPlainText(content_);
    hasQuotes_ = hasCode_ = false;
    styleDocument(doc);
    cachedWidth_ = -1;
    updateGeometry();
    return;
  }
  // A streamed answer only grows: the finished chunks stay as they were laid out and only the
  // open one at the end is parsed again.
  const qsizetype open = aiMarkdownOpenChunk(content_);
  // Reuse is also impossible when the new text does not begin with the finished source, or when
  // the boundary moved back. The latter happens when a link definition arrives and the boundary
  // falls to 0.
  if (whole || !content_.startsWith(finishedSource_) || open < finishedSource_.size()) {
    doc->clear();
    finishedSource_.clear();
    tailFrom_ = -1;
    hasQuotes_ = hasCode_ = false;
  } else if (tailFrom_ < 0) {
    doc->clear();
  } else {
    QTextCursor tail(doc);
    tail.setPosition(tailFrom_);
    // The selection includes the separator that put the open chunk in a block of its own, so no
    // empty block is left behind.
    tail.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    tail.removeSelectedText();
  }
  if (open > finishedSource_.size()) {
    // Only the newly finished piece is parsed: with 5 characters finished and the boundary now at
    // 10, it is the 5 in between.
    appendMarkdown(content_.mid(finishedSource_.size(), open - finishedSource_.size()));
    finishedSource_ = content_.left(open);
  }
  // The character count includes the final block separator, so a document holding "abc" counts 4
  // and ends at position 3. The open chunk is added from there and removed from there next time.
  tailFrom_ = doc->isEmpty() ? -1 : doc->characterCount() - 1;
  if (open < content_.size()) appendMarkdown(content_.mid(open));
  // The cached height belongs to the old content; it must be void before updateGeometry makes the
  // layout ask again.
  cachedWidth_ = -1;
  updateGeometry();
}

// Adds one chunk at the end of the document. Into an empty document it is parsed directly.
// Otherwise it is parsed and styled in a document of its own and then inserted, so the chunks
// already there are not walked or styled again.
void AiMessageTextView::appendMarkdown(const QString& markdown) {
  const auto features = QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                        QTextDocument::MarkdownNoHTML);
  QTextDocument* doc = document();
  if (doc->isEmpty()) {
    doc->setMarkdown(aiPreparedMarkdown(markdown), features);
    styleDocument(doc);
    return;
  }
  // Parsed as the document itself would: the importer's paragraph spacing follows its font.
  QTextDocument part;
  part.setDefaultFont(doc->defaultFont());
  part.setDefaultTextOption(doc->defaultTextOption());
  part.setMarkdown(aiPreparedMarkdown(markdown), features);
  styleDocument(&part);
  // The part starts a block of its own. The fragment's first block either lands in that block and
  // takes its format (set again after), or brings a block of its own (a list, a table, an empty
  // rule), leaving the one made here empty (removed after).
  const int before = doc->blockCount();
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
  // If the new block counts as an item of the list above it, it is taken out, or the chunk would
  // continue that list. The plain format on the next line also clears an indent that may remain.
  if (QTextList* list = cursor.block().textList()) list->remove(cursor.block());
  cursor.setBlockFormat(QTextBlockFormat());
  const int at = cursor.position();
  cursor.insertFragment(QTextDocumentFragment(&part));
  const QTextBlock first = part.begin();
  QTextCursor fix(doc);
  // With 3 blocks before and a part of 2, a first block that merged into the new one gives 5. A
  // total of 6 means that the part brought its own and the new one is empty; deleting the
  // separator in front of it removes it.
  if (doc->blockCount() > before + part.blockCount()) {
    fix.setPosition(at - 1);
    fix.deleteChar();
  } else if (!first.textList()) {
    fix.setPosition(at);
    fix.setBlockFormat(first.blockFormat());
  }
}

// Walks the document once to collect the edits and applies them afterwards, because changing the
// text would upset the iterators. Blocks come first, then characters, and image replacements last,
// as they alone change the length of the text.
void AiMessageTextView::styleDocument(QTextDocument* doc) {
  const AppTheme& theme = AppTheme::of(this);
  struct CharEdit {
    int from, to;
    QTextCharFormat format;
  };
  struct BlockEdit {
    int at;
    QTextBlockFormat format;
  };
  struct ImageEdit {
    int from, to;
    QString alt;
  };
  QList<BlockEdit> blocks;
  QList<CharEdit> chars;
  QList<ImageEdit> images;
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    const QTextBlockFormat format = block.blockFormat();
    // Code is recognised by its fence, its language or unbreakable lines, since a block need not
    // carry all three. The last of these is switched off below, which is why a property of our own
    // marks the block for painting.
    const bool code = format.hasProperty(QTextFormat::BlockCodeFence) ||
                      format.hasProperty(QTextFormat::BlockCodeLanguage) ||
                      format.nonBreakableLines();
    const int heading = format.headingLevel();
    const bool quote = format.intProperty(QTextFormat::BlockQuoteLevel) > 0;
    // Added to, never reset here, because each call may see just one chunk; render clears both
    // flags when it starts over.
    hasQuotes_ = hasQuotes_ || quote;
    QTextBlockFormat change;
    hasCode_ = hasCode_ || code;
    if (code) {
      // The surface is drawn behind the text with rounded corners (see paintEvent); its lines
      // wrap so that every character can be read.
      change.setNonBreakableLines(false);
      change.setLeftMargin(kAiCodePadding);
      change.setRightMargin(kAiCodePadding);
      change.setProperty(kAiCodeBlockProperty, true);
    } else {
      // The factor becomes a percentage: 1.55 gives 155. Code keeps its natural line height.
      change.setLineHeight(lineHeight_ * 100.0, QTextBlockFormat::ProportionalHeight);
    }
    blocks.push_back({block.position(), change});
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      const QTextCharFormat current = fragment.charFormat();
      const int from = fragment.position();
      const int to = from + fragment.length();
      if (current.isImageFormat()) {
        QString alt = current.stringProperty(QTextFormat::ImageAltText);
        alt.remove(QChar(kAiEmptyAltMark));
        images.push_back({from, to, alt.trimmed()});
        // An image is replaced by a text placeholder with its own format, so the character edits
        // below would be wasted on it.
        continue;
      }
      QTextCharFormat edit;
      bool edited = false;
      if (heading > 0) {
        const AppTextStyle& style = heading == 1 ? theme.h3 : heading == 2 ? theme.h4 : theme.p;
        QFont font;
        // Headings of level 3 and deeper use the body style, two pixels larger: a body of 14
        // pixels gives 16.
        font.setPixelSize(heading >= 3 ? style.pixelSize + 2 : style.pixelSize);
        font.setWeight(heading >= 3 ? QFont::DemiBold : style.weight);
        // Just the size and weight set above are applied, so italics or a fixed-width family
        // inside a heading survive.
        edit.setFont(font, QTextCharFormat::FontPropertiesSpecifiedOnly);
        edited = true;
      }
      if (!code && current.fontFixedPitch()) {
        edit.setBackground(mutedSurface_);
        edited = true;
      }
      if (quote) {
        edit.setForeground(muted_);
        edited = true;
      }
      // Comes after the quote colour and overrides it, so a link inside a quote still looks like a
      // link.
      if (current.isAnchor()) {
        edit.setForeground(link_);
        edit.setFontUnderline(true);
        edited = true;
      }
      if (edited) chars.push_back({from, to, edit});
    }
  }
  QTextCursor cursor(doc);
  // Groups the edits, so the document reports its change once at the end and not after each edit.
  cursor.beginEditBlock();
  for (const BlockEdit& edit : blocks) {
    cursor.setPosition(edit.at);
    // Merging keeps what the importer set, such as the quote level and margins that paintEvent
    // relies on.
    cursor.mergeBlockFormat(edit.format);
  }
  for (const CharEdit& edit : chars) {
    cursor.setPosition(edit.from);
    cursor.setPosition(edit.to, QTextCursor::KeepAnchor);
    cursor.mergeCharFormat(edit.format);
  }
  // From the end, so earlier positions stay valid.
  QTextCharFormat placeholder;
  placeholder.setForeground(muted_);
  placeholder.setFontItalic(true);
  const QString label = aiViewText(this, AiChatViewText::RemoteImage);
  for (auto it = images.crbegin(); it != images.crend(); ++it) {
    cursor.setPosition(it->from);
    cursor.setPosition(it->to, QTextCursor::KeepAnchor);
    cursor.insertText(it->alt.isEmpty() ? label : label + QStringLiteral(" \u00B7 ") + it->alt,
                      placeholder);
  }
  cursor.endEditBlock();
}

void AiMessageTextView::paintEvent(QPaintEvent* event) {
  // The surface painter lives inside this block so that it ends before QTextBrowser::paintEvent
  // opens its own; a widget takes one active painter at a time.
  if (hasCode_) {
    // Each run of code lines sits on one rounded surface, drawn before the text over it.
    QPainter surface(viewport());
    surface.setRenderHint(QPainter::Antialiasing);
    surface.setPen(Qt::NoPen);
    surface.setBrush(mutedSurface_);
    const qreal radius = AppTheme::of(this).radius;
    QAbstractTextDocumentLayout* layout = document()->documentLayout();
    // Block rectangles are in document coordinates, so the scroll position is subtracted to reach
    // the viewport.
    const qreal dy = -verticalScrollBar()->value();
    QRectF run;
    // Draws the surface collected so far, extended by 5 points above and below, and starts a new
    // one. With nothing collected it does nothing, so it can be called at each ordinary block.
    const auto flush = [&] {
      if (run.isNull()) return;
      surface.drawRoundedRect(
          run.adjusted(0, -kAiCodePadding / 2.0, 0, kAiCodePadding / 2.0).translated(0, dy), radius,
          radius);
      run = QRectF();
    };
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
      if (!block.blockFormat().boolProperty(kAiCodeBlockProperty)) {
        flush();
        continue;
      }
      QRectF box = layout->blockBoundingRect(block);
      // The box spans the full text width, so the surface shows on both sides of the code, which
      // is set in by its margins.
      box.setLeft(0);
      box.setRight(document()->textWidth() > 0 ? document()->textWidth() : viewport()->width());
      run = run.isNull() ? box : run.united(box);
    }
    // Code at the very end has no ordinary block after it to trigger the drawing.
    flush();
  }
  QTextBrowser::paintEvent(event);
  if (!hasQuotes_) return;
  // Quotes carry a rule on their leading side.
  QPainter painter(viewport());
  const QColor rule = AppTheme::of(this).colors.border;
  QAbstractTextDocumentLayout* layout = document()->documentLayout();
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    const int level = block.blockFormat().intProperty(QTextFormat::BlockQuoteLevel);
    if (level <= 0) continue;
    const QRectF box = layout->blockBoundingRect(block);
    const qreal indent = block.blockFormat().leftMargin();
    // The rule stands 10 points before the text: an indent of 40 puts it at 30. A smaller indent
    // than 10 puts it at the edge.
    painter.fillRect(QRectF(std::max<qreal>(0, indent - 10), box.top(), 2, box.height()), rule);
  }
}

// Width of the longest line in the view's own font, plus 4 points. Larger heading fonts are not
// measured; fitBubble uses this for plain text, where one font applies.
int AiMessageTextView::idealWidth() const {
  const QFontMetrics metrics(font());
  int widest = 0;
  for (const QString& line : document()->toPlainText().split(QLatin1Char('\n')))
    widest = std::max(widest, metrics.horizontalAdvance(line));
  return widest + 4;
}

int AiMessageTextView::heightForWidth(int width) const {
  // Layouts ask for the same width many times. The stored height holds until the content or font
  // changes and sets cachedWidth_ to -1.
  if (width == cachedWidth_) return cachedHeight_;
  QTextDocument* doc = document();
  const int margins = contentsMargins().left() + contentsMargins().right();
  const qreal textWidth = std::max(1, width - margins);
  const qreal previous = doc->textWidth();
  if (!qFuzzyCompare(previous, textWidth)) doc->setTextWidth(textWidth);
  const int height =
      int(std::ceil(doc->size().height())) + contentsMargins().top() + contentsMargins().bottom();
  // The text width is put back because this is just a question; the text on display must stay laid
  // out for its real width.
  if (!qFuzzyCompare(previous, textWidth)) doc->setTextWidth(previous);
  cachedWidth_ = width;
  cachedHeight_ = height;
  return height;
}

QSize AiMessageTextView::sizeHint() const {
  // Before the first layout there is no width to work with, so 320 stands in.
  const int width = this->width() > 0 ? this->width() : 320;
  return {width, heightForWidth(width)};
}

// The minimum height is the full height at the current width, so a tight layout cannot cut off
// lines.
QSize AiMessageTextView::minimumSizeHint() const { return {40, heightForWidth(width())}; }

void AiMessageTextView::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  const int height = int(std::ceil(document()->size().height()));
  // Geometry is updated only on a real change of height. Doing so at each resize could make the
  // layout and this event call each other without end.
  if (height != lastHeight_) {
    lastHeight_ = height;
    updateGeometry();
  }
}

// --- text message ------------------------------------------------------------------------------

AiTextMessage::AiTextMessage(QString text, bool mine, bool live, AiUrlLauncher launcher,
                             QWidget* parent)
    : QWidget(parent),
      text_(std::move(text)),
      mine_(mine),
      live_(live),
      launcher_(launcher ? std::move(launcher) : aiPlatformUrlLauncher()) {
  // The user's own text is shown literally in a bubble at the trailing side. An assistant's text
  // is rendered as Markdown over the full width, with working links and a footer. An empty
  // launcher has already been replaced by the platform's.
  setObjectName(mine_ ? QStringLiteral("ai-user-message") : QStringLiteral("ai-assistant-message"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  view_ = new AiMessageTextView(
      mine_ ? AiMessageTextView::Mode::plain : AiMessageTextView::Mode::markdown, 1.55, this);
  view_->setObjectName(mine_ ? QStringLiteral("ai-user-message-text")
                             : QStringLiteral("ai-assistant-message-text"));
  if (mine_) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    bubble_ = new AiUserBubble(this);
    bubble_->setObjectName(QStringLiteral("ai-user-bubble"));
    auto* inner = new QVBoxLayout(bubble_);
    inner->setContentsMargins(kAiBubblePadding, 8, kAiBubblePadding, 8);
    inner->addWidget(view_);
    row->addWidget(bubble_);
    layout->addLayout(row);
  } else {
    layout->addWidget(view_);
    connect(view_, &QTextBrowser::anchorClicked, this, &AiTextMessage::openLink);
    footer_ = new QWidget(this);
    footer_->setObjectName(QStringLiteral("ai-message-footer"));
    // The same height as the copy button, so the message does not jump when the replying label
    // gives way to it.
    footer_->setMinimumHeight(32);
    auto* row = new QHBoxLayout(footer_);
    row->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(footer_);
  }
  view_->setContent(text_);
  updateFooter();
}

// Takes the full text so far, not an addition. The footer is rebuilt just when live changes, so
// streaming does not replace its widgets again and again.
void AiTextMessage::setMessage(const QString& text, bool live) {
  const bool liveChanged = live != live_;
  text_ = text;
  live_ = live;
  view_->setContent(text_);
  if (liveChanged) updateFooter();
  fitBubble();
}

// Empties the footer and fills it for the current state: a label while the answer is live, the
// copy button after that. A user message has no footer and returns at once.
void AiTextMessage::updateFooter() {
  if (!footer_) return;
  auto* row = static_cast<QHBoxLayout*>(footer_->layout());
  if (replying_) retireWidget(replying_);
  if (copy_) retireWidget(copy_);
  // Cleared so that the next call does not retire the same widget twice.
  replying_ = nullptr;
  copy_ = nullptr;
  while (row->count() > 0) delete row->takeAt(0);
  if (live_) {
    replying_ =
        new AppText(aiViewText(this, AiChatViewText::MessageReplying), AppTextRole::Muted, footer_);
    replying_->setObjectName(QStringLiteral("ai-message-replying"));
    row->addWidget(replying_);
  } else {
    copy_ = new AppButton(kAiCopyIcon, aiViewText(this, AiChatViewText::Copy),
                          AppButtonVariant::Ghost, footer_);
    copy_->setObjectName(QStringLiteral("ai-message-copy"));
    copy_->setButtonHeight(32);
    // Copies text_ as it is at the moment of the click: the Markdown source, not the rendered
    // words.
    connect(copy_, &QAbstractButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(text_); });
    row->addWidget(copy_);
  }
  row->addStretch(1);
}

void AiTextMessage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    updateFooter();
    // The placeholders for images contain translated words. Setting an empty text first gets past
    // the check for equal content in setContent and drops the finished chunks, so all of them are
    // made anew.
    view_->setContent(QString());
    view_->setContent(text_);
  }
}

void AiTextMessage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitBubble();
}

// Makes the bubble as wide as its text, between 48 points and 80 percent of the row. In a row of
// 500, a text of 150 gives 174 with padding, and one of 600 is held at 400 and wraps.
void AiTextMessage::fitBubble() {
  if (!bubble_) return;
  const int available = width();
  // Before the first layout there is nothing to measure against; resizeEvent calls again once
  // there is.
  if (available <= 0) return;
  const int widest = int(available * 0.8);
  const int wanted = view_->idealWidth() + 2 * kAiBubblePadding;
  const int target = std::max(48, std::min(widest, wanted));
  if (bubble_->width() != target) bubble_->setFixedWidth(target);
}

void AiTextMessage::openLink(const QUrl& url) {
  if (!aiLinkMayOpen(url)) {
    showAppToast(this, aiViewText(this, AiChatViewText::LinkCannotOpen), FeedbackKind::Warning);
    return;
  }
  // A signal handler cannot wait for the dialog, so the coroutine is left to run on its own.
  detach(confirmLink(url), QStringLiteral("chat link"));
}

// The address is taken by value: the signal's reference would be gone once the coroutine pauses
// for the dialog.
QCoro::Task<void> AiTextMessage::confirmLink(QUrl url) {
  QPointer<AiTextMessage> self(this);
  auto* body = new AppText(url.host(), AppTextRole::Muted);
  body->setObjectName(QStringLiteral("ai-link-host"));
  body->setWordWrap(true);
  QCoro::Task<int> asking = showSettingsFormDialog(
      this, aiViewText(this, AiChatViewText::OpenLinkTitle), body,
      {SettingsDialogButton{aiViewText(this, AiChatViewText::Cancel), int(AppButtonVariant::Ghost),
                            QStringLiteral("ai-link-cancel")},
       SettingsDialogButton{aiViewText(this, AiChatViewText::OpenLink),
                            int(AppButtonVariant::Primary), QStringLiteral("ai-link-open")}});
  const int chosen = co_await std::move(asking);
  // The message may have been removed while the dialog was open, so self is tested before use. The
  // answer 1 is the open button, second in the list counted from 0; any other answer opens
  // nothing.
  if (!self || chosen != 1) co_return;
  self->launcher_(url);
}

// --- error alert -------------------------------------------------------------------------------

AiErrorAlert::AiErrorAlert(QString code, std::function<void()> onRetry, QWidget* parent)
    : QWidget(parent), code_(std::move(code)), onRetry_(std::move(onRetry)) {
  setObjectName(QStringLiteral("ai-error-alert"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  build();
}

// Builds the alert from scratch, both at the start and after a change of language, since its texts
// are fixed when it is made. Without a retry callback the alert gets no button.
void AiErrorAlert::build() {
  while (layout_->count() > 0) {
    QLayoutItem* item = layout_->takeAt(0);
    // Deleting a layout item does not delete its widget, so the old alert is retired separately;
    // otherwise it would stay visible beneath the new one.
    if (item->widget()) retireWidget(item->widget());
    delete item;
  }
  AppButton* retry = nullptr;
  if (onRetry_) {
    retry = new AppButton(aiViewText(this, AiChatViewText::Retry), AppButtonVariant::Outline);
    retry->setObjectName(QStringLiteral("ai-error-retry"));
    retry->setButtonHeight(32);
    connect(retry, &QAbstractButton::clicked, this, [this] {
      if (onRetry_) onRetry_();
    });
  }
  auto* alert = new AppAlert(aiFailureMessage(this, code_), {}, retry, FeedbackKind::Error, this);
  alert->setObjectName(QStringLiteral("ai-error-message"));
  layout_->addWidget(alert);
}

void AiErrorAlert::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) build();
}

}  // namespace cdl::assistant
