#include "features/assistant/chat/ai_tool_execution_card.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "capabilities/assistant/tools/assistant_module.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/assistant/chat/ai_message_views.h"
#include "features/assistant/chat/ai_tool_labels.h"
#include "l10n/ai_chat_view_texts.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/tokens/app_semantic_colors.h"

namespace cdl::assistant {

namespace {

const QString kToolCardBullets = QStringLiteral("\u2022\u2022\u2022\u2022\u2022\u2022");

QString cardText(const QWidget* context, AiChatViewText id) { return aiChatViewText(context, id); }

const QRegularExpression& cardSecretKey() {
  static const QRegularExpression pattern(
      QStringLiteral("secret|token|passw|api_?key|authorization|cookie|credential"),
      QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

bool cardSecretQueryName(const QString& name) {
  const QString decoded = QUrl::fromPercentEncoding(name.toUtf8());
  if (cardSecretKey().match(decoded).hasMatch()) return true;
  for (const char* exact : {"key", "sig", "signature"})
    if (decoded.compare(QLatin1String(exact), Qt::CaseInsensitive) == 0) return true;
  return false;
}

// One address with its user information and secret query values masked; the rest stays as it
// was written.
QString cardMaskAddress(const QString& address) {
  const qsizetype schemeEnd = address.indexOf(QStringLiteral("://"));
  if (schemeEnd < 0) return address;
  const qsizetype authorityStart = schemeEnd + 3;
  qsizetype authorityEnd = authorityStart;
  while (authorityEnd < address.size() && !QStringLiteral("/?#").contains(address[authorityEnd]))
    ++authorityEnd;
  QString out = address.left(authorityStart);
  const QString authority = address.mid(authorityStart, authorityEnd - authorityStart);
  const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
  out += at >= 0 ? kToolCardBullets + authority.mid(at) : authority;
  const qsizetype queryStart = address.indexOf(QLatin1Char('?'), authorityEnd);
  const qsizetype fragmentStart = address.indexOf(QLatin1Char('#'), authorityEnd);
  if (queryStart < 0 || (fragmentStart >= 0 && fragmentStart < queryStart)) {
    out += address.mid(authorityEnd);
    return out;
  }
  out += address.mid(authorityEnd, queryStart + 1 - authorityEnd);
  const qsizetype queryEnd = fragmentStart >= 0 ? fragmentStart : address.size();
  QStringList pairs =
      address.mid(queryStart + 1, queryEnd - queryStart - 1).split(QLatin1Char('&'));
  for (QString& pair : pairs) {
    const qsizetype equals = pair.indexOf(QLatin1Char('='));
    if (equals > 0 && cardSecretQueryName(pair.left(equals)))
      pair = pair.left(equals + 1) + kToolCardBullets;
  }
  out += pairs.join(QLatin1Char('&'));
  out += address.mid(queryEnd);
  return out;
}

OrderedJson cardRedactValue(const OrderedJson& value) {
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const QString key = QString::fromStdString(it.key());
      out[it.key()] = cardSecretKey().match(key).hasMatch()
                          ? OrderedJson(kToolCardBullets.toStdString())
                          : cardRedactValue(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const OrderedJson& element : value) out.push_back(cardRedactValue(element));
    return out;
  }
  if (value.is_string()) {
    const QString text = QString::fromStdString(value.get<std::string>());
    const QString masked = AiToolExecutionCard::redactText(text);
    return masked == text ? value : OrderedJson(masked.toStdString());
  }
  return value;
}

QString cardJsonText(const OrderedJson& value, bool indented) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(
      value.dump(indented ? 2 : -1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::optional<QString> cardString(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

bool cardHas(const OrderedJson& object, const char* key) {
  return object.is_object() && object.contains(key) && !object.at(key).is_null();
}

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
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setWordWrap(wrap);
  label->setFont(font);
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
  area->setFixedHeight(label->sizeHint().height() +
                       area->horizontalScrollBar()->sizeHint().height());
  return area;
}

// A position in media: m:ss, or h:mm:ss from an hour.
QString cardClock(qint64 ms) {
  const qint64 seconds = std::max<qint64>(0, ms) / 1000;
  const QString minutesAndSeconds =
      QStringLiteral("%1:%2")
          .arg(seconds / 60 % 60, seconds >= 3600 ? 2 : 1, 10, QLatin1Char('0'))
          .arg(seconds % 60, 2, 10, QLatin1Char('0'));
  return seconds >= 3600 ? QString::number(seconds / 3600) + QLatin1Char(':') + minutesAndSeconds
                         : minutesAndSeconds;
}

AppText* cardLine(const QString& text, const QString& name, AppTextRole role = AppTextRole::Small) {
  auto* line = new AppText(text, role);
  line->setObjectName(name);
  line->setWordWrap(true);
  return line;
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
    rebuild();
  }
  ~AiToolTransferSection() override { leave(); }

 protected:
  // Follows the service only while shown: a hidden or retired section holds no subscription.
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (!transfers_ || unsubscribe_) return;
    QPointer<AiToolTransferSection> self(this);
    unsubscribe_ = transfers_->subscribe([self](const QString&) {
      if (self) self->rebuild();
    });
    rebuild();
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    leave();
  }

 private:
  void leave() {
    if (unsubscribe_) unsubscribe_();
    unsubscribe_ = nullptr;
  }
  void rebuild() {
    while (layout_->count() > 0) {
      QLayoutItem* item = layout_->takeAt(0);
      if (item->widget()) retireWidget(item->widget());
      delete item;
    }
    std::optional<OrderedJson> live = transfers_ ? transfers_->task(taskId_) : std::nullopt;
    const OrderedJson& record = live ? *live : stored_;
    const std::optional<QString> status = cardString(record, "status");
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
    if (!live) return;
    if (record.contains("total_bytes") && record.at("total_bytes").is_number()) {
      const OrderedJson transferred = record.value("transferred_bytes", OrderedJson(0));
      layout_->addWidget(
          cardLine(cardJsonText(transferred.is_number() ? transferred : OrderedJson(0), false) +
                       QStringLiteral(" / ") + cardJsonText(record.at("total_bytes"), false) +
                       cardText(this, AiChatViewText::Bytes),
                   QStringLiteral("ai-tool-task-bytes"), AppTextRole::Muted));
    }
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
  ExternalFileTransferPort* transfers_;
  std::function<void()> unsubscribe_;
  std::function<void()> onStatus_;
  std::optional<QString> shownStatus_;
  QVBoxLayout* layout_;
};

}  // namespace

// --- values ------------------------------------------------------------------------------------

QString AiToolExecutionCard::title(const QWidget* context, const AiChatPart& part) {
  if (!part.toolName) return cardText(context, AiChatViewText::ToolResult);
  return AiToolLabels::tool(context, part.toolName);
}

QList<OrderedJson> AiToolExecutionCard::rows(const OrderedJson& data) {
  QList<OrderedJson> out;
  if (!data.is_object()) return out;
  const auto add = [&out](const OrderedJson& row) {
    if (out.size() < kMaxRows) out.push_back(row);
  };
  if (cardString(data, "media_id") && cardString(data, "title")) add(data);
  for (const char* key : {"media", "library", "entries", "progress", "resources"}) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_array()) continue;
    for (const OrderedJson& element : *it)
      if (element.is_object()) add(element);
  }
  const auto sources = data.find("sources");
  if (sources != data.end() && sources->is_array()) {
    for (const OrderedJson& source : *sources) {
      if (!source.is_object()) continue;
      const auto entries = source.find("entries");
      if (entries == source.end() || !entries->is_array()) continue;
      for (const OrderedJson& entry : *entries) {
        if (!entry.is_object()) continue;
        OrderedJson row = entry;
        row["source_id"] = source.value("source_id", OrderedJson());
        add(row);
      }
    }
  }
  return out;
}

QString AiToolExecutionCard::safe(const OrderedJson& value) {
  QString text = cardJsonText(value, false);
  static const QRegularExpression address(QStringLiteral("https?://\\S+"));
  text.replace(address, QStringLiteral("\u2026"));
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[\\\\/]"));
  if (text.startsWith(QLatin1Char('/')) || drive.match(text).hasMatch()) {
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return text.section(QLatin1Char('/'), -1);
  }
  return text.left(200);
}

OrderedJson AiToolExecutionCard::decode(OrderedJson value) {
  while (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::optional<OrderedJson> parsed = tryParseOrderedJson(text.data(), text.data() + text.size());
    if (!parsed) break;
    value = std::move(*parsed);
  }
  return value;
}

OrderedJson AiToolExecutionCard::redact(const OrderedJson& value) { return cardRedactValue(value); }

QString AiToolExecutionCard::redactText(const QString& text) {
  static const QRegularExpression credential(QStringLiteral("^\\s*(Bearer|Basic) "),
                                             QRegularExpression::CaseInsensitiveOption);
  if (credential.match(text).hasMatch()) return kToolCardBullets;
  if (!text.contains(QStringLiteral("://"))) return text;
  static const QRegularExpression address(
      QStringLiteral("[A-Za-z][A-Za-z0-9+.\\-]*://[^\\s\"'<>]+"));
  QString out;
  qsizetype last = 0;
  QRegularExpressionMatchIterator it = address.globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out += text.mid(last, m.capturedStart() - last);
    out += cardMaskAddress(m.captured());
    last = m.capturedEnd();
  }
  out += text.mid(last);
  return out;
}

// --- card --------------------------------------------------------------------------------------

AiToolExecutionCard::AiToolExecutionCard(AiChatPart part, AiToolCardInputs inputs, QWidget* parent)
    : QWidget(parent), part_(std::move(part)), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("ai-tool-card"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(6);
  AiDisclosure::Options options;
  options.fillTitle = true;
  disclosure_ = new AiDisclosure(std::move(options), this);
  column_->addWidget(disclosure_);
  if (inputs_.coordinator)
    coordinatorChanges_ = connect(inputs_.coordinator, &ConversationCoordinator::changed, this,
                                  &AiToolExecutionCard::refreshDecisionButtons);
  holdShownOutput();
  rebuild();
}

AiToolExecutionCard::~AiToolExecutionCard() {
  disconnect(coordinatorChanges_);
  for (auto& [task, release] : heldOutputs_)
    if (release) release();
}

void AiToolExecutionCard::setPart(AiChatPart part) {
  part_ = std::move(part);
  holdShownOutput();
  rebuild();
}

// A task's output stays while the card that names it is shown: the user may still ask about it.
void AiToolExecutionCard::holdShownOutput() {
  if (!inputs_.holdTaskOutput) return;
  const std::optional<QString> task = cardString(part_.data, "task_id");
  if (!task || heldOutputs_.count(*task)) return;
  heldOutputs_.emplace(*task, inputs_.holdTaskOutput(*task));
}

void AiToolExecutionCard::applyTheme(const AppTheme&) { rebuild(); }

void AiToolExecutionCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) rebuild();
}

void AiToolExecutionCard::rebuild() {
  const AiToolPhase phase = part_.phase.value_or(AiToolPhase::success);
  std::optional<QString> named =
      part_.toolName && inputs_.toolTitle &&
              aiToolTitleText(*part_.toolName, aiChatLocaleName(this)).isEmpty()
          ? inputs_.toolTitle(*part_.toolName)
          : std::nullopt;
  const QString toolTitle = named && !named->isEmpty() ? *named : title(this, part_);
  disclosure_->setTitle(AiToolLabels::toolStep(this, phase, toolTitle));
  disclosure_->setActive(phase == AiToolPhase::preparing || phase == AiToolPhase::running);
  disclosure_->setTitleAccessory(
      phase == AiToolPhase::running ? new AiElapsed(part_.turn.activitySince) : nullptr);

  markPhase_.reset();
  updateMark();

  // The buttons of a waiting call stand where the chevron would.
  approve_ = nullptr;
  cancel_ = nullptr;
  if (part_.confirmation) {
    auto* buttons = new QWidget;
    buttons->setObjectName(QStringLiteral("ai-tool-decision"));
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    approve_ = new AppButton(cardText(this, AiChatViewText::Approve), AppButtonVariant::Primary);
    approve_->setObjectName(QStringLiteral("ai-tool-approve"));
    approve_->setButtonHeight(32);
    cancel_ = new AppButton(cardText(this, AiChatViewText::Cancel), AppButtonVariant::Ghost);
    cancel_->setObjectName(QStringLiteral("ai-tool-cancel"));
    cancel_->setButtonHeight(32);
    connect(approve_, &QAbstractButton::clicked, this, [this] { decide(true); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { decide(false); });
    row->addWidget(cancel_);
    row->addWidget(approve_);
    disclosure_->setTrailing(buttons);
  } else {
    disclosure_->setTrailing(nullptr);
  }
  refreshDecisionButtons();

  // The body only when it has something to show; built again when it is open.
  QPointer<AiToolExecutionCard> self(this);
  if (hasSummary() || hasDetails()) {
    disclosure_->setBody([self]() -> QWidget* { return self ? self->buildBody() : nullptr; });
  } else {
    disclosure_->setBody({});
  }
  rebuildConfirmation();
}

// The mark of the call, or of the task it started once that has ended otherwise: a task that
// failed never shows a success mark.
void AiToolExecutionCard::updateMark() {
  const AppTheme& theme = AppTheme::of(this);
  AiToolPhase phase = part_.phase.value_or(AiToolPhase::success);
  if (phase == AiToolPhase::success) {
    const std::optional<QString> task = cardString(part_.data, "task_id");
    std::optional<OrderedJson> live =
        task && inputs_.transfers ? inputs_.transfers->task(*task) : std::nullopt;
    const std::optional<QString> status =
        task ? cardString(live ? *live : part_.data, "status") : std::nullopt;
    if (status == QLatin1String("failed") || status == QLatin1String("interrupted"))
      phase = AiToolPhase::failed;
    else if (status == QLatin1String("cancelled"))
      phase = AiToolPhase::cancelled;
  }
  if (markPhase_ == phase) return;
  markPhase_ = phase;
  QWidget* leading = nullptr;
  if (phase == AiToolPhase::preparing || phase == AiToolPhase::running) {
    leading = new AiSpinner(14);
  } else {
    AppIcon icon = AppIcon::CircleX;
    QColor color = theme.colors.destructive;
    if (phase == AiToolPhase::success) {
      icon = AppIcon::CircleCheck;
      color = AppSemanticColors::of(this).success;
    } else if (phase == AiToolPhase::waiting) {
      icon = kAiClockIcon;
      color = theme.colors.mutedForeground;
    } else if (phase == AiToolPhase::cancelled) {
      color.setAlphaF(0.7f);
    }
    auto* mark = new IconView(icon, 14);
    mark->setColor(color);
    leading = mark;
  }
  leading->setObjectName(QStringLiteral("ai-tool-mark"));
  disclosure_->setLeading(leading);
}

void AiToolExecutionCard::rebuildConfirmation() {
  if (confirmation_) retireWidget(confirmation_);
  confirmation_ = nullptr;
  if (progress_) retireWidget(progress_);
  progress_ = nullptr;
  if (part_.confirmation) {
    confirmation_ = new QWidget(this);
    confirmation_->setObjectName(QStringLiteral("ai-tool-confirmation"));
    auto* layout = new QVBoxLayout(confirmation_);
    layout->setContentsMargins(22, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(cardLine(cardText(this, AiChatViewText::ConfirmChange),
                               QStringLiteral("ai-tool-confirm-title")));
    if (const std::optional<SaveDestination>& save = part_.confirmation->save) {
      // What is written where, in the user's words: not the model-facing description.
      QString text = cardText(this, save->fileName.isEmpty() ? AiChatViewText::ConfirmSaveDownload
                                                             : AiChatViewText::ConfirmSaveFile);
      text.replace(QStringLiteral("{file}"), save->fileName.left(160))
          .replace(QStringLiteral("{folder}"), save->folder.left(160))
          .replace(QStringLiteral("{source}"), save->source.left(160));
      layout->addWidget(cardLine(text, QStringLiteral("ai-tool-confirm-save")));
    } else if (const std::optional<UploadQuestion>& upload = part_.confirmation->upload) {
      QString range = cardText(this, AiChatViewText::UploadWholeMedia);
      if (upload->rangeMs)
        range = cardClock(upload->rangeMs->first) + QStringLiteral(" \u2013 ") +
                cardClock(upload->rangeMs->second);
      QString text = cardText(this, AiChatViewText::ConfirmUpload);
      text.replace(QStringLiteral("{media}"), upload->media.left(160))
          .replace(QStringLiteral("{range}"), range)
          .replace(QStringLiteral("{service}"), upload->service.left(160))
          .replace(QStringLiteral("{host}"), upload->host.left(160));
      layout->addWidget(cardLine(text, QStringLiteral("ai-tool-confirm-upload")));
      if (upload->plainHttp)
        layout->addWidget(cardLine(cardText(this, AiChatViewText::UploadPlainHttp),
                                   QStringLiteral("ai-tool-confirm-plain-http")));
    } else if (inputs_.coordinator && part_.toolName) {
      if (const RegisteredTool* tool = inputs_.coordinator->registry().find(*part_.toolName))
        layout->addWidget(cardLine(tool->description(),
                                   QStringLiteral("ai-tool-confirm-description"),
                                   AppTextRole::Muted));
    }
    if (!part_.confirmation->save && !part_.confirmation->upload && part_.confirmation->detail &&
        !part_.confirmation->detail->isEmpty())
      layout->addWidget(cardLine(safe(OrderedJson(part_.confirmation->detail->toStdString())),
                                 QStringLiteral("ai-tool-confirm-detail"), AppTextRole::Muted));
    column_->addWidget(confirmation_);
  }
  if (part_.phase == AiToolPhase::running && part_.progress) {
    progress_ = new QWidget(this);
    progress_->setObjectName(QStringLiteral("ai-tool-progress"));
    auto* layout = new QVBoxLayout(progress_);
    layout->setContentsMargins(22, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(cardLine(AiToolLabels::progress(this, *part_.progress),
                               QStringLiteral("ai-tool-progress-text"), AppTextRole::Muted));
    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("ai-tool-progress-bar"));
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    const auto fraction =
        part_.progress->is_object() ? part_.progress->find("progress") : part_.progress->end();
    if (part_.progress->is_object() && fraction != part_.progress->end() && fraction->is_number()) {
      bar->setRange(0, 1000);
      bar->setValue(int(std::clamp(fraction->get<double>(), 0.0, 1.0) * 1000));
    } else {
      bar->setRange(0, 0);  // indeterminate
    }
    layout->addWidget(bar);
    column_->addWidget(progress_);
  }
}

bool AiToolExecutionCard::decisionOpen() const {
  if (!part_.confirmation || !inputs_.coordinator) return false;
  const PendingConfirmation* pending = inputs_.coordinator->pendingConfirmation();
  // The same question, still unanswered: a decided or replaced one never takes an answer here.
  return pending && pending->decision && pending->decision == part_.confirmation->decision &&
         !pending->decision->future().isFinished();
}

void AiToolExecutionCard::refreshDecisionButtons() {
  const bool open = decisionOpen();
  if (approve_) approve_->setEnabled(open);
  if (cancel_) cancel_->setEnabled(open);
}

void AiToolExecutionCard::decide(bool approved) {
  if (!decisionOpen()) return;
  const QString id = part_.confirmation->executionId;
  inputs_.coordinator->decide(approved, id);
  refreshDecisionButtons();
}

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

bool AiToolExecutionCard::hasSummary() const {
  const OrderedJson& data = part_.data;
  if (part_.phase == AiToolPhase::failed || !rows(data).isEmpty() || cardString(data, "task_id") ||
      cardHas(data, "next_offset") || cardHas(data, "library_next_offset"))
    return true;
  if (part_.toolName == QStringLiteral("media_save_to_source") && cardString(data, "name"))
    return true;
  const auto sources = data.is_object() ? data.find("sources") : data.end();
  if (data.is_object() && sources != data.end() && sources->is_array())
    for (const OrderedJson& source : *sources)
      if (source.is_object() && cardHas(source, "error_code")) return true;
  return false;
}

OrderedJson AiToolExecutionCard::input() const {
  return redact(decode(OrderedJson(part_.arguments.toStdString())));
}

bool AiToolExecutionCard::inputPresent(const OrderedJson& input) {
  if (input.is_object()) return !input.empty();
  if (input.is_string())
    return !QString::fromStdString(input.get<std::string>()).trimmed().isEmpty();
  return !input.is_null();
}

bool AiToolExecutionCard::hasDetails() const {
  return part_.toolName || !part_.output.isEmpty() || inputPresent(input());
}

QWidget* AiToolExecutionCard::buildSummary() {
  const OrderedJson& data = part_.data;
  auto* summary = new QWidget;
  summary->setObjectName(QStringLiteral("ai-tool-summary"));
  auto* layout = new QVBoxLayout(summary);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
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
    const bool folder = media.contains("is_folder") && media.at("is_folder") == true;
    const bool playable = cardString(media, "media_id") || cardString(media, "resource_id") ||
                          cardString(media, "ref");
    if (!folder && playable) {
      auto* play = new AppButton(cardText(this, AiChatViewText::Play), AppButtonVariant::Outline);
      play->setIcon(kAiPlayIcon);
      play->setObjectName(QStringLiteral("ai-tool-play-%1").arg(i));
      play->setButtonHeight(32);
      play->setEnabled(!busy_);
      QPointer<AiToolExecutionCard> self(this);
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
                                                  if (self) self->updateMark();
                                                }));

  if (part_.toolName == QStringLiteral("media_save_to_source")) {
    if (const std::optional<QString> saved = cardString(data, "name")) {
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
    if (part_.text == QLatin1String("upload_not_authorized"))
      line += QStringLiteral(" \u00B7 ") + cardText(this, AiChatViewText::UploadNotAuthorized);
    else if (!part_.text.isEmpty())
      line += QStringLiteral(" \u00B7 ") + safe(OrderedJson(part_.text.toStdString()));
    layout->addWidget(cardLine(line, QStringLiteral("ai-tool-failure")));
  }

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
    if (input.is_object()) {
      auto* grid = new QWidget;
      grid->setObjectName(QStringLiteral("ai-tool-input"));
      auto* rowsLayout = new QGridLayout(grid);
      rowsLayout->setContentsMargins(0, 0, 0, 0);
      rowsLayout->setHorizontalSpacing(12);
      rowsLayout->setVerticalSpacing(2);
      int row = 0;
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
    const OrderedJson output = redact(decode(OrderedJson(part_.output.toStdString())));
    QString text = cardJsonText(output, output.is_object() || output.is_array());
    const qsizetype full = text.size();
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

void AiToolExecutionCard::refreshPlayButtons() {
  for (const QPointer<AppButton>& play : playButtons_)
    if (play) play->setEnabled(!busy_);
}

QCoro::Task<void> AiToolExecutionCard::runAction(OrderedJson row) {
  QPointer<AiToolExecutionCard> self(this);
  if (busy_) co_return;
  busy_ = true;
  refreshPlayButtons();
  bool failed = !inputs_.openMedia;
  if (!failed) {
    const std::function<QCoro::Task<void>(OrderedJson)> open = inputs_.openMedia;
    QCoro::Task<void> opening = open(row);
    try {
      co_await std::move(opening);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception& e) {
      CDL_DEBUG("assistant") << "The chat could not open the media:" << e.what();
      failed = true;
    }
  }
  if (!self) co_return;
  if (failed)
    showAppToast(this, cardText(this, AiChatViewText::ActionUnavailable), FeedbackKind::Error);
  busy_ = false;
  refreshPlayButtons();
}

}  // namespace cdl::assistant
