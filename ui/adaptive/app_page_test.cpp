/*
 * Drives real page widgets through a navigator, a plain window and no window at all, and checks
 * what the user and the assistant would see. The tests call processEvents after showing, pushing
 * or resizing, so that polish, layout and show events have run before sizes and visibility are
 * read. The last test stays with the context data and needs no visible window.
 */
#include "ui/adaptive/app_page.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "l10n/l10n.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/assistant_action.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"

namespace cdl {
namespace {

// The page has an empty body and no parent; a caller that puts it into a navigator or a layout
// hands it over there.
AppPage* page(const QString& title, PageContextData context = {QStringLiteral("settings")},
              QList<QWidget*> actions = {}) {
  return new AppPage(title, new QWidget, std::move(context), std::move(actions));
}

// Covers the back button's visibility at depth one and two, its text and height, and a click on it
// with and without a route that refuses.
TEST(AppPageTest, BackButtonOnlyAboveTheFirstPageAndRoutesMayRefuse) {
  setL10n(lookupAppLocalizations({"en", {}, {}}));  // no root view here: the process-wide texts
  AppNavigator nav;
  nav.resize(800, 600);
  nav.show();
  AppPage* first = page("First");
  nav.push(first);
  QCoreApplication::processEvents();
  // The first page has nothing below it to return to.
  EXPECT_FALSE(first->backButton()->isVisible());
  AppPage* second = page("Second");
  nav.push(second, "second");
  QCoreApplication::processEvents();
  EXPECT_TRUE(second->backButton()->isVisible());
  EXPECT_EQ(second->backButton()->toolTip(), "Back");
  EXPECT_EQ(second->backButton()->buttonHeight(), 40);
  QTest::mouseClick(second->backButton(), Qt::LeftButton);
  // The click popped the second page, so the first is current again.
  EXPECT_EQ(nav.depth(), 1);
  EXPECT_EQ(nav.currentWidget(), first);

  AppPage* stubborn = page("Stays");
  // The third argument decides whether the page may go; returning false makes maybePop keep it, so
  // the depth stays at 2 after the click.
  nav.push(stubborn, "stays", [] { return false; });
  QCoreApplication::processEvents();
  QTest::mouseClick(stubborn->backButton(), Qt::LeftButton);
  EXPECT_EQ(nav.depth(), 2);
}

TEST(AppPageTest, HeaderInsetsAndTheAssistantButtonFollowTheirScope) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  int opened = 0;
  std::shared_ptr<PageContextSource> handed;
  // The action is a child of the window, which puts it in scope for pages inside that window and
  // lets the window delete it.
  auto* action = new AssistantAction(
      QStringLiteral("Ask"), [&] { ++opened; },
      [&](std::shared_ptr<PageContextSource> s) { handed = std::move(s); }, &window);
  auto* save = new AppButton(QStringLiteral("Save"));
  AppPage* withAction =
      page("A page with a long title that wraps", {QStringLiteral("settings")}, {save});
  layout->addWidget(withAction);
  window.resize(800, 600);
  window.show();
  QCoreApplication::processEvents();
  // The button was made without a height; the page's constructor set it.
  EXPECT_EQ(save->buttonHeight(), 40);
  ASSERT_EQ(withAction->assistantButton()->action(), action);
  EXPECT_EQ(withAction->assistantButton()->size(), QSize(40, 40));
  EXPECT_TRUE(withAction->titleView()->wordWrap());
  EXPECT_EQ(withAction->header()->layout()->contentsMargins().left(), 24);
  auto* button = qobject_cast<AppButton*>(withAction->assistantButton()->button());
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->toolTip(), "Ask");
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(opened, 1);
  ASSERT_TRUE(handed);
  // The context was given no title, so the source carries the header's.
  EXPECT_EQ(handed->read()["title"], "A page with a long title that wraps");
  action->setLabel(QStringLiteral("Ask me"));
  // The label reaches the same button object through changed() and refresh(), which does not
  // rebuild it; that is why the pointer taken above is still good here.
  EXPECT_EQ(button->toolTip(), "Ask me");

  // One pixel below 600, where the page inset drops from 24 to 16.
  window.resize(599, 600);
  QCoreApplication::processEvents();
  EXPECT_EQ(withAction->header()->layout()->contentsMargins().left(), 16);

  // No widget above this page carries an action, so the assistant button shrinks to nothing.
  AppPage alone("Alone", new QWidget, {QStringLiteral("sources")});
  alone.resize(600, 400);
  alone.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(alone.assistantButton()->action(), nullptr);
  EXPECT_EQ(alone.assistantButton()->size(), QSize(0, 0));
}

// Checks that a copy already read is independent of the source, that a page keeps one source
// object for life, and how encoding hides addresses and cuts long texts.
TEST(PageContextTest, SourcesHandOutCopiesAndFollowTheRebuiltPage) {
  PageContextData data{QStringLiteral("library_grid"), QStringLiteral("Films"), Json{{"id", "m1"}},
                       Json{{"tags", Json::array({"a", "b"})}}};
  AppPage shown("Header text", new QWidget, data);
  auto source = PageContextScope::maybeOf(shown.body());
  ASSERT_TRUE(source);
  Json first = source->read();
  EXPECT_EQ(first["schemaVersion"], 1);
  EXPECT_EQ(first["title"], "Films");  // its own title wins over the header's
  // Changes the copy only: it now has three tags while the source still has two.
  first["state"]["tags"].push_back("c");
  EXPECT_EQ(source->read()["state"]["tags"].size(), 2u);
  data.state = Json{{"selected", 3}};
  shown.setPageContext(data);
  EXPECT_EQ(PageContextScope::maybeOf(shown.body()), source);  // the same source object
  EXPECT_EQ(source->read()["state"]["selected"], 3);
  // The rebuilt page has replaced the state in the source, yet the earlier copy keeps its three
  // tags.
  EXPECT_EQ(first["state"]["tags"].size(), 3u);

  AppPage untitled("Shown title", new QWidget, {QStringLiteral("settings")});
  EXPECT_EQ(PageContextScope::maybeOf(untitled.body())->read()["title"], "Shown title");
  // A widget with no page above it has no source.
  QWidget outside;
  EXPECT_FALSE(PageContextScope::maybeOf(&outside));

  PageContextData big{
      QStringLiteral("x"), std::nullopt,
      Json{{"url", "see https://host.example/path?token=1"}, {"long", std::string(500, 'z')}}};
  const Json encoded = big.toJson();
  // Only the address is replaced; the word before it stays.
  EXPECT_EQ(encoded["entity"]["url"], "see [address hidden]");
  // The 500 characters were cut to 200.
  EXPECT_EQ(encoded["entity"]["long"].get<std::string>().size(), 200u);
  // A missing title is left out, not written as null or an empty text.
  EXPECT_FALSE(encoded.contains("title"));
}

}  // namespace
}  // namespace cdl
