/*
 * Lets the user line up subtitles from a side panel of the player page. The panel's builder wires
 * the controller's alignment and subtitle parts to the view, and its callbacks go back to the page
 * through a guarded pointer. While a run goes on, the page keeps its last known running state, so
 * that the end of the run can be told from other changes and announced once.
 */
#include "features/player/page/player_page_alignment.h"

#include <QPointer>
#include <QTimer>

#include "core/async/detach.h"
#include "features/player/page/player_page.h"
#include "features/player/widgets/player_controls.h"
#include "features/player/widgets/subtitle_alignment_panel.h"
#include "l10n/player_kit_texts.h"

namespace cdl::player {

namespace {

QCoro::Task<std::optional<QUrl>> alignmentNoFile() { co_return std::nullopt; }
QCoro::Task<void> alignmentNoSeek() { co_return; }

}  // namespace

QCoro::Task<std::optional<QUrl>> PlayerPage::pickSubtitleFileDialog() {
  QPointer<PlayerPage> self(this);
  // Copied into the coroutine frame, so the callable outlives the page while its task still runs.
  auto pick = options_.pickSubtitleFile;
  if (!pick) pick = [](QWidget* parent) { return pickSubtitleFile(parent); };
  panelOpened();
  QCoro::Task<std::optional<QUrl>> picking = pick(this);
  std::optional<QUrl> file;
  std::exception_ptr error;
  try {
    file = co_await std::move(picking);
  } catch (...) {
    // Held back rather than passed on at once, so that panelClosed() balances panelOpened() after
    // a failed dialog too.
    error = std::current_exception();
  }
  if (self) self->panelClosed();
  if (error) std::rethrow_exception(error);
  co_return file;
}

void PlayerPage::alignmentChanged() {
  const SubtitleAlignmentController& alignment = player_->alignment();
  // aligning_ still holds the state from the previous call, so this is true only on the step from
  // running to finished with a result; it must be updated after this test.
  if (aligning_ && !alignment.running() && alignment.result()) {
    QPointer<PlayerPage> self(this);
    // A run started before the timer fires changes the generation, and the toast for the older
    // result is then dropped.
    const int generation = alignment.generation();
    // After the frame that shows the result.
    QTimer::singleShot(0, this, [self, generation] {
      if (!self || !self->mounted_) return;
      const SubtitleAlignmentController& now = self->player_->alignment();
      if (now.generation() != generation || !now.result()) return;
      self->toast(playerKitText(self, now.result()->usable ? PlayerKitText::AlignmentReady
                                                           : PlayerKitText::AlignmentMoreEvidence),
                  false);
    });
  }
  aligning_ = alignment.running();
  rebuild();
}

void installAlignmentPanel(PlayerPage& page) {
  // One state for the views the host builds while the panel stays open.
  auto state = std::make_shared<SubtitleAlignmentPanelState>();
  PlayerPanelSpec spec;
  spec.ownsSidePanel = true;
  spec.build = [state](PlayerPage& host, int) -> QWidget* {
    QPointer<PlayerPage> self(&host);
    SubtitleAlignmentPanelInputs inputs;
    // Plain addresses of parts owned by the controller: the built view must not be used after the
    // controller is gone.
    inputs.alignment = &host.controller().alignment();
    inputs.subtitles = &host.controller().subtitles();
    inputs.pickFile = [self] { return self ? self->pickSubtitleFileDialog() : alignmentNoFile(); };
    inputs.onAddFile = [self] {
      if (self) detach(self->addSubtitleFile(), QStringLiteral("Subtitle file"));
    };
    inputs.onClose = [self] {
      if (self) self->closePanel();
    };
    inputs.onSeek = [self](playback::Micros position) {
      return self ? self->seekAbsolute(position) : alignmentNoSeek();
    };
    inputs.supportsDelays = [self] { return self && self->backend().supportsDelays(); };
    auto* panel = new SubtitleAlignmentPanel(std::move(inputs), state);
    auto* surface = new PlayerGlass(panel, QMargins(), 0);
    surface->setObjectName(QStringLiteral("panel-alignment"));
    return surface;
  };
  page.panels().set(PlayerPanel::alignment, std::move(spec));
}

}  // namespace cdl::player
