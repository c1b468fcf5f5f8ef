/*
 * Tests the source row, its actions menu, the source icons and the height rule of the
 * hidden-sources box. Widgets are put on a page of a test window, driven with clicks and keys, and
 * judged by their layout state, focus, colours and accessibility interfaces. The row and menu
 * tests share a harness that holds the window, and most rows come from one sample builder. Pending
 * events are processed after widgets are added, so that layout and size changes have arrived
 * before anything is read or pressed.
 */
#include "features/sources/view/widgets/source_list_widgets.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QSvgRenderer>
#include <QTest>
#include <QVBoxLayout>

#include "features/sources/view/hidden_connector_sources.h"
#include "features/sources/view/widgets/source_kind_icon.h"
#include "tests/support/shown_contrast.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/tokens/app_text_scale.h"

namespace cdl {
namespace {

// Keeps the test window alive for as long as the test's scope. Page and column are plain pointers
// that the struct does not delete; the column belongs to the page through its constructor
// argument.
struct RowWidgetsHarness {
  std::unique_ptr<test::UiHost> host;
  QWidget* page = nullptr;
  QVBoxLayout* column = nullptr;
  explicit RowWidgetsHarness(Brightness b = Brightness::Dark, const QString& locale = "en")
      : host(std::make_unique<test::UiHost>(b, locale)) {
    page = new QWidget;
    column = new QVBoxLayout(page);
    // Packs the added widgets at the top at their preferred height, instead of stretching a lone
    // row over the page.
    column->setAlignment(Qt::AlignTop);
    host->showPage(page);
  }
};

// Changes the shared text scale for one scope. The destructor restores the earlier factor even
// when a failed ASSERT leaves the test early, so later tests do not inherit it.
class ScopedTextScale {
 public:
  explicit ScopedTextScale(double f) : previous_(AppTextScale::factor()) {
    AppTextScale::setFactor(f);
  }
  ~ScopedTextScale() { AppTextScale::setFactor(previous_); }

 private:
  double previous_;
};

// Builds a row with every part filled in. An empty onTap gives a row that cannot be tapped. The
// row is returned without a parent, so the caller has to add it to a layout, which then adopts it.
SourceListRow* sampleSourceRow(std::function<void()> onTap, QList<SourceRowAction> actions,
                               bool menuEnabled = true) {
  SourceListRow::Parts parts;
  parts.title = QStringLiteral("Living room NAS");
  parts.leading = new SourceKindIcon(SourceKind::smb, 36);
  parts.subtitle = sourceRowText(QStringLiteral("SMB · 2 file sources"));
  parts.meta = sourceRowText(QStringLiteral("Ready"));
  parts.meta->setObjectName("row-meta");
  parts.trailing = new SourceActionsMenu(parts.title, std::move(actions), menuEnabled);
  parts.onTap = std::move(onTap);
  // A set value, not an empty optional: the tappable row is announced as expandable and currently
  // collapsed.
  parts.expanded = false;
  return new SourceListRow(std::move(parts));
}

// The cases sit on both sides of each limit. 479 is compact by width alone and 480 at 1.6 by scale
// alone, while exactly 480 and exactly 1.5 still count as wide. The static rule and a live row
// must agree.
TEST(SourceListRowTest, MetaMovesUnderTheSubtitleBelow480PixelsOrAboveTextScale15) {
  struct Case {
    int width;
    double scale;
    bool compact;
  };
  for (const Case c :
       {Case{479, 1.0, true}, Case{480, 1.0, false}, Case{480, 1.6, true}, Case{900, 1.5, false}}) {
    // Set before the row is built. Being declared ahead of the harness, it is also destroyed after
    // it, so the window is gone before the factor changes back.
    ScopedTextScale scale(c.scale);
    EXPECT_EQ(SourceListRow::compactFor(c.width, c.scale), c.compact) << c.width << " " << c.scale;
    RowWidgetsHarness h;
    auto* row = sampleSourceRow({}, {});
    h.column->addWidget(row);
    row->setFixedWidth(c.width);
    QApplication::processEvents();
    EXPECT_EQ(row->compact(), c.compact) << c.width;
    // Compact: the side text is inside the tap area; wide: at the right, at most 35 % wide.
    EXPECT_EQ(row->tapArea()->isAncestorOf(row->meta()), c.compact);
    if (!c.compact) {
      // The cap is 168 pixels for a width of 480 and 315 for 900. The maximum width is read
      // because a text as short as "Ready" would not reach the cap by itself.
      EXPECT_LE(row->meta()->maximumWidth(), int(c.width * 0.35));
    }
  }
}

TEST(SourceListRowTest, OnlyARowWithATapActionIsAButtonAndReactsToTaps) {
  RowWidgetsHarness h;
  int taps = 0, chosen = 0;
  auto* tappable = sampleSourceRow([&] { ++taps; }, {{"Edit", 0xE1F9, [&] { ++chosen; }, "edit"}});
  // Both menus count into the same variable, but this row's menu is the one opened below, so a
  // count of 1 comes from it.
  auto* plain = sampleSourceRow({}, {{"Edit", 0xE1F9, [&] { ++chosen; }, "edit2"}});
  h.column->addWidget(tappable);
  h.column->addWidget(plain);
  QApplication::processEvents();
  test::click(tappable->tapArea());
  test::click(plain->tapArea());
  EXPECT_EQ(taps, 1);
  auto* a = QAccessible::queryAccessibleInterface(tappable->tapArea());
  auto* b = QAccessible::queryAccessibleInterface(plain->tapArea());
  EXPECT_EQ(a->role(), QAccessible::Button);
  EXPECT_TRUE(a->state().expandable);
  EXPECT_FALSE(a->state().expanded);
  EXPECT_NE(b->role(), QAccessible::Button);
  // The plain row's menu still works.
  auto* menu = plain->findChild<SourceActionsMenu*>();
  test::click(menu->button());
  // Must be an ASSERT: popup() is null while the menu is closed, and the next line dereferences
  // it.
  ASSERT_TRUE(menu->isOpen());
  test::click(menu->popup()->findChild<QWidget*>("edit2"));
  EXPECT_FALSE(menu->isOpen());
  // Choosing an entry closes the menu first and runs the action afterwards, so the count is waited
  // for, whereas the closing can be checked at once.
  ASSERT_TRUE(test::waitUntil([&] { return chosen == 1; }));
}

TEST(SourceActionsMenuTest, EntriesKeepOrderDividersColoursAndFocus) {
  RowWidgetsHarness h;
  int ran = 0;
  // One entry per colour: destructive, muted for want of a callback, and normal. The destructive
  // one comes first to cover a divider with nothing above it.
  QList<SourceRowAction> actions{
      {"Delete", 0xE18E, [&] { ++ran; }, "first-delete", true},
      {"Rescan", 0xE145, {}, "rescan"},
      {"Edit", 0xE1F9, [&] { ++ran; }, "edit"},
  };
  auto* menu = new SourceActionsMenu("NAS", actions);
  h.column->addWidget(menu);
  QApplication::processEvents();
  EXPECT_EQ(menu->button()->toolTip(), "Actions for NAS");
  EXPECT_EQ(menu->button()->size(), QSize(48, 48));
  test::click(menu->button());
  ASSERT_TRUE(menu->isOpen());
  SourceActionsPopup* popup = menu->popup();
  // A destructive entry at the top still has its divider above it.
  EXPECT_EQ(popup->dividerCount(), 1);
  const auto entries = popup->entries();
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[0]->objectName(), "first-delete");
  const AppTheme& theme = AppTheme::of(menu);
  EXPECT_EQ(entries[0]->colorIn(theme), theme.colors.destructive);
  EXPECT_FALSE(entries[1]->isEnabled());
  EXPECT_EQ(entries[1]->colorIn(theme), theme.colors.mutedForeground);
  EXPECT_EQ(entries[2]->colorIn(theme), theme.colors.popoverForeground);
  // Opening moves the focus to the first entry, which is enabled here; the next test covers a menu
  // where no entry can take it.
  EXPECT_TRUE(entries[0]->hasFocus());
  test::screenshot(popup, "source_actions_menu_dark_en");
  // Pressing the button again closes the menu.
  test::click(menu->button());
  // The button lies outside the drop-down, where a press closes it as well. This guards against
  // the press closing the menu and the same click then opening it again.
  EXPECT_FALSE(menu->isOpen());
  EXPECT_EQ(ran, 0);
}

TEST(SourceActionsMenuTest, ADisabledMenuNeverOpensAndAllDisabledEntriesTakeNoFocus) {
  RowWidgetsHarness h;
  auto* closed = new SourceActionsMenu("A", {{"Edit", 0xE1F9, [] {}, "e"}}, false);
  auto* muted =
      new SourceActionsMenu("B", {{"Edit", 0xE1F9, {}, "e"}, {"Remove", 0xE18E, {}, "r", true}});
  h.column->addWidget(closed);
  h.column->addWidget(muted);
  QApplication::processEvents();
  EXPECT_FALSE(closed->button()->isEnabled());
  // Called directly because a disabled button receives no clicks; the menu itself has to refuse to
  // open.
  closed->toggle();
  EXPECT_FALSE(closed->isOpen());
  test::click(muted->button());
  ASSERT_TRUE(muted->isOpen());
  // A menu without a usable action still opens to show its entries. The destructive one is
  // disabled too, as it has no callback either.
  for (SourceActionEntry* entry : muted->popup()->entries()) {
    EXPECT_FALSE(entry->isEnabled());
    EXPECT_FALSE(entry->hasFocus());
  }
}

TEST(SourceKindIconTest, FiveKindsDrawTheirBrandImageAndTheOthersAColouredGlyph) {
  const QSet<SourceKind> brands{SourceKind::onedrive, SourceKind::dropbox, SourceKind::plex,
                                SourceKind::jellyfin, SourceKind::emby};
  RowWidgetsHarness h(Brightness::Light);
  auto* strip = new QWidget;
  auto* line = new QHBoxLayout(strip);
  // Relies on the kinds being numbered from 0 without gaps and on dlna being the last; a kind
  // added after it would go untested.
  for (int k = 0; k <= int(SourceKind::dlna); ++k) {
    const auto kind = SourceKind(k);
    // A kind has either a brand image or a glyph: glyph 0 goes with an image, and an empty image
    // path goes with a glyph and a valid colour.
    if (brands.contains(kind)) {
      EXPECT_EQ(SourceKindIcon::glyphOf(kind), 0u);
      // Loading the image shows that the path leads to a readable SVG, which a check for a
      // non-empty path would miss.
      QSvgRenderer renderer(SourceKindIcon::brandImageOf(kind));
      EXPECT_TRUE(renderer.isValid()) << SourceKindIcon::brandImageOf(kind).toStdString();
    } else {
      EXPECT_NE(SourceKindIcon::glyphOf(kind), 0u);
      EXPECT_TRUE(SourceKindIcon::glyphColorOf(kind).isValid());
      EXPECT_TRUE(SourceKindIcon::brandImageOf(kind).isEmpty());
    }
    auto* icon = new SourceKindIcon(kind, 36);
    EXPECT_EQ(icon->accessibleName(), source_kind::label(kind));
    line->addWidget(icon);
  }
  EXPECT_EQ(SourceKindIcon::glyphColorOf(SourceKind::smb), QColor("#2F80ED"));
  h.column->addWidget(strip);
  QApplication::processEvents();
  test::screenshot(strip, "source_kind_icons_light");
}

// The expected values fit 80 pixels times the count plus one, capped at 400: 0 gives 80, 2 gives
// 240, 5 would give 480 and 9 would give 800, so both are cut to 400.
TEST(HiddenConnectorSourcesTest, BoxHeightFollowsTheCount) {
  EXPECT_EQ(hiddenSourcesBoxHeight(0), 80);
  EXPECT_EQ(hiddenSourcesBoxHeight(2), 240);
  EXPECT_EQ(hiddenSourcesBoxHeight(5), 400);
  EXPECT_EQ(hiddenSourcesBoxHeight(9), 400);
}

TEST(SourceListRowTest, RowsInBothThemesAndLanguages) {
  for (const Brightness b : {Brightness::Light, Brightness::Dark})
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("zh_Hant")}) {
      const QString shot = QStringLiteral("source_list_rows_%1_%2")
                               .arg(b == Brightness::Dark ? "dark" : "light", locale);
      // Set before the window and rows exist, so their texts are made in this language, and undone
      // only after the harness is gone.
      test::ScopedLocale scoped(locale);
      RowWidgetsHarness h(b, locale);
      QList<SourceListRow*> rows;
      // One width on each side of the 480-pixel limit, so a single picture shows both layouts.
      for (int width : {640, 420}) {
        auto* row = sampleSourceRow([] {}, {{"Edit", 0xE1F9, [] {}, "edit"}});
        row->setFixedWidth(width);
        h.column->addWidget(row);
        rows << row;
      }
      QApplication::processEvents();
      const QImage shown = h.host->grab().toImage();
      // The title's place differs by language: it ends the English phrase and starts the Chinese
      // one.
      const QString actions = locale == "en" ? QStringLiteral("Actions for Living room NAS")
                                             : QStringLiteral("Living room NAS 的操作");
      for (SourceListRow* row : rows) {
        // Wide: the side text at the right of the tap area; narrow: under the subtitle.
        EXPECT_EQ(row->compact(), row->width() < 480) << shot.toStdString();
        EXPECT_EQ(row->tapArea()->isAncestorOf(row->meta()), row->compact());
        auto* menu = row->findChild<SourceActionsMenu*>();
        EXPECT_EQ(menu->button()->accessibleName(), actions);
        EXPECT_GE(test::shownContrast(shown, h.host.get(), menu->button()), 3.0)
            << shot.toStdString();
      }
      // Title, subtitle, side text and glyphs all stand out from the page.
      EXPECT_EQ(test::faintViews(h.host.get(), h.page), QStringList()) << shot.toStdString();
      test::screenshot(h.host.get(), shot);
    }
}

// Every interface a screen reader reaches from the window, depth first.
void sourceAccessibleTree(QAccessibleInterface* at, QList<QAccessibleInterface*>& out) {
  // Covers a window without an interface as well as a child() call that returns null.
  if (!at) return;
  out << at;
  for (int i = 0; i < at->childCount(); ++i) sourceAccessibleTree(at->child(i), out);
}

// Returns the first exact match in depth-first order, so a parent comes before a child of the same
// name. Null means that the name cannot be reached from this window.
QAccessibleInterface* sourceAccessibleNamed(QWidget* window, const QString& name) {
  QList<QAccessibleInterface*> all;
  sourceAccessibleTree(QAccessible::queryAccessibleInterface(window), all);
  for (QAccessibleInterface* at : all)
    if (at->text(QAccessible::Name) == name) return at;
  return nullptr;
}

TEST(SourceActionsMenuTest, TheKeyboardOpensItAndAScreenReaderReachesItAndItsEntries) {
  RowWidgetsHarness h;
  // Qt gives keyboard focus to widgets of the active window, so the hasFocus checks below depend
  // on this.
  QApplication::setActiveWindow(h.host.get());
  int rescans = 0, edits = 0;
  auto* row = sampleSourceRow({}, {{"Rescan", 0xE145, [&] { ++rescans; }, "rescan"},
                                   {"Edit", 0xE1F9, [&] { ++edits; }, "edit"}});
  h.column->addWidget(row);
  QApplication::processEvents();
  auto* menu = row->findChild<SourceActionsMenu*>();
  QAccessibleInterface* button = sourceAccessibleNamed(h.host.get(), "Actions for Living room NAS");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->role(), QAccessible::Button);
  EXPECT_EQ(sourceAccessibleNamed(h.host.get(), "Rescan"), nullptr);  // closed: no entries

  // Enter on the focused button opens the menu on its first entry, in the window's tree.
  menu->button()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(menu->button(), Qt::Key_Return);
  ASSERT_TRUE(menu->isOpen());
  const auto entries = menu->popup()->entries();
  EXPECT_TRUE(entries[0]->hasFocus());
  // Searched from the host window, which works because the drop-down lies inside that window
  // instead of being one of its own.
  QAccessibleInterface* rescan = sourceAccessibleNamed(h.host.get(), "Rescan");
  QAccessibleInterface* edit = sourceAccessibleNamed(h.host.get(), "Edit");
  ASSERT_TRUE(rescan && edit);
  EXPECT_FALSE(rescan->state().invisible);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(menu->popup())->role(), QAccessible::PopupMenu);

  // Down moves to the next entry; Escape closes and gives the focus back to the button.
  QTest::keyClick(entries[0], Qt::Key_Down);
  EXPECT_TRUE(entries[1]->hasFocus());
  QTest::keyClick(entries[1], Qt::Key_Escape);
  EXPECT_FALSE(menu->isOpen());
  EXPECT_TRUE(menu->button()->hasFocus());
  EXPECT_EQ(rescans + edits, 0);

  // Space opens it as well; Enter on an entry runs it and closes the menu.
  QTest::keyClick(menu->button(), Qt::Key_Space);
  ASSERT_TRUE(menu->isOpen());
  // The entries are fetched again, since popup() became null on Escape and the list taken earlier
  // must not be relied on.
  QTest::keyClick(menu->popup()->entries()[0], Qt::Key_Return);
  EXPECT_FALSE(menu->isOpen());
  ASSERT_TRUE(test::waitUntil([&] { return rescans == 1; }));

  // A press elsewhere in the window closes an open menu without running anything.
  test::click(menu->button());
  ASSERT_TRUE(menu->isOpen());
  // This row has no tap action, so the press has nothing to do but close the menu.
  QTest::mouseClick(row->tapArea(), Qt::LeftButton);
  EXPECT_FALSE(menu->isOpen());
  EXPECT_EQ(edits, 0);
}

}  // namespace
}  // namespace cdl
