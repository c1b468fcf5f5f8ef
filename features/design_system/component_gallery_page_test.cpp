/*
 * Clicks the design system page's controls in a test window: the four buttons leave the navigator
 * at depth 1, the switch and the check box still toggle, and a disabled field takes neither focus
 * nor text.
 */
#include "features/design_system/component_gallery_page.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>

#include "tests/support/ui_host.h"
#include "ui/components/app_switch.h"

namespace cdl {
namespace {

TEST(ComponentGallery, NothingOnTheGalleryChangesAnything) {
  test::UiHost host;
  auto* page = new ComponentGalleryPage;
  host.showPage(page);
  EXPECT_EQ(page->title(), "Appearance");
  for (const char* name : {"gallery-save", "gallery-cancel", "gallery-manage", "gallery-delete"}) {
    auto* button = page->findChild<QAbstractButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    EXPECT_TRUE(button->isEnabled());
    test::click(button);
  }
  EXPECT_FALSE(page->findChild<QAbstractButton*>("gallery-loading")->isEnabled());
  auto* sw = page->findChild<AppSwitch*>("gallery-switch");
  test::click(sw);
  EXPECT_TRUE(sw->isChecked());
  auto* check = page->findChild<QCheckBox*>("gallery-check");
  test::click(check);
  // One click leaves the box unchecked, so the page has to create it checked; the switch has to
  // start off.
  EXPECT_FALSE(check->isChecked());
  auto* disabled = page->findChild<QLineEdit*>("gallery-disabled");
  test::click(disabled);
  QTest::keyClicks(disabled, "x");
  EXPECT_FALSE(disabled->hasFocus());
  EXPECT_TRUE(disabled->text().isEmpty());
  // Depth 1 means that no click above opened another page.
  EXPECT_EQ(host.navigator()->depth(), 1);
  test::screenshot(&host, "component_gallery_en_dark");
}

}  // namespace
}  // namespace cdl
