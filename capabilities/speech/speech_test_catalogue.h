#pragma once
// A small catalogue of generated models for the speech tests, served by a fake HTTPS origin.
#include <QFile>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "capabilities/speech/asr_model_store.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/test_support.h"

namespace cdl::test {

// Trusted by this process; its files go at exit.
inline const TestCa& speechTestCa() {
  static const struct Trusted {
    TestCa ca;
    Trusted() { ca.trustInThisProcess(); }
  } trusted;
  return trusted.ca;
}

struct CatalogueModel {
  QString id;
  QString file;
  QString source;  // the generated file it describes
};

// Writes a catalogue of the given models (their real sizes and digests) and makes it this
// process's catalogue; undone on destruction.
class SpeechTestCatalogue {
 public:
  SpeechTestCatalogue(const QString& dir, const QString& origin,
                      const std::vector<CatalogueModel>& models) {
    nlohmann::json doc;
    doc["origin"] = origin.toStdString();
    doc["models"] = nlohmann::json::array();
    for (const auto& m : models) {
      doc["models"].push_back({{"id", m.id.toStdString()},
                               {"file", m.file.toStdString()},
                               {"bytes", QFile(m.source).size()},
                               {"sha256", AsrModelStore::sha256File(m.source).toStdString()},
                               {"label", m.id.toStdString()}});
    }
    path_ = dir + "/catalogue.json";
    writeFile(path_, QByteArray::fromStdString(doc.dump()));
    qputenv("CDL_TEST_ASR_MODEL_CATALOGUE", path_.toUtf8());
  }
  ~SpeechTestCatalogue() { qunsetenv("CDL_TEST_ASR_MODEL_CATALOGUE"); }

 private:
  QString path_;
};

}  // namespace cdl::test
