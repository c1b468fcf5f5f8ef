// The fake platform's Connector binding routes, with simulated Connectors.
#include "data/sync/space_crypto.h"
#include "tests/support/fake_platform.h"

namespace cdl::test {

namespace {

// A body that is not an object, lacks the field or holds a non-string there yields an empty code,
// so malformed requests go on to the same code lookup as well-formed ones.
QString bindingCodeOf(const Json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("userCode");
  return it != body.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

}  // namespace

// Derived from the seed on each call, so it follows if a test replaces the seed.
QString FakePlatform::SimulatedConnector::publicKey() const {
  return SpaceCrypto::pairingKeyPairFromSeed(seed).publicKey;
}

FakePlatform::SimulatedConnector& FakePlatform::addConnector(const QString& code,
                                                             const QString& name,
                                                             const QString& purpose) {
  // Adding a code a second time starts it over: the assignment wipes the approvals, envelope and
  // approver recorded so far, and a new seed changes the public key.
  SimulatedConnector& connector = connectors_[code];
  connector = SimulatedConnector{};
  connector.name = name;
  connector.purpose = purpose;
  connector.seed = SpaceCrypto::newPairingKeyPair().seed;
  return connector;
}

FakePlatform::SimulatedConnector* FakePlatform::connector(const QString& code) {
  auto it = connectors_.find(code);
  return it == connectors_.end() ? nullptr : &*it;
}

void FakePlatform::installConnectorRoutes() {
  // Builds both handlers from one body; the flag is captured by value because the handler outlives
  // this call.
  auto binding = [this](bool approve) {
    return [this, approve](const PlatformRequest& r) {
      auto authorized = authorize(r);
      if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
      const Session& session = *std::get<Session*>(authorized);
      const QString code = bindingCodeOf(r.body);
      PlatformAnswer answer;
      // A simulated Connector takes precedence over an entry of the same code in connectorCodes_.
      if (SimulatedConnector* connector = this->connector(code)) {
        if (!approve) {
          answer.body = {{"name", toStd(connector->name)}, {"purpose", toStd(connector->purpose)}};
          return answer;
        }
        ++connector->approvals;
        // A repeated approval is accepted: it raises the count and overwrites the envelope and
        // approver of the one before.
        connector->keyEnvelope = r.body.value("keyEnvelope", Json());
        const QString space = spaceOf(session);
        connector->approvedBy = space.isEmpty() ? session.subject : space;
        answer.body = {{"approved", true}};
        return answer;
      }
      if (!connectorCodes_.contains(code)) return PlatformAnswer::error(400, "invalid_challenge");
      // For these plain codes, lookup returns the stored JSON and approval is acknowledged without
      // being recorded.
      answer.body = approve ? Json{{"approved", true}} : connectorCodes_.value(code);
      return answer;
    };
  };
  route("POST", "/v1/remote-access/account/connector-bindings/lookup", binding(false));
  route("POST", "/v1/remote-access/account/connector-bindings/approve", binding(true));
}

}  // namespace cdl::test
