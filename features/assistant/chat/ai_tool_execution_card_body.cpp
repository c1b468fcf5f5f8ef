/*
 * Builds what the card shows when opened: a summary of the result, then the raw name, input and
 * output of the call. buildBody() joins the two and returns null when neither has content;
 * hasSummary() and hasDetails() answer the same question beforehand without making widgets, so
 * their conditions must change together with the builders. Input and output are decoded and then
 * redacted before they reach a label. A result that names a task gets a section which subscribes
 * to the transfers while shown and tells the card when the status changes, so that the header's
 * mark follows.
 */
#include "features/assistant/chat/ai_tool_execution_card.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "capabilities/assistant/tools/assistant_module.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/assistant/chat/ai_message_views.h"
#include "features/assistant/chat/ai_tool_execution_card_parts.h"
#include "features/assistant/chat/ai_tool_labels.h"
#include "ui/components/app_button.h"

namespace cdl::assistant {

namespace {

// The families cover different platforms and are tried in order; the style hint steers the
// fallback to a fixed-width font if none is installed.
QFont cardMonospace(const AppTheme& theme) {
  QFont font;
  font.setFamilies({QStringLiteral("Menlo"), QStringLiteral("SF Mono"), QStringLiteral("Consolas"),
                    QStringLiteral("Roboto Mono"), QStringLiteral("monospace")});
  font.setStyleHint(QFont::Monospace);
  font.setPixelSize(theme.small.pixelSize);
  return font;
}

// A selectable text of the card, in the theme's text colour: under the window's style sheet a
// bare label takes the application's dark ink, not the window's palette.
QLabel* cardSelectable(const QString& text, const QString& name, const QFont& font, bool wrap,
                       const AppTheme& theme) {
  auto* label = new QLabel(text);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, theme.colors.foreground);
  palette.setColor(QPalette::Text, theme.colors.foreground);
  label->setPalette(palette);
  label->setObjectName(name);
  // Tool names, arguments and output are data: with automatic format detection, markup in them
  // would be rendered instead of shown as written.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setWordWrap(wrap);
  label->setFont(font);
  // Cut at 200 characters so that assistive tools are not handed a whole output as a name.
  label->setAccessibleName(text.left(200));
  return label;
}

// Monospace text that scrolls sideways instead of wrapping.
QWidget* cardCodeBox(const QString& text, const QString& name, const AppTheme& theme) {
  auto* area = new QScrollArea;
  area->setObjectName(name);
  area->setFrameShape(QFrame::NoFrame);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The label keeps its own width, so long lines run past the viewport and can be scrolled. The
  // area therefore never sizes it, which is why adjustSize() is called below, after the margins
  // that count towards that size.
  area->setWidgetResizable(false);
  QLabel* label =
      cardSelectable(text, name + QStringLiteral("-text"), cardMonospace(theme), false, theme);
  label->setContentsMargins(8, 6, 8, 6);
  label->adjustSize();
  area->setWidget(label);
  // Its own rule: the window's style sheet clears every scroll area's background.
  area->setStyleSheet(
      QStringLiteral("QScrollArea { background: %1; border: none; border-radius: %2px; }")
          .arg(theme.colors.muted.name())
          .arg(theme.radius));
  area->viewport()->setAutoFillBackground(false);
  label->setAutoFillBackground(false);
  // Tall enough for all lines plus the scroll bar, as vertical scrolling is off and a lower box
  // would hide the last lines out of reach.
  area->setFixedHeight(label->sizeHint().height() +
                       area->horizontalScrollBar()->sizeHint().height());
  return area;
}

// The live transfer task of a result: rebuilt on every change the transfers announce.
class AiToolTransferSection : public QWidget {
 public:
  AiToolTransferSection(QString taskId, OrderedJson stored, ExternalFileTransferPort* transfers,
                        std::function<void()> onStatus)
      : taskId_(std::move(taskId)),
        stored_(std::move(stored)),
        transfers_(transfers),
        onStatus_(std::move(onStatus)) {
    setObjectName(QStringLiteral("ai-tool-task"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(4);
    // The first build happens here, before any subscription, so onStatus_ may already be called
    // during construction when the record has a status.
    rebuild();
  }
  // A section can be destroyed without a hide event, so the subscription is ended here as well.
  ~AiToolTransferSection() override { leave(); }

 protected:
  // Follows the service only while shown: a hidden or retired section holds no subscription.
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    // A second show without a hide between must not subscribe again: the first unsubscribe
    // function would be overwritten and that subscription never ended.
    if (!transfers_ || unsubscribe_) return;
    QPointer<AiToolTransferSection> self(this);
    unsubscribe_ = transfers_->subscribe([self](const QString&) {
      if (self) self->rebuild();
    });
    // Picks up changes that came between construction, or the last hide, and this subscription.
    rebuild();
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    leave();
  }

 private:
  // May be called repeatedly: clearing the function makes later calls do nothing and lets the next
  // showEvent() subscribe again.
  void leave() {
    if (unsubscribe_) unsubscribe_();
    unsubscribe_ = nullptr;
  }
  void rebuild() {
    while (layout_->count() > 0) {
      // takeAt() hands over the layout item but not its widget, so the item is deleted here and
      // the widget is retired on its own.
      QLayoutItem* item = layout_->takeAt(0);
      if (item->widget()) retireWidget(item->widget());
      delete item;
    }
    std::optional<OrderedJson> live = transfers_ ? transfers_->task(taskId_) : std::nullopt;
    // The reference points into live or stored_, both of which last until the end of this method.
    // The stored record serves when there is no transfer service or it no longer knows the task.
    const OrderedJson& record = live ? *live : stored_;
    const std::optional<QString> status = cardString(record, "status");
    // Reported only when the status differs from the last one, so progress updates within the same
    // status do not reach the card. The new value is stored before the call.
    if (status != shownStatus_) {
      shownStatus_ = status;
      if (onStatus_) onStatus_();
    }
    layout_->addWidget(cardLine(status ? AiToolLabels::progress(this, record)
                                       : cardText(this, AiChatViewText::TaskSubmitted),
                                QStringLiteral("ai-tool-task-status")));
    if (cardString(record, "reason") ==
        QStringLiteral("dv_enhancement_layer_discarded_hdr10_output"))
      layout_->addWidget(cardLine(cardText(this, AiChatViewText::HdrNotice),
                                  QStringLiteral("ai-tool-task-reason"), AppTextRole::Muted));
    // Why it failed, from the service or from what the result stored.
    if (status == QStringLiteral("failed") && cardHas(record, "error"))
      layout_->addWidget(cardLine(AiToolExecutionCard::safe(record.at("error")),
                                  QStringLiteral("ai-tool-task-error"), AppTextRole::Muted));
    // Stored data is a snapshot: its byte counts may be outdated and there is no known running
    // task to cancel, so both are left to live records.
    if (!live) return;
    if (record.contains("total_bytes") && record.at("total_bytes").is_number()) {
      // A missing or non-numeric count is shown as 0, so a total of 2048 alone reads "0 / 2048"
      // before the unit.
      const OrderedJson transferred = record.value("transferred_bytes", OrderedJson(0));
      layout_->addWidget(
          cardLine(cardJsonText(transferred.is_number() ? transferred : OrderedJson(0), false) +
                       QStringLiteral(" / ") + cardJsonText(record.at("total_bytes"), false) +
                       cardText(this, AiChatViewText::Bytes),
                   QStringLiteral("ai-tool-task-bytes"), AppTextRole::Muted));
    }
    // A live task without a status counts as still running and keeps its Cancel button, as does
    // one with a status finalStatus() does not list.
    const bool ended = status && finalStatus(*status);
    if (ended) return;
    auto* cancel = new AppButton(cardText(this, AiChatViewText::Cancel), AppButtonVariant::Outline);
    cancel->setObjectName(QStringLiteral("ai-tool-task-cancel"));
    cancel->setButtonHeight(32);
    // Already being cancelled: the button stays, without action.
    cancel->setEnabled(status != QStringLiteral("cancelling"));
    QPointer<AiToolTransferSection> self(this);
    connect(cancel, &QAbstractButton::clicked, this, [self] {
      if (self)
        detach(cancelTask(self->transfers_, self->taskId_), QStringLiteral("transfer cancel"));
    });
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->addWidget(cancel);
    rowLayout->addStretch(1);
    layout_->addWidget(row);
  }

  static bool finalStatus(const QString& status) {
    return status == QLatin1String("succeeded") || status == QLatin1String("failed") ||
           status == QLatin1String("cancelled") || status == QLatin1String("interrupted");
  }

  // Static, with its own copy of the id: the section may be hidden, rebuilt or destroyed while the
  // cancel is pending, and nothing here refers back to it. The outcome shows through the
  // subscription instead.
  static QCoro::Task<void> cancelTask(ExternalFileTransferPort* transfers, QString taskId) {
    if (!transfers) co_return;
    QCoro::Task<OrderedJson> cancelling = transfers->cancel(taskId);
    try {
      co_await std::move(cancelling);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception& e) {
      // The card shows the task as the service tells it; a refused cancel changes nothing.
      CDL_DEBUG("assistant") << "The transfer was not cancelled:" << e.what();
    }
  }

  QString taskId_;
  OrderedJson stored_;
  // Not owned and may be null, in which case the section shows stored_ and never subscribes.
  ExternalFileTransferPort* transfers_;
  // Doubles as the mark of being subscribed; empty means showEvent() may subscribe.
  std::function<void()> unsubscribe_;
  std::function<void()> onStatus_;
  // The status last reported through onStatus_. It starts empty, so the first record with a status
  // is reported too.
  std::optional<QString> shownStatus_;
  QVBoxLayout* layout_;
};

}  // namespace

// Called by the disclosure through the callback set in rebuild(). The parts are made without a
// parent and belong to the body once added to its layout.
QWidget* AiToolExecutionCard::buildBody() {
  QWidget* summary = buildSummary();
  QWidget* details = buildDetails();
  if (!summary && !details) return nullptr;
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("ai-tool-body"));
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(22, 0, 0, 4);
  layout->setSpacing(8);
  if (summary) layout->addWidget(summary);
  if (details) layout->addWidget(details);
  return body;
}

// Must list the same cases as buildSummary(). A case missing here could keep the body from being
// offered, and one missing there would open it without a summary.
bool AiToolExecutionCard::hasSummary() const {
  const OrderedJson& data = part_.data;
  if (part_.phase == AiToolPhase::failed || !rows(data).isEmpty() || cardString(data, "task_id") ||
      cardHas(data, "next_offset") || cardHas(data, "library_next_offset"))
    return true;
  if (part_.toolName == QStringLiteral("media_save_to_source") && cardString(data, "name"))
    return true;
  // The iterator is only usable for an object, so that test is repeated before it is compared. One
  // source with an error code is enough.
  const auto sources = data.is_object() ? data.find("sources") : data.end();
  if (data.is_object() && sources != data.end() && sources->is_array())
    for (const OrderedJson& source : *sources)
      if (source.is_object() && cardHas(source, "error_code")) return true;
  return false;
}

OrderedJson AiToolExecutionCard::input() const {
  // Decoding comes first: arguments arrive as text, and keys inside JSON text are visible to
  // redact() only once the text has been parsed.
  return redact(decode(OrderedJson(part_.arguments.toStdString())));
}

// An empty object, blank text and null count as no input. Other values do count, so false, 0 and
// an empty array are shown.
bool AiToolExecutionCard::inputPresent(const OrderedJson& input) {
  if (input.is_object()) return !input.empty();
  if (input.is_string())
    return !QString::fromStdString(input.get<std::string>()).trimmed().isEmpty();
  return !input.is_null();
}

bool AiToolExecutionCard::hasDetails() const {
  // The tests run from cheap to costly: the input is decoded and redacted only when there is
  // neither a name nor an output.
  return part_.toolName || !part_.output.isEmpty() || inputPresent(input());
}

// Adds the lines that apply, in a fixed order: media rows, unavailable sources, the task, the
// saved file, the hint at more results, and the failure. The widget is made first and thrown away
// if no line was added.
QWidget* AiToolExecutionCard::buildSummary() {
  const OrderedJson& data = part_.data;
  auto* summary = new QWidget;
  summary->setObjectName(QStringLiteral("ai-tool-summary"));
  auto* layout = new QVBoxLayout(summary);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  // The list must hold only this body's buttons, which refreshPlayButtons() switches together.
  playButtons_.clear();

  const QList<OrderedJson> mediaRows = rows(data);
  for (int i = 0; i < mediaRows.size(); ++i) {
    const OrderedJson& media = mediaRows[i];
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("ai-tool-row-%1").arg(i));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    // The title goes before the name, and a null counts as missing. With neither, the row gets the
    // general word for media, so it never stands without a label.
    OrderedJson name = media.contains("title") && !media.at("title").is_null() ? media.at("title")
                       : media.contains("name") && !media.at("name").is_null()
                           ? media.at("name")
                           : OrderedJson(cardText(this, AiChatViewText::Media).toStdString());
    texts->addWidget(cardLine(safe(name), QStringLiteral("ai-tool-row-title-%1").arg(i)));
    if (cardHas(media, "source_id"))
      texts->addWidget(cardLine(safe(media.at("source_id")),
                                QStringLiteral("ai-tool-row-source-%1").arg(i),
                                AppTextRole::Muted));
    rowLayout->addLayout(texts, 1);
    // Compared with a JSON true, so a text "true" or a number 1 does not make the row a folder.
    const bool folder = media.contains("is_folder") && media.at("is_folder") == true;
    // One of the three identifiers is enough; a row with none has nothing to open and gets no
    // button.
    const bool playable = cardString(media, "media_id") || cardString(media, "resource_id") ||
                          cardString(media, "ref");
    if (!folder && playable) {
      auto* play = new AppButton(cardText(this, AiChatViewText::Play), AppButtonVariant::Outline);
      play->setIcon(kAiPlayIcon);
      play->setObjectName(QStringLiteral("ai-tool-play-%1").arg(i));
      play->setButtonHeight(32);
      // The body can be built while a row is being opened, so new buttons start in the present
      // busy state.
      play->setEnabled(!busy_);
      QPointer<AiToolExecutionCard> self(this);
      // The row is captured as a copy, because mediaRows ends with this method while the click
      // comes later.
      connect(play, &QAbstractButton::clicked, this, [self, media] {
        if (self && !self->busy_) detach(self->runAction(media), QStringLiteral("chat media"));
      });
      playButtons_ << play;
      rowLayout->addWidget(play, 0, Qt::AlignVCenter);
    }
    layout->addWidget(row);
  }

  const auto sources = data.is_object() ? data.find("sources") : data.end();
  if (data.is_object() && sources != data.end() && sources->is_array()) {
    QStringList ids;
    // Only the failing sources are named; the rest of the result is shown as usual.
    for (const OrderedJson& source : *sources)
      if (source.is_object() && cardHas(source, "error_code"))
        ids << safe(source.value("source_id", OrderedJson("")));
    if (!ids.isEmpty())
      layout->addWidget(cardLine(cardText(this, AiChatViewText::SourcesUnavailable) +
                                     QStringLiteral(" \u00B7 ") + ids.join(QStringLiteral(", ")),
                                 QStringLiteral("ai-tool-sources-unavailable"),
                                 AppTextRole::Muted));
  }

  if (const std::optional<QString> taskId = cardString(data, "task_id"))
    layout->addWidget(new AiToolTransferSection(*taskId, data, inputs_.transfers,
                                                [self = QPointer<AiToolExecutionCard>(this)] {
                                                  // Refreshes the mark alone. A full rebuild() would
                                                  // set a new body while the section that is calling
                                                  // is still at work inside the present one.
                                                  if (self) self->updateMark();
                                                }));

  if (part_.toolName == QStringLiteral("media_save_to_source")) {
    if (const std::optional<QString> saved = cardString(data, "name")) {
      // Without a stored folder a fixed name stands in front. A folder "Movies" and a name "a.mkv"
      // read "Movies/a.mkv".
      const QString folder = cardHas(data, "folder") ? cardJsonText(data.at("folder"), false)
                                                     : QStringLiteral("Cinderlux");
      layout->addWidget(
          cardLine(folder + QLatin1Char('/') + safe(OrderedJson(saved->toStdString())),
                   QStringLiteral("ai-tool-saved")));
    }
  }

  if (cardHas(data, "next_offset") || cardHas(data, "library_next_offset"))
    layout->addWidget(cardLine(cardText(this, AiChatViewText::MoreResults),
                               QStringLiteral("ai-tool-more"), AppTextRole::Muted));

  if (part_.phase == AiToolPhase::failed) {
    QString line = cardText(this, AiChatViewText::ToolNotComplete);
    // One known reason code gets a translated text; another non-empty reason is appended after
    // being shortened by safe(), and an empty one leaves the general sentence alone.
    if (part_.text == QLatin1String("upload_not_authorized"))
      line += QStringLiteral(" \u00B7 ") + cardText(this, AiChatViewText::UploadNotAuthorized);
    else if (!part_.text.isEmpty())
      line += QStringLiteral(" \u00B7 ") + safe(OrderedJson(part_.text.toStdString()));
    layout->addWidget(cardLine(line, QStringLiteral("ai-tool-failure")));
  }

  // Null rather than an empty widget, so buildBody() adds no gap for it. The widget has no parent
  // yet and would leak if it were not deleted here.
  if (layout->count() == 0) {
    delete summary;
    return nullptr;
  }
  return summary;
}

QWidget* AiToolExecutionCard::buildDetails() {
  const OrderedJson input = this->input();
  const bool hasInput = inputPresent(input);
  const bool outputPresent = !part_.output.isEmpty();
  // The same three conditions as hasDetails(), so a body offered for its details does contain
  // them.
  if (!part_.toolName && !hasInput && !outputPresent) return nullptr;
  const AppTheme& theme = AppTheme::of(this);
  const QFont mono = cardMonospace(theme);
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("ai-tool-details"));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  if (part_.toolName)
    layout->addWidget(
        cardSelectable(*part_.toolName, QStringLiteral("ai-tool-raw-name"), mono, true, theme));
  if (hasInput) {
    layout->addWidget(cardLine(AiToolLabels::toolInput(this).toUpper(),
                               QStringLiteral("ai-tool-input-caption"), AppTextRole::Muted));
    // An object becomes a table of one row per top-level key, with nested values written into
    // their cell. Other input, such as an array, has no keys to list and goes into a code box.
    if (input.is_object()) {
      auto* grid = new QWidget;
      grid->setObjectName(QStringLiteral("ai-tool-input"));
      auto* rowsLayout = new QGridLayout(grid);
      rowsLayout->setContentsMargins(0, 0, 0, 0);
      rowsLayout->setHorizontalSpacing(12);
      rowsLayout->setVerticalSpacing(2);
      int row = 0;
      // row moves along with the iterator and serves both as grid line and as number in the object
      // names, so key and value of an entry share it.
      for (auto it = input.begin(); it != input.end(); ++it, ++row) {
        rowsLayout->addWidget(
            cardSelectable(QString::fromStdString(it.key()),
                           QStringLiteral("ai-tool-input-key-%1").arg(row), mono, false, theme),
            row, 0, Qt::AlignTop);
        rowsLayout->addWidget(
            cardSelectable(cardJsonText(it.value(), false),
                           QStringLiteral("ai-tool-input-value-%1").arg(row), mono, true, theme),
            row, 1);
      }
      // The value column takes the spare width, since values wrap and keys do not.
      rowsLayout->setColumnStretch(1, 1);
      layout->addWidget(grid);
    } else {
      layout->addWidget(
          cardCodeBox(cardJsonText(input, true), QStringLiteral("ai-tool-input"), theme));
    }
  }
  if (hasInput && outputPresent) layout->addSpacing(8);
  if (outputPresent) {
    layout->addWidget(cardLine(AiToolLabels::toolOutput(this).toUpper(),
                               QStringLiteral("ai-tool-output-caption"), AppTextRole::Muted));
    // Redacted as a whole before it is cut below: a secret crossing the cut would otherwise be
    // split, and its first half might no longer be recognised.
    const OrderedJson output = redact(decode(OrderedJson(part_.output.toStdString())));
    QString text = cardJsonText(output, output.is_object() || output.is_array());
    const qsizetype full = text.size();
    // Only plain output is cut; objects and arrays are shown whole. A text of 25000 characters
    // shows the first 10000 with a button naming 25000, while one of exactly 10000 is left as it
    // is.
    const bool cut =
        !output.is_object() && !output.is_array() && full > kOutputCut && !showFullOutput_;
    if (cut) text.truncate(kOutputCut);
    layout->addWidget(cardCodeBox(text, QStringLiteral("ai-tool-output"), theme));
    if (cut) {
      auto* all = new AppButton(AiToolLabels::showAll(this, full), AppButtonVariant::Link);
      all->setObjectName(QStringLiteral("ai-tool-show-all"));
      all->setButtonHeight(28);
      QPointer<AiToolExecutionCard> self(this);
      connect(all, &QAbstractButton::clicked, this, [self] {
        if (!self) return;
        // Kept on the card and not in the body, so later rebuilds and new revisions of the call
        // still show the full text.
        self->showFullOutput_ = true;
        self->rebuild();
      });
      auto* row = new QWidget;
      auto* rowLayout = new QHBoxLayout(row);
      rowLayout->setContentsMargins(0, 0, 0, 0);
      rowLayout->addWidget(all);
      rowLayout->addStretch(1);
      layout->addWidget(row);
    }
  }
  return box;
}

}  // namespace cdl::assistant
