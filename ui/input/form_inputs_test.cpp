/*
 * Tests the form inputs from the outside: the secret field with its controller, the settings text
 * field with a default, and the autofill group's aliases. The secret tests run a loader to
 * completion, then type and click on a hosted page and compare the widget with the controller. The
 * autofill tests use a small in-memory client and follow a fill from alias to field.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "core/async/detach.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_button.h"
#include "ui/input/ordered_autofill_group.h"
#include "ui/input/secret_input.h"

namespace cdl {
namespace {

QCoro::Task<bool> yes() { co_return true; }
// The co_return is never reached, but it makes this a coroutine: the exception is kept in the task
// and rethrown where it is awaited, instead of leaving the call itself.
QCoro::Task<bool> fails() {
  throw std::runtime_error("keyring locked");
  co_return true;
}

TEST(SecretInput, AStoredSecretIsOnlyKnownToExistAndRevealAndCopyActOnTypedText) {
  test::UiHost host;
  auto* controller = new SecretController(&host);
  test::run(controller->loadStored(yes));
  auto* input = new SecretInput(controller, "Password", true, true);
  host.showPage(input);
  // The field shows a fixed mask, never a stored secret, and nothing is new to save.
  EXPECT_TRUE(controller->hasStored());
  EXPECT_TRUE(input->field()->text().isEmpty());
  EXPECT_EQ(input->field()->placeholderText(), SecretController::kStoredMask);
  EXPECT_TRUE(controller->edited().isEmpty());
  EXPECT_EQ(input->field()->echoMode(), QLineEdit::Password);
  // Copying is allowed for this input, yet the button stays hidden while the text is obscured.
  EXPECT_FALSE(input->copyButton()->isVisible());
  EXPECT_EQ(input->revealButton()->accessibleName(), "Show password");

  // Real key events are needed: the controller listens to textEdited, which QLineEdit does not
  // emit for setText().
  QTest::keyClicks(input->field(), "  new-pw ");
  EXPECT_EQ(controller->edited(), "new-pw");
  test::click(input->revealButton());
  EXPECT_EQ(input->field()->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(input->revealButton()->accessibleName(), "Hide password");
  ASSERT_TRUE(input->copyButton()->isVisible());
  test::click(input->copyButton());
  // The clipboard gets the field's text with its spaces, unlike edited(), which trims it to
  // "new-pw".
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "  new-pw ");
  EXPECT_EQ(host.toast(), "Password copied");
}

TEST(SecretInput, AFailingLoaderLeavesNoStoredSecretAndTypedTextStays) {
  test::UiHost host;
  auto* controller = new SecretController(&host);
  // Typed before the load ends, to show that the loader's outcome touches the stored flag and not
  // the text.
  controller->setText("typed first");
  test::run(controller->loadStored(fails));
  EXPECT_FALSE(controller->hasStored());
  EXPECT_EQ(controller->text(), "typed first");
  auto* input = new SecretInput(controller, "Password", true, false);
  host.showPage(input);
  EXPECT_EQ(input->field()->placeholderText(), "Password");
  test::click(input->revealButton());
  EXPECT_FALSE(input->copyButton()->isVisible());  // copying not allowed
  // Saving an empty field keeps what was stored.
  controller->setText("");
  // edited() is empty here, so markSaved() returns early and the flag keeps its value, false in
  // this case.
  controller->markSaved();
  EXPECT_FALSE(controller->hasStored());
  controller->setText("x");
  controller->markSaved();
  EXPECT_TRUE(controller->hasStored());
}

TEST(SettingsTextInput, ADefaultTextIsThePlaceholderAndTheValueOfAnEmptyField) {
  // When both are given, the default text takes the placeholder's place.
  SettingsTextInput input("ignored", QString("auto"));
  EXPECT_EQ(input.placeholderText(), "auto");
  input.setText("   ");
  EXPECT_EQ(input.resolved(), "auto");
  input.setText(" 8080 ");
  EXPECT_EQ(input.resolved(), "8080");
}

// A client whose configuration carries the same identifier as autofillId(). The group relies on
// that match: attach() makes aliases from autofillId(), while aliased() looks them up by uniqueId.
class Field : public AutofillClient {
 public:
  Field(QString id, bool enabled = true) : id_(std::move(id)), enabled_(enabled) {}
  QString autofillId() const override { return id_; }
  AutofillConfiguration configuration() const override {
    return {id_, enabled_, {"username"}, "hint", value};
  }
  void autofill(const QString& v) override { value = v; }
  QString value;

 private:
  QString id_;
  bool enabled_;
};

TEST(OrderedAutofillGroup, AliasesFollowRegistrationAndSurviveLaterAttaches) {
  OrderedAutofillGroup group;
  Field user("u"), pass("p"), code("c"), off("x", false);
  // The disabled field is registered third and takes no number, so code gets 002 rather than 003.
  for (Field* f : {&user, &pass, &off, &code}) group.registerClient(f);
  // Attaching from the last field first shows that numbers follow registration and not the order
  // of attaching.
  const AutofillConnection first = group.attach(&code);
  EXPECT_EQ(first.configuration.uniqueId, "cdl-autofill-002");
  QStringList ids;
  for (const auto& f : first.fields) ids << f.uniqueId;
  EXPECT_EQ(ids, (QStringList{"cdl-autofill-000", "cdl-autofill-001", "cdl-autofill-002"}));
  EXPECT_EQ(group.attach(&user).configuration.uniqueId, "cdl-autofill-000");
  // A field without autofill keeps its own configuration and is not listed.
  EXPECT_EQ(group.attach(&off).configuration.uniqueId, "x");
  // Lookup accepts the alias as well as the field's own identifier.
  EXPECT_EQ(group.getAutofillClient("cdl-autofill-001"), &pass);
  EXPECT_EQ(group.getAutofillClient("p"), &pass);
  EXPECT_EQ(group.getAutofillClient("nope"), nullptr);
  EXPECT_TRUE(group.autofill("cdl-autofill-001", "secret"));
  EXPECT_EQ(pass.value, "secret");
}

TEST(OrderedAutofillGroup, PastNineHundredNinetyNineAliasesGrowADigitInsteadOfWrapping) {
  OrderedAutofillGroup group;
  // The group keeps raw pointers, so the fields live on the heap, where their addresses survive
  // the growth of the vector.
  std::vector<std::unique_ptr<Field>> fields;
  for (int i = 0; i < 1001; ++i) {
    fields.push_back(std::make_unique<Field>(QString("f%1").arg(i)));
    group.registerClient(fields.back().get());
  }
  // One attach numbers f0 to f1000 in order. Without it, the alias() call for f999 below would
  // make the first alias, 000.
  group.attach(fields.front().get());
  EXPECT_EQ(group.alias("f999"), "cdl-autofill-999");
  EXPECT_EQ(group.alias("f1000"), "cdl-autofill-1000");
  // A fill for the 1001st field reaches it, not the first.
  EXPECT_TRUE(group.autofill(group.alias("f1000"), "late"));
  EXPECT_EQ(fields.back()->value, "late");
  EXPECT_TRUE(fields.front()->value.isEmpty());
}

}  // namespace
}  // namespace cdl
