/*
 * Sends Select key clicks to a line edit, a plain Enter-handling widget and a TvAction inside one
 * CinderluxApp, and counts how each reacts. Every click waits until its widget has the focus,
 * because the translated Enter goes to the application's focus widget. The test ends by opening
 * the component gallery through the app's navigator.
 */
#include "app/remote_select_as_enter.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include "app/cinderlux_app.h"
#include "features/design_system/component_gallery_page.h"
#include "tests/support/test_support.h"
#include "ui/adaptive/app_experience.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/components/app_button.h"
#include "ui/tv/tv_action.h"

namespace cdl {
namespace {

// A widget that reacts to Enter, as a plain button of a form does.
class EnterTarget : public QWidget {
 public:
  EnterTarget() { setFocusPolicy(Qt::StrongFocus); }
  int presses = 0;

 protected:
  // Select is ignored here so that it travels up to the parents, where it can come back as Return.
  // One click on Select therefore raises presses from 0 to 1, through the Return branch.
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Return) {
      ++presses;
      e->accept();
      return;
    }
    e->ignore();
  }
};

TEST(RemoteSelectAsEnter, SelectActsAsEnterWhereEnterIsHandledAndTvActionsTakeItThemselves) {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* field = new QLineEdit;
  auto* target = new EnterTarget;
  int actions = 0;
  auto* action =
      new TvAction(new QWidget, {.onPressed = [&] { ++actions; }, .semanticLabel = "Go"});
  layout->addWidget(field);
  layout->addWidget(target);
  layout->addWidget(action);
  CinderluxApp app(static_cast<AppThemeController*>(nullptr), page);
  app.show();
  int submitted = 0;
  QObject::connect(field, &QLineEdit::returnPressed, [&] { ++submitted; });

  field->setFocus();
  ASSERT_TRUE(test::waitUntil([&] { return field->hasFocus(); }));
  QTest::keyClick(field, Qt::Key_Select);
  EXPECT_EQ(submitted, 1);
  target->setFocus();
  ASSERT_TRUE(test::waitUntil([&] { return target->hasFocus(); }));
  QTest::keyClick(target, Qt::Key_Select);
  EXPECT_EQ(target->presses, 1);
  action->setFocus();
  ASSERT_TRUE(test::waitUntil([&] { return action->hasFocus(); }));
  QTest::keyClick(action, Qt::Key_Select);
  EXPECT_EQ(actions, 1);
  // The earlier counts must still be 1: the Select meant for the action may not reach the other
  // two widgets as an Enter.
  EXPECT_EQ(target->presses, 1);
  EXPECT_EQ(submitted, 1);

  // "/design-system" opens the gallery over the page, with a back button.
  ASSERT_TRUE(app.navigator()->pushNamed("/design-system"));
  auto* gallery = qobject_cast<ComponentGalleryPage*>(app.navigator()->currentWidget());
  ASSERT_NE(gallery, nullptr);
  EXPECT_TRUE(app.navigator()->canPop());
}

}  // namespace
}  // namespace cdl
