/*
 * Keeps a form's fields in registration order and translates between their own identifiers and the
 * aliases shown outside. Clients and aliases are held in separate lists: attach() numbers the
 * enabled clients and returns their configurations under aliases, and a later fill goes back from
 * alias to identifier to client. An alias entry is never removed, which keeps it stable when its
 * field is unregistered and comes back.
 */
#include "ui/input/ordered_autofill_group.h"

#include <algorithm>

namespace cdl {

void OrderedAutofillGroup::registerClient(AutofillClient* client) {
  if (!client) return;
  // Registering an identifier again replaces the earlier client and moves it to the end; an alias
  // it already has stays the same. The pointer is not owned, so a client must be unregistered
  // before it is destroyed.
  unregisterClient(client->autofillId());
  clients_.push_back(client);
}

void OrderedAutofillGroup::unregisterClient(const QString& id) {
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [&](AutofillClient* c) { return c->autofillId() == id; }),
                 clients_.end());
}

QString OrderedAutofillGroup::alias(const QString& id) {
  for (const auto& [own, alias] : aliases_)
    if (own == id) return alias;
  // Past 999 the number grows a digit: wrapping to 000 would hand a later field the alias of the
  // first, and a fill meant for it would land in the first field.
  const QString made =
      QStringLiteral("cdl-autofill-") + QStringLiteral("%1").arg(nextAlias_++, 3, 10, QChar('0'));
  aliases_.append({id, made});
  return made;
}

AutofillConfiguration OrderedAutofillGroup::aliased(const AutofillConfiguration& configuration) {
  // Returns before alias() is called, so a disabled field uses up no number.
  if (!configuration.enabled) return configuration;
  AutofillConfiguration copy = configuration;
  copy.uniqueId = alias(configuration.uniqueId);
  return copy;
}

QList<AutofillConfiguration> OrderedAutofillGroup::autofillClients() {
  QList<AutofillConfiguration> out;
  for (AutofillClient* c : clients_) {
    const AutofillConfiguration config = c->configuration();
    if (config.enabled) out << aliased(config);
  }
  return out;
}

AutofillClient* OrderedAutofillGroup::getAutofillClient(const QString& id) const {
  // An identifier that matches no alias is tried as a field's own.
  QString own = id;
  for (const auto& [field, alias] : aliases_) {
    if (alias == id) {
      own = field;
      break;
    }
  }
  for (AutofillClient* c : clients_)
    if (c->autofillId() == own) return c;
  return nullptr;
}

AutofillConnection OrderedAutofillGroup::attach(AutofillClient* trigger) {
  // Numbers are given out before the trigger is looked at. Otherwise, starting from the third
  // field would give it 000 instead of 002.
  for (AutofillClient* c : clients_)
    if (c->configuration().enabled) alias(c->autofillId());
  AutofillConnection connection;
  // Without a trigger the connection keeps a default configuration and still lists the fields.
  if (trigger) connection.configuration = aliased(trigger->configuration());
  connection.fields = autofillClients();
  return connection;
}

bool OrderedAutofillGroup::autofill(const QString& id, const QString& value) {
  AutofillClient* client = getAutofillClient(id);
  if (!client) return false;
  client->autofill(value);
  return true;
}

}  // namespace cdl
