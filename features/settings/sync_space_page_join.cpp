// The join and approve pages of a sync space, and the QR code of a pairing link.
#include <qrencode.h>

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "core/async/timeout_error.h"
#include "core/util/lazy_library.h"
#include "core/util/logging.h"
#include "data/net/http_client.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/sync_space_identity.h"
#include "features/settings/sync_space_page.h"
#include "features/settings/sync_space_widgets.h"
#include "l10n/sync_space_texts.h"
#include "ui/components/content_state.h"
#include "ui/components/settings_section.h"

namespace cdl {

namespace {

// libqrencode is opened on the first code drawn, not at every start; without it the page shows
// the code's text alone.
void* qrencodeSymbol(const char* name) {
  // The handle is a function-local static, so the library is opened once, by the first symbol
  // asked for; later symbols are looked up in that same handle.
  static void* const handle = openLazyLibrary("libqrencode.so.4");
  return lazyLibrarySymbol(handle, name);
}

CDL_LAZY_LIBRARY_FUNCTION(qrencodeSymbol, QRcode_encodeData)
CDL_LAZY_LIBRARY_FUNCTION(qrencodeSymbol, QRcode_free)

using JT = SyncSpaceText;

// The pairing code as five symbols, a space and five symbols.
QString joinCodeShown(const QString& code) {
  // "ABCDEFGHJK" is shown as "ABCDE FGHJK"; five symbols or fewer stay as they are. The space is
  // for display only: the link is built from the code without it.
  return code.size() > 5 ? code.left(5) + QLatin1Char(' ') + code.mid(5) : code;
}

// No view yet and no string under the key both come out as an empty string, so callers need only
// isEmpty() to tell whether a field is there.
QString joinViewText(const std::optional<Json>& view, const char* key) {
  return view ? jsonString(*view, key).value_or(QString()) : QString();
}

// The model is taken by value: the coroutine's frame then holds its own reference, which keeps the
// model alive when the page's destructor starts this and the page is gone before it ends. A
// failure is only logged, so awaiting callers carry on either way.
QCoro::Task<void> cancelJoinInBackground(std::shared_ptr<SpaceModel> space) {
  QCoro::Task<void> cancelling = space->cancelPairing();
  try {
    co_await std::move(cancelling);
  } catch (...) {
    CDL_INFO("sync") << "A pairing left behind was not cancelled:"
                     << SpaceModel::failureCode(std::current_exception());
  }
}

}  // namespace

// Encodes the UTF-8 bytes, then paints each dark module as a square on a white image. Version 0
// lets libqrencode choose the smallest symbol the data fits into at error correction level M.
QImage pairingQrImage(const QString& text, int modulePixels, int margin) {
  const QByteArray bytes = text.toUtf8();
  // The library allocated the symbol, so the library has to release it; unique_ptr does not call
  // this for a null pointer.
  const auto free = [](QRcode* code) { QRcode_free(code); };
  std::unique_ptr<QRcode, decltype(free)> code(
      QRcode_encodeData(int(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
      free);
  if (!code || code->width <= 0) return {};
  const int modules = code->width;
  // The margin counts on both sides: 25 modules at the default 6 pixels and margin 16 give 25 * 6
  // + 2 * 16 = 182 pixels.
  const int side = modules * modulePixels + 2 * margin;
  QImage image(side, side, QImage::Format_RGB32);
  // A new QImage holds uninitialised pixels. The fill supplies the light modules and the margin,
  // so the loop paints dark ones only.
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // There is one byte per module, row after row, and only its lowest bit says dark or light;
      // the other bits describe the module's role and are masked off. With the defaults, module x
      // = 2, y = 1 is painted at 16 + 12 = 28, 16 + 6 = 22.
      if (code->data[y * modules + x] & 1)
        painter.fillRect(margin + x * modulePixels, margin + y * modulePixels, modulePixels,
                         modulePixels, Qt::black);
    }
  }
  return image;
}

// ---- join --------------------------------------------------------------------------------------

SyncSpaceJoinPage::SyncSpaceJoinPage(std::shared_ptr<SpaceModel> space, bool keyOnly,
                                     QWidget* parent)
    : SyncSpaceStepPage([](const QWidget* w) { return syncSpaceText(w, JT::JoinNewDevice); },
                        QStringLiteral("sync_space_join"), std::move(space), parent),
      keyOnly_(keyOnly),
      timer_(new QTimer(this)) {
  setObjectName(QStringLiteral("SyncSpaceJoinPage"));
  timer_->setObjectName(QStringLiteral("sync-space-join-poll"));
  // Only the interval is set here. _start() starts the timer once there is a code to claim.
  timer_->setInterval(kPollMs);
  connect(timer_, &QTimer::timeout, this,
          [this] { detach(_poll(), QStringLiteral("sync space join claim")); });
  // build() is pure virtual in the base class, so the first drawing waits for this constructor.
  // With no code and no failure yet, it shows the progress bar.
  rebuild();
  detach(_start(), QStringLiteral("sync space join start"));
}

// Cancelling here covers every way of closing, the Cancel button as well as leaving by the
// navigator. _poll() sets joined_ before it closes the page, so a pairing that succeeded is not
// cancelled.
SyncSpaceJoinPage::~SyncSpaceJoinPage() {
  timer_->stop();
  if (!joined_) detach(cancelJoinInBackground(space_), QStringLiteral("sync space join cancel"));
}

// A missing public key is passed on as none, not as an empty string. When pairingQr() throws, the
// link is empty and build() shows the code without the link section.
QString SyncSpaceJoinPage::pairingLink() const {
  const QString code = joinViewText(view_, "code");
  if (code.isEmpty()) return {};
  const QString key = joinViewText(view_, "public_key");
  try {
    return SyncSpaceIdentity::pairingQr(code,
                                        key.isEmpty() ? std::nullopt : std::optional<QString>(key));
  } catch (const std::exception& error) {
    CDL_WARN("sync") << "The pairing code has no link:" << error.what();
  }
  return {};
}

// The error must not be null, as rethrowing a null exception_ptr is undefined; _poll() checks that
// first. The TLS handler stands before the transport one so that a failed certificate gives false
// even if both types match.
bool SyncSpaceJoinPage::transientClaimFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const RelayApiException& refusal) {
    // 429 and 503 are retried, while 404 or 403 ends the claiming.
    return refusal.status() == 429 || refusal.status() >= 500;
  } catch (const net::HttpTlsError&) {
    // A certificate that fails is no blip.
    return false;
  } catch (const net::HttpTransportError&) {
    return true;
  } catch (const TimeoutError&) {
    return true;
  } catch (const std::exception&) {
  }
  // Other standard exceptions count as final, which makes _poll() stop its timer and show the
  // failure.
  return false;
}

QCoro::Task<void> SyncSpaceJoinPage::_start() {
  // The page may be deleted while the start is awaited. Until self has been checked, the code
  // after the await uses only locals, which is why the model is copied into one too.
  QPointer<SyncSpaceJoinPage> self(this);
  std::shared_ptr<SpaceModel> space = space_;
  std::optional<Json> view;
  bool failed = false;
  QCoro::Task<Json> starting = space->startPairing(keyOnly_);
  try {
    view = co_await std::move(starting);
  } catch (...) {
    failed = true;
    CDL_WARN("sync") << "A pairing did not start:"
                     << SpaceModel::failureCode(std::current_exception());
  }
  if (!self || !self->shown()) {
    // Closed while starting: the new pairing goes too.
    if (view) {
      // The destructor's own cancel may have gone out before this start came back, so the pairing
      // just received is cancelled once more here. The local reference to the model makes that
      // possible without the page.
      QCoro::Task<void> cancelling = cancelJoinInBackground(space);
      co_await std::move(cancelling);
    }
    co_return;
  }
  // After a failed start the timer stays off: there is nothing to claim until the user asks for a
  // new code.
  if (failed) {
    failed_ = true;
  } else {
    view_ = view;
    const QString safety = joinViewText(view_, "safety_code");
    // An empty safety code becomes none, and build() then leaves its line out.
    safetyCode_ = safety.isEmpty() ? std::nullopt : std::optional<QString>(safety);
    failed_ = false;
    // The first claim comes one full interval after the code arrives, not at once.
    timer_->start();
  }
  rebuild();
}

QCoro::Task<void> SyncSpaceJoinPage::_poll() {
  // A claim may last longer than the 3 s between ticks; claiming_ makes the ticks in between do
  // nothing, so claims of this page do not overlap.
  if (claiming_ || joined_ || !shown()) co_return;
  claiming_ = true;
  QPointer<SyncSpaceJoinPage> self(this);
  std::shared_ptr<SpaceModel> space = space_;
  bool joined = false;
  std::exception_ptr failure;
  QCoro::Task<bool> claiming = space->claimPairing(keyOnly_);
  try {
    joined = co_await std::move(claiming);
  } catch (...) {
    // The error is kept for later because handling it touches the page, and self has to be checked
    // before that.
    failure = std::current_exception();
  }
  if (!self) co_return;
  // Reset ahead of the branches below, so the next tick can claim again whichever way this one
  // ended.
  claiming_ = false;
  if (joined) {
    // Must be set before finish(): the destructor reads it to decide whether to cancel the
    // pairing.
    joined_ = true;
    timer_->stop();
    finish(true);
    co_return;
  }
  // False without an error means not approved yet; the timer runs on and the page stays unchanged.
  if (!failure) co_return;
  if (transientClaimFailure(failure)) {
    // A network blip: the next tick claims again.
    CDL_INFO("sync") << "A pairing claim will be retried:" << SpaceModel::failureCode(failure);
    co_return;
  }
  CDL_WARN("sync") << "A pairing claim was refused:" << SpaceModel::failureCode(failure);
  // The timer is stopped even if the page is no longer shown. The code stays in view_, so build()
  // shows it together with the failure and the button for a new one.
  timer_->stop();
  if (!shown()) co_return;
  failed_ = true;
  rebuild();
}

// Stopping the timer first keeps new claims from starting during the change. The old pairing's
// cancel is awaited before the new start, so that it cannot hit the new pairing.
QCoro::Task<void> SyncSpaceJoinPage::newCode() {
  timer_->stop();
  QPointer<SyncSpaceJoinPage> self(this);
  std::shared_ptr<SpaceModel> space = space_;
  QCoro::Task<void> cancelling = cancelJoinInBackground(space);
  co_await std::move(cancelling);
  if (!self || !self->shown()) co_return;
  // Emptied before the start, so the progress bar shows meanwhile, and a start that fails is
  // reported as such and not as a refused claim.
  view_.reset();
  safetyCode_.reset();
  failed_ = false;
  rebuild();
  QCoro::Task<void> starting = _start();
  co_await std::move(starting);
}

// The page has three looks: a code with its QR picture and link, a progress bar while there is
// neither code nor failure, and a failure with a button for a new code. The failure can stand
// below a code that is still shown.
void SyncSpaceJoinPage::build(QVBoxLayout* column) {
  auto t = [this](JT id) { return syncSpaceText(this, id); };
  const QString code = joinViewText(view_, "code");
  // The instruction promises a code to scan or type: only once there is one.
  if (!code.isEmpty())
    column->addWidget(syncSpaceLabel(t(keyOnly_ ? JT::JoinInstructionKeyOnly : JT::JoinInstruction),
                                     AppTextRole::P, QStringLiteral("sync-space-join-instruction")));
  if (!code.isEmpty()) {
    auto* centre = new QWidget;
    centre->setObjectName(QStringLiteral("sync-space-join-code-box"));
    auto* lines = new QVBoxLayout(centre);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(8);
    const QString link = pairingLink();
    const QImage qr = pairingQrImage(link);
    if (!qr.isNull()) {
      auto* picture = new QLabel;
      picture->setObjectName(QStringLiteral("sync-space-qr"));
      picture->setAccessibleName(t(JT::PairingQr));
      picture->setPixmap(QPixmap::fromImage(qr));
      // The label does not scale its pixmap, so a smaller label would cut off modules or the white
      // margin that scanners need.
      picture->setFixedSize(qr.size());
      lines->addWidget(picture, 0, Qt::AlignHCenter);
    }
    auto* shownCode = syncSpaceSelectable(joinCodeShown(code), AppTextRole::H3,
                                          QStringLiteral("sync-space-join-code"));
    // The space in the middle would otherwise be a place to break the code over two lines.
    shownCode->setWordWrap(false);
    shownCode->setAlignment(Qt::AlignHCenter);
    lines->addWidget(shownCode, 0, Qt::AlignHCenter);
    if (safetyCode_) {
      auto* safety = syncSpaceLabel(t(JT::SafetyCode).arg(*safetyCode_), AppTextRole::P,
                                    QStringLiteral("sync-space-safety-code"));
      safety->setAlignment(Qt::AlignHCenter);
      lines->addWidget(safety);
    }
    auto* validity =
        syncSpaceLabel(t(JT::Validity), AppTextRole::Muted, QStringLiteral("sync-space-validity"));
    validity->setAlignment(Qt::AlignHCenter);
    lines->addWidget(validity);
    // No camera on a desktop: the link itself, to paste on the approving device.
    if (!link.isEmpty()) {
      lines->addSpacing(8);
      lines->addWidget(syncSpaceLabel(t(JT::PairingLinkNote), AppTextRole::Muted,
                                      QStringLiteral("sync-space-pair-link-note")));
      lines->addWidget(syncSpaceLongText(link, t(JT::PairingLinkNote),
                                         QStringLiteral("sync-space-pair-link"), 2));
    }
    column->addWidget(centre);
  } else if (!failed_) {
    auto* spinner = new AppProgressBar;
    spinner->setObjectName(QStringLiteral("sync-space-join-starting"));
    column->addWidget(spinner);
  }
  if (failed_) {
    // Without a code the start failed; with one, a claim was refused.
    column->addWidget(syncSpaceFailure(this, code.isEmpty() ? JT::PairingStartFailure : JT::Failure));
    auto* again = syncSpaceButton(t(JT::NewCode), AppButtonVariant::Primary,
                                  QStringLiteral("sync-space-new-code"));
    connect(again, &QAbstractButton::clicked, this,
            [this] { detach(newCode(), QStringLiteral("sync space new code")); });
    column->addWidget(again, 0, Qt::AlignLeft);
  }
  auto* cancel = syncSpaceButton(t(JT::Cancel), AppButtonVariant::Link,
                                 QStringLiteral("sync-space-join-cancel"));
  // Closing is enough: joined_ is still false, so the destructor cancels the pairing.
  connect(cancel, &QAbstractButton::clicked, this, [this] { finish(false); });
  column->addWidget(cancel, 0, Qt::AlignLeft);
}

// ---- approve -----------------------------------------------------------------------------------

SyncSpaceApprovePage::SyncSpaceApprovePage(std::shared_ptr<SpaceModel> space,
                                           SpaceGroupPicker pickGroup, QWidget* parent)
    : SyncSpaceStepPage([](const QWidget* w) { return syncSpaceText(w, JT::ConnectDevice); },
                        QStringLiteral("sync_space_approve"), std::move(space), parent),
      pickGroup_(std::move(pickGroup)),
      field_(new QLineEdit(this)) {
  setObjectName(QStringLiteral("SyncSpaceApprovePage"));
  // The account the page was opened for. _lookup() compares it after its awaits, so that a device
  // found for one account is not approved under another.
  owner_ = space_->accountId();
  field_->setObjectName(QStringLiteral("sync-space-pair-code"));
  // Capitals preferred, nothing completed or corrected; the text itself is never rewritten, as a
  // pasted link carries a key in both cases.
  field_->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText |
                              Qt::ImhSensitiveData);
  connect(field_, &QLineEdit::returnPressed, this,
          [this] { detach(_lookup(), QStringLiteral("sync space approve")); });
  rebuild();
}

SyncSpaceApprovePage::~SyncSpaceApprovePage() = default;

void SyncSpaceApprovePage::build(QVBoxLayout* column) {
  auto t = [this](JT id) { return syncSpaceText(this, id); };
  column->addWidget(syncSpaceLabel(t(JT::ApproveIntro), AppTextRole::P,
                                   QStringLiteral("sync-space-approve-intro")));
  // Moving the field into a new row can take the keyboard focus from it, so the focus is noted
  // first and given back below. The field itself is made once, in the constructor, and its text
  // outlives each rebuild.
  const bool focused = field_->hasFocus();
  field_->setAccessibleName(t(JT::PairingCode));
  field_->setPlaceholderText(t(JT::PairingCodePlaceholder));
  field_->setEnabled(!busy_);
  column->addWidget(
      SettingsRow::field(t(JT::PairingCode), field_, QStringLiteral("sync-space-pair-code")));
  if (focused) field_->setFocus();
  if (busy_) {
    auto* bar = new AppProgressBar;
    bar->setObjectName(QStringLiteral("sync-space-busy"));
    column->addWidget(bar);
  }
  if (failed_) column->addWidget(syncSpaceFailure(this));
  auto* connectButton = syncSpaceButton(t(JT::ConnectDevice), AppButtonVariant::Primary,
                                        QStringLiteral("sync-space-lookup"));
  connectButton->setEnabled(!busy_);
  connect(connectButton, &QAbstractButton::clicked, this,
          [this] { detach(_lookup(), QStringLiteral("sync space approve")); });
  column->addWidget(connectButton, 0, Qt::AlignLeft);
}

// Runs in three steps: look the code up, ask for the group, approve. The loop body runs once; it
// is there so that a break leads to the shared ending, which clears busy_ and shows a failure,
// while co_return skips that ending.
QCoro::Task<void> SyncSpaceApprovePage::_lookup() {
  if (busy_) co_return;
  busy_ = true;
  failed_ = false;
  rebuild();
  QPointer<SyncSpaceApprovePage> self(this);
  std::shared_ptr<SpaceModel> space = space_;
  const std::optional<QString> owner = owner_;
  // Read before the first await, so the lookup uses the text as it was when the user pressed the
  // button or Enter.
  const QString text = field_->text();
  bool failed = false;
  do {
    std::optional<Json> found;
    QCoro::Task<Json> looking = space->lookupPairing(text);
    try {
      found = co_await std::move(looking);
    } catch (...) {
      failed = true;
      CDL_WARN("sync") << "A pairing lookup failed:"
                       << SpaceModel::failureCode(std::current_exception());
    }
    if (!self || !self->shown()) co_return;
    // Another account now: its device is not asked about, and nothing is shown as failed.
    if (space->accountId() != owner) {
      failed = false;
      break;
    }
    if (failed) break;
    // The page is not busy while the user chooses a group; busy_ is set again for the approval.
    busy_ = false;
    rebuild();

    const QString name = joinViewText(found, "name");
    const QString platform = joinViewText(found, "platform");
    const QString code = joinViewText(found, "code");
    const QString safety = joinViewText(found, "safety_code");
    const QString instruction = syncSpaceText(this, JT::ApproveIntro);
    // A device "Laptop" on "Linux" gives the introduction, an empty line, "Laptop (Linux)", the
    // code, and then the safety code if there is one, for the user to compare with the joining
    // device.
    QString details = instruction + QStringLiteral("\n\n") + name;
    if (!platform.isEmpty()) details += QStringLiteral(" (") + platform + QLatin1Char(')');
    details += QLatin1Char('\n') + code;
    if (!safety.isEmpty())
      details += QLatin1Char('\n') + syncSpaceText(this, JT::SafetyCode).arg(safety);
    if (!pickGroup_) break;
    // The copy lives in this coroutine's frame. A picker that is a lambda coroutine reads its
    // captures from the function object, which must therefore exist until the await ends, even if
    // the page is deleted.
    SpaceGroupPicker pick = pickGroup_;
    const QString title = syncSpaceText(this, JT::ConnectDevice);
    std::optional<SpaceApproveGroup> group;
    QCoro::Task<std::optional<SpaceApproveGroup>> picking =
        pick(this, space, title, title, name, details);
    try {
      group = co_await std::move(picking);
    } catch (...) {
      failed = true;
      CDL_WARN("sync") << "The watch groups did not load:"
                       << SpaceModel::failureCode(std::current_exception());
    }
    // busy_ is already false here, so leaving without the shared ending does not leave the page
    // locked.
    if (!self || !self->shown() || space->accountId() != owner) co_return;
    // No group means the user cancelled: the page goes back to its form with the typed code and no
    // failure.
    if (failed || !group) break;

    busy_ = true;
    rebuild();
    const QString publicKey = joinViewText(found, "public_key");
    // The code and key come from the lookup's answer, not from the field, whose text may be a
    // whole link. The group's name is none for an existing group.
    QCoro::Task<void> approving = space->approvePairing(
        code, publicKey.isEmpty() ? std::nullopt : std::optional<QString>(publicKey), group->id,
        group->name);
    try {
      co_await std::move(approving);
    } catch (...) {
      failed = true;
      CDL_WARN("sync") << "A pairing approval failed:"
                       << SpaceModel::failureCode(std::current_exception());
    }
    if (!self || !self->shown()) co_return;
    if (!failed) {
      // False is no failure here: openSpaceApprove() returns no value, so only the closing
      // matters.
      finish(false);
      co_return;
    }
  } while (false);
  if (failed) failed_ = true;
  busy_ = false;
  rebuild();
}

}  // namespace cdl
