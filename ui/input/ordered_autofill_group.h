#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace cdl {

// What a field tells the platform's autofill when input starts.
struct AutofillConfiguration {
  QString uniqueId;
  bool enabled = true;
  QStringList hints;
  QString hintText;
  QString value;
};

// One field of a form as autofill sees it.
class AutofillClient {
 public:
  virtual ~AutofillClient() = default;
  virtual QString autofillId() const = 0;
  virtual AutofillConfiguration configuration() const = 0;
  virtual void autofill(const QString& value) = 0;
};

// What an attach hands the platform: the starting field's configuration and every field's.
struct AutofillConnection {
  AutofillConfiguration configuration;
  QList<AutofillConfiguration> fields;
};

// An autofill group that shows the platform its fields under aliases "cdl-autofill-000",
// "-001", … in the order the fields registered, stable while the group lives. No platform of
// this build has credential autofill, so nothing hands the connection on yet.
class OrderedAutofillGroup {
 public:
  void registerClient(AutofillClient* client);
  void unregisterClient(const QString& id);

  // The alias of an identifier, made on first use from the next number.
  QString alias(const QString& id);
  // The configuration under its alias; unchanged when autofill is off for it.
  AutofillConfiguration aliased(const AutofillConfiguration& configuration);
  // The registered clients with autofill on, in registration order, under their aliases.
  QList<AutofillConfiguration> autofillClients();
  // The client of an alias or of a field's own identifier; null for neither.
  AutofillClient* getAutofillClient(const QString& id) const;
  // Aliases every autofill field (in registration order), then connects from the starting field.
  AutofillConnection attach(AutofillClient* trigger);
  // Fills the field behind an alias; false when none answers to it.
  bool autofill(const QString& id, const QString& value);

 private:
  std::vector<AutofillClient*> clients_;
  QList<QPair<QString, QString>> aliases_;  // own id, alias; insertion order
  int nextAlias_ = 0;
};

}  // namespace cdl
