/*
 * Keeps an offer to skip in step with playback. A new resource clears the old state and starts an
 * asynchronous read of its segments; that read and the backend's change signal both end in
 * redraw(), the one place that picks the offered segment and shows the frame. The button seeks to
 * the offered end, while the menu hides a kind in memory or hands a corrected interval to the
 * store. A correction is not applied here: the store's change signal leads to a fresh read.
 */
#include "features/player/widgets/player_skip_prompt.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/player/widgets/player_style.h"
#include "l10n/player_screen_texts.h"

namespace cdl::player {

namespace {

// Two empty values count as the same. After the first test both or neither are set, so testing a
// alone is enough.
bool sameSkipResource(const std::optional<ResourceRef>& a, const std::optional<ResourceRef>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->instance == b->instance && a->id == b->id);
}

constexpr char32_t kSkipMenuGlyph = 57526;  // ellipsis-vertical

}  // namespace

PlayerSkipPrompt::PlayerSkipPrompt(playback::PlayerBackend* backend, SeasonSkipService* store,
                                   Seek seek, QWidget* parent)
    : QFrame(parent), backend_(backend), store_(store), seek_(std::move(seek)) {
  setObjectName(QStringLiteral("player-skip-prompt"));
  setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 6, 6, 6);
  row->setSpacing(4);
  skip_ = new QPushButton(this);
  skip_->setObjectName(QStringLiteral("player-skip-button"));
  skip_->setFlat(true);
  skip_->setCursor(Qt::PointingHandCursor);
  skip_->setFont(PlayerStyle::font(this, 15, QFont::DemiBold));
  skip_->setStyleSheet(
      QStringLiteral("QPushButton{color:#f4f4f5;border:none;padding:6px 10px;}"
                     "QPushButton:hover{background:rgba(255,255,255,30);"
                     "border-radius:6px;}"));
  menuButton_ = new QToolButton(this);
  menuButton_->setObjectName(QStringLiteral("player-skip-menu"));
  menuButton_->setAutoRaise(true);
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  menuButton_->setFont(PlayerStyle::iconFont(18));
  menuButton_->setText(QString::fromUcs4(&kSkipMenuGlyph, 1));
  menuButton_->setStyleSheet(
      QStringLiteral("QToolButton{color:#f4f4f5;border:none;padding:4px;}"
                     "QToolButton::menu-indicator{image:none;width:0;}"));
  menu_ = new QMenu(menuButton_);
  menu_->setObjectName(QStringLiteral("player-skip-menu-popup"));
  // Each value is both the object name suffix and the argument of choose(). The order must match
  // the texts in retranslate(), which are assigned by index.
  const char* values[] = {"start", "end", "dismiss"};
  for (const char* value : values) {
    QAction* action = menu_->addAction(QString());
    action->setObjectName(QStringLiteral("player-skip-") + QLatin1String(value));
    action->setData(QString::fromLatin1(value));
    // The captured pointer refers to a string literal, so it stays valid after the local array is
    // gone.
    connect(action, &QAction::triggered, this, [this, value] {
      detach(choose(QString::fromLatin1(value)), QStringLiteral("Skip interval"));
    });
  }
  menuButton_->setMenu(menu_);
  row->addWidget(skip_);
  row->addWidget(menuButton_);
  connect(skip_, &QPushButton::clicked, this, [this] {
    if (!offered_ || !seek_) return;
    const playback::Micros target = std::chrono::milliseconds(offered_->end);
    detach(seek_(target), QStringLiteral("Skip"));
  });
  if (backend_)
    connect(backend_, &playback::PlayerBackend::changed, this, &PlayerSkipPrompt::redraw);
  retranslate();
  hide();
  startOver();
}

PlayerSkipPrompt::~PlayerSkipPrompt() {
  ++loadGeneration_;
  // Qt would cut the connection only in ~QObject, after this class's members are gone, and the
  // handler reads them.
  disconnect(subscription_);
}

void PlayerSkipPrompt::retranslate() {
  skip_->setAccessibleName(skip_->text());
  menuButton_->setToolTip(playerScreenText(this, PlayerScreenText::AdjustSkipInterval));
  menuButton_->setAccessibleName(menuButton_->toolTip());
  const PlayerScreenText texts[] = {PlayerScreenText::SetStartHere, PlayerScreenText::SetEndHere,
                                    PlayerScreenText::HideForPlayback};
  const auto actions = menu_->actions();
  for (int i = 0; i < actions.size() && i < 3; ++i) {
    actions[i]->setText(playerScreenText(this, texts[i]));
  }
}

void PlayerSkipPrompt::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    retranslate();
    // The skip button's label depends on the offered kind, so it is redraw() that translates it.
    redraw();
  }
}

void PlayerSkipPrompt::setResource(std::optional<ResourceRef> resource) {
  // A repeated call must not start over, as that would bring back a kind the user has hidden.
  if (sameSkipResource(resource, resource_)) return;
  resource_ = std::move(resource);
  startOver();
}

void PlayerSkipPrompt::setAllowed(bool allowed) {
  if (allowed_ == allowed) return;
  allowed_ = allowed;
  redraw();
}

// Clears before it reads, so the redraw withdraws the old resource's offer at once and not when
// the new segments arrive. The old subscription goes first, or each restart would add another
// reload per store change.
void PlayerSkipPrompt::startOver() {
  disconnect(subscription_);
  segments_.clear();
  hiddenKind_.reset();
  if (store_) {
    subscription_ =
        connect(store_, &SeasonSkipService::changed, this, [this](const ResourceRef& changed) {
          if (resource_ && changed.instance == resource_->instance && changed.id == resource_->id) {
            detach(load(), QStringLiteral("Skip segments"));
          }
        });
  }
  redraw();
  detach(load(), QStringLiteral("Skip segments"));
}

// Only the newest read may keep its result: each call takes the next generation, and a read that
// resumes to find a higher one drops what it found. Without a resource or store the list becomes
// empty and loaded() is still emitted.
QCoro::Task<void> PlayerSkipPrompt::load() {
  QPointer<PlayerSkipPrompt> self(this);
  const int generation = ++loadGeneration_;
  QList<SkipSegment> found;
  if (resource_ && store_) {
    QCoro::Task<QList<SkipSegment>> reading = store_->segments(*resource_);
    found = co_await std::move(reading);
  }
  // The prompt may have been destroyed during the await, so self is tested before a member is
  // read.
  if (!self || self->loadGeneration_ != generation) co_return;
  self->segments_ = found;
  self->redraw();
  Q_EMIT self->loaded();
}

void PlayerSkipPrompt::redraw() {
  const std::optional<SkipSegment> before = offered_;
  offered_.reset();
  if (allowed_ && backend_) {
    const auto snapshot = backend_->snapshot();
    if (snapshot) {
      positionMs_ =
          std::chrono::duration_cast<std::chrono::milliseconds>(snapshot->position).count();
      const qint64 duration =
          std::chrono::duration_cast<std::chrono::milliseconds>(snapshot->duration).count();
      for (const SkipSegment& segment : segments_) {
        // Compared by kind, so a corrected interval of the hidden kind stays hidden too.
        if (hiddenKind_ && segment.kind == *hiddenKind_) continue;
        // The start is inclusive and the end exclusive: an intro of 10000 to 40000 is offered at
        // 39999 but not at 40000, so skipping to the end removes the offer. A duration of 0 rules
        // it out as well.
        if (segment.start <= positionMs_ && segment.end > positionMs_ && segment.end <= duration) {
          offered_ = segment;
          break;
        }
      }
    }
  }
  if (!offered_) {
    hide();
    if (before) Q_EMIT offerChanged();
    return;
  }
  const bool intro = offered_->kind == QStringLiteral("intro");
  skip_->setText(
      playerScreenText(this, intro ? PlayerScreenText::SkipIntro : PlayerScreenText::SkipOutro));
  skip_->setAccessibleName(skip_->text());
  // The width follows the label, so the size is settled before offerChanged() tells the host to
  // place the prompt.
  adjustSize();
  show();
  raise();
  if (before != offered_) Q_EMIT offerChanged();
}

QCoro::Task<void> PlayerSkipPrompt::choose(QString value) {
  QPointer<PlayerSkipPrompt> self(this);
  if (!offered_) co_return;
  const SkipSegment segment = *offered_;
  if (value == QStringLiteral("dismiss")) {
    hiddenKind_ = segment.kind;
    redraw();
    co_return;
  }
  if (!resource_ || !store_) co_return;
  // At 25000 in an intro of 10000 to 40000, "start" gives 25000 to 40000 and "end" gives 10000 to
  // 25000. An offered segment contains the position, so only "end" chosen exactly at the start
  // leaves an empty interval.
  const qint64 start = value == QStringLiteral("start") ? positionMs_ : segment.start;
  const qint64 end = value == QStringLiteral("end") ? positionMs_ : segment.end;
  if (start >= end) co_return;
  // The user set it: a later detection must keep it.
  const SkipSegment corrected{segment.kind, start, end, 1.0, true};
  // A copy held by the coroutine, so a setResource() during the await does not redirect the
  // correction.
  const ResourceRef resource = *resource_;
  QCoro::Task<void> correcting = store_->correct(resource, corrected);
  try {
    co_await std::move(correcting);
  } catch (const std::exception&) {
    // Not reported: the prompt keeps the old interval.
    CDL_DEBUG("player") << "Skip interval not stored:" << currentExceptionText();
  }
}

void PlayerSkipPrompt::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 221));  // 86.7 % black
  painter.drawRoundedRect(rect(), 8, 8);
}

}  // namespace cdl::player
