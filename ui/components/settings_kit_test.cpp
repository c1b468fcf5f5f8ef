/*
 * Checks the settings widgets by placing them in a test window of a chosen width and driving them
 * with clicks. The width selects the compact or the wide form, so several tests run the same
 * question or row in both. The fixture keeps a single window, and a new call to host() replaces
 * it. Overlays, page changes and answers arrive through the event loop, which is why most steps
 * wait for a condition before they look at the result.
 */
#include <gtest/gtest.h>

#include <QMenu>
#include <QPointer>
#include <QSignalSpy>

#include "core/async/detach.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"
#include "ui/tokens/app_text_scale.h"

namespace cdl {
namespace {

class SettingsKitTest : public ::testing::Test {
 protected:
  // The factor is not tied to a window, so a value left behind would change the layout of rows in
  // later tests.
  void TearDown() override { AppTextScale::setFactor(1.0); }
  // A window of a given width showing the widgets in a settings list.
  test::UiHost* host(int width, QList<QWidget*> children) {
    // The new window is built before the assignment destroys the old one. Pointers from an earlier
    // host() call must not be used after this.
    host_ = std::make_unique<test::UiHost>();
    auto* list = new SettingsListView;
    for (QWidget* c : children) list->addChild(c);
    host_->resize(width, 700);
    host_->showPage(new AppPage("Kit", list, {QStringLiteral("kit")}));
    return host_.get();
  }
  // Gives null while no sheet exists, which the tests use both to wait for a sheet and to prove
  // that there is none.
  QWidget* sheet() { return host_->findChild<QWidget*>("settings-sheet"); }
  std::unique_ptr<test::UiHost> host_;
};

// The limit is 24 pixels for 16 pixels of text: a factor of 1.5 gives exactly 24 and stays on one
// line, while 1.6 gives more and stacks. At 2.0 without a trailing control there is nothing to
// move, and the stacked flag works at any scale.
TEST_F(SettingsKitTest, RowsStackOnlyAboveTextScaleOnePointFiveAndOnlyWithATrailingControl) {
  struct Case {
    double scale;
    bool trailing, stackedFlag, expected;
  };
  for (const Case& c :
       {Case{1.0, true, false, false}, Case{1.5, true, false, false}, Case{1.6, true, false, true},
        Case{2.0, false, false, false}, Case{1.0, true, true, true}}) {
    // The factor has to be set before the row exists, because the row decides about stacking in
    // its constructor.
    AppTextScale::setFactor(c.scale);
    SettingsRow::Options o;
    if (c.trailing) o.trailing = new QLabel("On");
    o.stacked = c.stackedFlag;
    SettingsRow row("Label", o);
    EXPECT_EQ(row.isStacked(), c.expected) << c.scale << " trailing " << c.trailing;
  }
}

TEST_F(SettingsKitTest, SectionsHideHeadersUnderTheScopeAndDivideTheirRows) {
  auto* lone = new QLabel("free control");
  auto* plain = new SettingsSection("Titled", {new SettingsRow("a")}, "note");
  auto* three = new SettingsSection("Three", {new SettingsRow("a"), lone, new SettingsRow("c")});
  // The section is built before the scope becomes its ancestor, so its header is only hidden by
  // the events that follow.
  auto* scoped = new SettingsHeaderScope(
      true, new SettingsSection("Hidden", {new SettingsRow("a")}, "still here"));
  auto* row = new SettingsRow("both", {.icon = char32_t(0xE0F9), .leading = new QLabel("L")});
  host(800, {plain, three, scoped, new SettingsSection({}, {row})});

  EXPECT_TRUE(plain->headerShown());
  // A divider stands before each child except the first, so one child has none and three children
  // have two.
  EXPECT_EQ(plain->dividerCount(), 0);
  EXPECT_EQ(three->dividerCount(), 2);
  auto* hidden = scoped->findChild<SettingsSection*>();
  EXPECT_FALSE(hidden->headerShown());
  EXPECT_FALSE(hidden->header()->isVisible());
  EXPECT_TRUE(hidden->footnote()->isVisible());
  // A free control gets row margins from a wrapper; rows sit in the card directly.
  EXPECT_NE(lone->parentWidget(), three->card());
  EXPECT_EQ(three->children()[0]->parentWidget(), three->card());
  // The leading control wins over the icon.
  EXPECT_EQ(row->iconView(), nullptr);
  ASSERT_NE(row->leading(), nullptr);
}

// 599 and 600 are the two sides of the width limit. Both forms must report the same choice, though
// one goes through a sheet and the other through a popup menu.
TEST_F(SettingsKitTest, MenuRowIsASheetBelow600AndAMenuFrom600AndTheSheetCallbackRunsAfterClosing) {
  for (int width : {599, 600}) {
    SCOPED_TRACE(width);
    int chosen = -1;
    // Taken inside the callback, because by the time the test looks again the sheet would be gone
    // either way.
    bool sheetGoneAtCallback = false;
    auto* menuRow = new SettingsMenuRow(
        "Quality",
        {SettingsMenuItem{"High", [&] { chosen = 0; }, true},
         SettingsMenuItem{"Low",
                          [&] {
                            chosen = 1;
                            sheetGoneAtCallback = sheet() == nullptr || !sheet()->isVisible();
                          },
                          false}},
        QString("High"));
    auto* h = host(width, {new SettingsSection({}, {menuRow})});
    // The row is created before it has a window and may swap its inner row once it learns the
    // width. Pointers from row() and menu() are only read after this.
    test::waitUntil([&] { return menuRow->compact() == (width < 600); });
    EXPECT_EQ(menuRow->row()->chevronView() != nullptr, width < 600);
    test::click(menuRow->row());
    if (width < 600) {
      ASSERT_TRUE(test::waitUntil([&] { return sheet() && sheet()->isVisible(); }));
      EXPECT_FALSE(menuRow->menu());
      auto* title = sheet()->findChild<QLabel*>("settings-sheet-title");
      ASSERT_NE(title, nullptr);
      EXPECT_EQ(title->text(), "Quality");
      // Two actions need one divider between them.
      EXPECT_EQ(sheet()->findChildren<QFrame*>("settings-sheet-divider").size(), 1);
      test::screenshot(h, "settings_sheet_en_dark");
      // The action names count from 0, so this is the second item, "Low".
      test::click(sheet()->findChild<QWidget*>("sheet-action-1"));
      ASSERT_TRUE(test::waitUntil([&] { return chosen == 1; }));
      EXPECT_TRUE(sheetGoneAtCallback);
    } else {
      ASSERT_TRUE(test::waitUntil([&] { return menuRow->menu()->isVisible(); }));
      EXPECT_EQ(sheet(), nullptr);
      const auto actions = menuRow->menu()->actions();
      ASSERT_EQ(actions.size(), 2);
      EXPECT_TRUE(actions[0]->isChecked());
      // trigger() runs the connected callback directly, so the result can be checked without
      // waiting.
      actions[1]->trigger();
      EXPECT_EQ(chosen, 1);
      menuRow->menu()->hide();
    }
  }
}

// The same question is asked twice, first as a sheet that is dismissed and then as a dialog that
// is confirmed.
TEST_F(SettingsKitTest, TappingOutsideASheetCallsNothingAndACompactConfirmationIsThenFalse) {
  auto* h = host(400, {new SettingsSection({}, {new SettingsRow("x")})});
  // Empty means that no answer has come yet, which a plain bool could not tell apart from false.
  std::optional<bool> answer;
  // The lambda is a coroutine and takes everything as parameters, because these live in its frame
  // while captures would live only as long as the lambda object. The optional it writes to has to
  // outlive it.
  auto ask = [](QWidget* context, std::optional<bool>* out) -> QCoro::Task<void> {
    *out = co_await showSettingsConfirm(context, "Keep", "Remove", "Remove this source?", "Remove",
                                        true);
  };
  detach(ask(h, &answer), "test");
  ASSERT_TRUE(test::waitUntil([&] { return sheet() != nullptr; }));
  // The action line is drawn in the destructive colour; a tap above the card dismisses.
  QTest::mouseClick(sheet(), Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_TRUE(test::waitUntil([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);

  // On a wide window the same question is a dialog with a destructive confirm button.
  auto* wide = host(900, {new SettingsSection({}, {new SettingsRow("x")})});
  // Without the reset, the wait below would end at once on the answer from the sheet.
  answer.reset();
  detach(ask(wide, &answer), "test");
  QWidget* dialog = nullptr;
  // The condition also stores the dialog it finds, so the pointer is set once the wait succeeds.
  ASSERT_TRUE(
      test::waitUntil([&] { return (dialog = wide->findChild<QWidget*>("settings-dialog")); }));
  auto* confirm = dialog->findChild<AppButton*>("settings-dialog-confirm");
  EXPECT_EQ(confirm->variant(), AppButtonVariant::Destructive);
  test::click(confirm);
  ASSERT_TRUE(test::waitUntil([&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
}

// A choice must reach the caller even when the closed overlay is deleted before the caller resumes.
TEST_F(SettingsKitTest, AChoiceClickedInsideTheEventLoopReachesTheCaller) {
  struct Case {
    int width;
    const char* overlay;
    const char* button;
  };
  for (const Case& c : {Case{900, "settings-dialog", "settings-dialog-confirm"},
                        Case{900, "settings-form-dialog", "form-save"},
                        Case{400, "settings-sheet", "sheet-action-0"}}) {
    SCOPED_TRACE(c.button);
    auto* h = host(c.width, {new SettingsSection({}, {new SettingsRow("x")})});
    std::optional<int> answer;
    // Save stands at index 1, the answer expected from the form. The confirmation cases turn true
    // into 1, so all three share one check.
    const QList<SettingsDialogButton> buttons{
        {QStringLiteral("Cancel"), int(AppButtonVariant::Ghost), QStringLiteral("form-cancel")},
        {QStringLiteral("Save"), int(AppButtonVariant::Primary), QStringLiteral("form-save")}};
    auto ask = [](QWidget* context, bool form, QList<SettingsDialogButton> buttons,
                  std::optional<int>* out) -> QCoro::Task<void> {
      if (form) {
        QCoro::Task<int> dialog = showSettingsFormDialog(context, "Form", new QWidget, buttons);
        *out = co_await std::move(dialog);  // g++ 12: see docs/ARCHITECTURE.md
      } else {
        QCoro::Task<bool> confirm =
            showSettingsConfirm(context, "Keep", "Remove", "Remove this?", "Remove");
        const bool confirmed = co_await std::move(confirm);  // g++ 12: see docs/ARCHITECTURE.md
        *out = confirmed ? 1 : 0;
      }
    };
    const bool form = QLatin1String(c.overlay) == QLatin1String("settings-form-dialog");
    detach(ask(h, form, buttons, &answer), "test");
    QWidget* overlay = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (overlay = h->findChild<QWidget*>(c.overlay)); }));
    // The pointer turns null by itself if the button is deleted along with its overlay.
    QPointer<QWidget> button = overlay->findChild<QWidget*>(c.button);
    ASSERT_NE(button, nullptr);
    // The window system's dispatch may run deferred deletions before queued calls: the closed
    // overlay is gone by the time the caller would resume.
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    // Runs the pending deleteLater calls of all objects now. Other queued events stay in line
    // until waitUntil runs the loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(test::waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, 1);
  }
}

// Compact rows open a page on the navigator and wide rows open a menu, and the two treat a pick of
// the current key differently.
TEST_F(SettingsKitTest, ChoiceRowPagePicksOnlyANewKeyWhileTheMenuReportsEveryPick) {
  QStringList changes;
  const SettingsChoiceRow::Options options{{"dark", "Dark"}, {"light", "Light"}};
  auto* compact =
      new SettingsChoiceRow("Theme", "dark", options, [&](const QString& k) { changes << k; });
  auto* h = host(500, {new SettingsSection({}, {compact})});
  test::waitUntil([&] { return compact->compact(); });
  test::click(compact->row());
  // Depth 2 means the choice page lies over the first page. Depth 1 means a pick has closed it
  // again.
  ASSERT_TRUE(test::waitUntil([&] { return h->navigator()->depth() == 2; }));
  EXPECT_EQ(h->navigator()->top()->name, "SettingsChoicePage");
  QWidget* page = h->navigator()->top()->page;
  ASSERT_NE(page->findChild<QWidget*>("choice-dark")->findChild<QWidget*>("choice-check"), nullptr);
  test::click(page->findChild<QWidget*>("choice-dark"));
  ASSERT_TRUE(test::waitUntil([&] { return h->navigator()->depth() == 1; }));
  // "dark" was already the value, so the page closes without a report.
  EXPECT_TRUE(changes.isEmpty());
  test::click(compact->row());
  ASSERT_TRUE(test::waitUntil([&] { return h->navigator()->depth() == 2; }));
  test::click(h->navigator()->top()->page->findChild<QWidget*>("choice-light"));
  ASSERT_TRUE(test::waitUntil([&] { return changes == QStringList{"light"}; }));

  // Wide: the menu reports the current key too; an unknown value shows no current label.
  auto* wide =
      new SettingsChoiceRow("Theme", "sepia", options, [&](const QString& k) { changes << k; });
  host(800, {new SettingsSection({}, {wide})});
  ASSERT_NE(wide->menuRow(), nullptr);
  EXPECT_EQ(wide->currentLabel(), "");
  // With no known label there is no value to show, so the row falls back to the selector icon.
  EXPECT_NE(wide->menuRow()->findChild<QWidget*>("settings-menu-selector"), nullptr);
  wide->menuRow()->menu()->actions()[0]->trigger();
  // The list still holds "light" from the compact part, so only the last entry is compared.
  EXPECT_EQ(changes.last(), "dark");
  // Disabled: the label shows, taps do nothing.
  auto* off = new SettingsChoiceRow(
      "Theme", "dark", options, [&](const QString& k) { changes << k; }, {}, false);
  host(800, {new SettingsSection({}, {off})});
  ASSERT_NE(off->row(), nullptr);
  EXPECT_FALSE(off->row()->tappable());
}

TEST_F(SettingsKitTest, FormActionsOrderDestructiveFirstWideAndPrimaryOnTopCompact) {
  // The actions are given in the order P, D, S, which matches neither expected layout, so the
  // order seen must come from the widget.
  auto make = [] {
    return new FormActions({FormAction{"P", [] {}, FormActionKind::primary, "p"},
                            FormAction{"D", [] {}, FormActionKind::destructive, "d"},
                            FormAction{"S", {}, FormActionKind::secondary, "s"}},
                           FormStatus{FormStatusKind::error, "Could not save"});
  };
  // Reads the buttons in the order they appear on screen, left to right or top to bottom, and
  // joins their texts into one string.
  auto labels = [](FormActions* a, bool byY) {
    QList<AppButton*> buttons = a->buttons();
    std::sort(buttons.begin(), buttons.end(), [byY](AppButton* x, AppButton* y) {
      // Positions are mapped to the window because x() and y() only count from each button's own
      // parent.
      const QPoint px = x->mapTo(x->window(), QPoint()), py = y->mapTo(y->window(), QPoint());
      return byY ? px.y() < py.y() : px.x() < py.x();
    });
    QString out;
    for (AppButton* b : buttons) out += b->text();
    return out;
  };
  auto* wide = make();
  host(800, {wide});
  EXPECT_FALSE(wide->compact());
  EXPECT_EQ(labels(wide, false), "DSP");
  // An action without a callback gives a disabled button.
  EXPECT_FALSE(wide->findChild<AppButton*>("s")->isEnabled());
  ASSERT_NE(wide->statusLine(), nullptr);
  EXPECT_EQ(wide->statusLine()->objectName(), "form-status");
  EXPECT_LT(wide->statusLine()->x(), wide->buttons().front()->x());
  auto* compact = make();
  host(500, {compact});
  ASSERT_TRUE(test::waitUntil([&] { return compact->compact(); }));
  // The flag can change before the buttons have moved, so the layout gets a pass of the event loop
  // before positions are read.
  QApplication::processEvents();
  EXPECT_EQ(labels(compact, true), "PSD");
  EXPECT_GT(compact->statusLine()->y(), compact->buttons().front()->y());
}

}  // namespace
}  // namespace cdl
