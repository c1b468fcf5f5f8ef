/*
 * Tests the registry, argument parsing and the schema subset by building small tools and comparing
 * results with exact texts. The helpers build tools around a handler that does nothing and turn a
 * refused parse into its data map, so a test can compare the whole map at once. Tables of cases
 * pin down single rules. The last test runs every pairing of its schemas and values through ajv in
 * a node process and expects the same verdicts.
 */
#include "capabilities/assistant/tool_registry.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "core/assistant/json_size.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

// Fills the handler slot of each tool; the tests here check definitions and arguments and do not
// run it.
QCoro::Task<OrderedJson> answerEmpty(OrderedJson, ToolExecution) { co_return OrderedJson::object(); }

// Errors of the RegisteredTool constructor pass straight through, which the refusal tests rely on.
RegisteredTool fieldTool(QString name, std::vector<std::pair<QString, ToolField>> fields = {},
                         ToolOptions options = {}) {
  return RegisteredTool(std::move(name), QStringLiteral("A tool."), std::move(fields), answerEmpty,
                        std::move(options));
}

// Leaves the fields empty, since a schema next to fields is itself refused.
RegisteredTool schemaTool(const char* schema) {
  ToolOptions options;
  options.schema = OrderedJson::parse(schema);
  return fieldTool(QStringLiteral("external"), {}, options);
}

// Returns the data map of the ToolFailure that parse throws, and its code when asked for. If the
// arguments are accepted, the test is marked failed, null is returned and the code stays as it
// was.
OrderedJson refusal(const RegisteredTool& tool, const std::string& arguments,
                    QString* code = nullptr) {
  try {
    tool.parse(QString::fromStdString(arguments));
  } catch (const ToolFailure& f) {
    if (code) *code = f.code();
    return f.data();
  }
  // Cut to 80 characters because one test sends more than 16000.
  ADD_FAILURE() << "accepted " << arguments.substr(0, 80);
  return nullptr;
}

// Bars a single name, so one registry can show both policy outcomes.
class RefusingPolicy : public ToolPolicy {
 public:
  ToolDecision decide(const QString& tool) override {
    return tool == QLatin1String("blocked") ? ToolDecision::policyChanged : ToolDecision::allowed;
  }
};

TEST(ToolRegistry, HoldsNinetySixToolsAndOffersOnlyAvailableAllowedOnes) {
  ToolRegistry registry;
  for (int i = 0; i < 96; ++i) registry.add(fieldTool(QStringLiteral("tool_%1").arg(i)));
  // The message is compared as well as the type, because std::invalid_argument derives from
  // std::logic_error and a duplicate error would land in the same catch.
  try {
    registry.add(fieldTool(QStringLiteral("tool_96")));
    ADD_FAILURE() << "the 97th tool was added";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Tool limit exceeded");
  }
  // The registry is full and the name is taken, so both errors would apply; the message shows
  // which check runs first.
  try {
    registry.add(fieldTool(QStringLiteral("tool_3")));
    ADD_FAILURE() << "a duplicate was added";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Duplicate tool");  // checked before the limit
  }
  EXPECT_EQ(registry.size(), 96);
  // Removing one tool frees a place. The new tool goes to the end, so the first one listed is now
  // tool_1.
  EXPECT_TRUE(registry.remove(QStringLiteral("tool_0")));
  registry.add(fieldTool(QStringLiteral("tool_96")));
  EXPECT_EQ(registry.available().first().name, QStringLiteral("tool_1"));  // registration order

  ToolRegistry small;
  // Each of the first two tools is held back for a different reason: "hidden" by its own
  // availability, "blocked" by the policy. Only "shown" passes both.
  ToolOptions off;
  off.available = [] { return false; };
  small.add(fieldTool(QStringLiteral("hidden"), {}, off));
  small.add(fieldTool(QStringLiteral("blocked")));
  small.add(fieldTool(QStringLiteral("shown")));
  // Set after the tools were added, which works because decisions are made when asked for and not
  // when a tool is added.
  small.setPolicy(std::make_shared<RefusingPolicy>());
  // ASSERT stops the test here, so the index below is not used on an empty list.
  ASSERT_EQ(small.available().size(), 1);
  EXPECT_EQ(small.available()[0].name, QStringLiteral("shown"));
  // find() still returns a tool that available() leaves out.
  EXPECT_TRUE(small.find(QStringLiteral("hidden")));
  EXPECT_EQ(small.decide(QStringLiteral("blocked")), ToolDecision::policyChanged);
}

TEST(ToolRegistry, RefusesBadNamesFieldsAndSchemas) {
  // One letter and 63 more make 64 characters, the longest name allowed.
  const QString longest = QStringLiteral("a") + QString(63, QLatin1Char('b'));
  EXPECT_NO_THROW(fieldTool(longest));
  // Each name breaks one rule: 65 characters, a capital, a leading digit, a leading underscore, a
  // hyphen, and no characters at all.
  for (const QString& name : {longest + QStringLiteral("b"), QStringLiteral("Tool"),
                              QStringLiteral("1tool"), QStringLiteral("_tool"),
                              QStringLiteral("my-tool"), QString()})
    EXPECT_THROW(fieldTool(name), std::invalid_argument) << name.toStdString();
  // The type is set by hand because no ToolField factory makes an array field.
  ToolField list;
  list.type = QStringLiteral("array");
  EXPECT_THROW(fieldTool(QStringLiteral("t"), {{QStringLiteral("x"), list}}), std::invalid_argument);
  // The schema and the field would each be fine alone; it is having both that is refused.
  ToolOptions both;
  both.schema = OrderedJson::parse(R"({"type":"object"})");
  EXPECT_THROW(fieldTool(QStringLiteral("t"), {{QStringLiteral("x"), ToolField::boolean()}}, both),
               std::invalid_argument);
  // An array schema lies within the subset, but a tool's arguments must be an object.
  EXPECT_THROW(schemaTool(R"({"type":"array"})"), std::invalid_argument);
  EXPECT_THROW(schemaTool(R"({"type":"object","oneOf":[]})"), std::invalid_argument);
}

TEST(ToolRegistry, ParsesArgumentsIntoTheProblemsMap) {
  const RegisteredTool search = fieldTool(
      QStringLiteral("search"), {{QStringLiteral("query"), ToolField::string(true)},
                                 {QStringLiteral("limit"), ToolField::integer(false, 1, 20)}});
  // Compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(compactJson(search.model().parameters),
            R"({"type":"object","properties":{"query":{"type":"string","minLength":1,"maxLength":200},)"
            R"("limit":{"type":"integer","minimum":1,"maximum":20}},"required":["query"],"additionalProperties":false})");
  // One call shows all three kinds of problem. "expected" lists the missing key before the invalid
  // one and says nothing of "extra".
  EXPECT_EQ(compactJson(refusal(search, R"({"limit": 50, "extra": true})")),
            R"({"missing":["query"],"unknown":["extra"],"invalid":["limit"],"expected":)"
            R"({"query":{"type":"string","minLength":1,"maxLength":200},"limit":{"type":"integer","minimum":1,"maximum":20}}})");
  QString code;
  // Unfinished and empty text both fail in decoding, before any field is looked at, so the data
  // map stays empty.
  for (const char* broken : {"{", ""}) {
    EXPECT_EQ(refusal(search, broken, &code), OrderedJson::object());
    EXPECT_EQ(code, QStringLiteral("invalidJson"));
  }
  // The first three are valid JSON but not objects. The last is an object with a known key, yet at
  // 16400 letters plus 12 characters around them it exceeds the limit of 16384 and is refused
  // before decoding.
  for (const std::string& notObject :
       {std::string("[]"), std::string("null"), std::string("3"),
        "{\"query\":\"" + std::string(16400, 'q') + "\"}"}) {
    EXPECT_EQ(refusal(search, notObject, &code), OrderedJson::object());
    EXPECT_EQ(code, QStringLiteral("invalidArguments"));
  }
  // Arguments come back unchanged, no defaults filled in; null counts as present and fails.
  EXPECT_EQ(compactJson(search.parse(QStringLiteral(R"({"query":"heat"})"))), R"({"query":"heat"})");
  EXPECT_EQ(refusal(search, R"({"query":null})")["invalid"], OrderedJson::array({"query"}));
  // With no required field, an empty object is a complete call.
  const RegisteredTool optional =
      fieldTool(QStringLiteral("opt"), {{QStringLiteral("n"), ToolField::integer()}});
  EXPECT_EQ(optional.parse(QStringLiteral("{}")), OrderedJson::object());

  struct Case {
    ToolField field;
    const char* value;
    bool valid;
  };
  // Among the edges: 3.0 is no integer for a field, a bound accepts its own value, the default
  // minimum length refuses "", "é" has length 1 although it takes two bytes in UTF-8, and 0 does
  // not stand in for false.
  const Case cases[] = {
      {ToolField::integer(), "3", true},
      {ToolField::integer(), "3.0", false},
      {ToolField::integer(false, 1, 5), "6", false},
      {ToolField::number(false, 0.5), "0.5", true},
      {ToolField::number(false, 1), "0.5", false},
      {ToolField::string(), "\"\"", false},
      {ToolField::string(), "\"é\"", true},
      {ToolField::boolean(), "0", false},
      {ToolField::string(false, 1, 200, QStringList{"a", "b"}), "\"c\"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.field.valid(OrderedJson::parse(c.value)), c.valid) << c.value;
  // One character over the default maximum of 200.
  EXPECT_FALSE(ToolField::string().valid(std::string(201, 's')));

  // Schema tools: an integer property takes 3.0; problems name missing and unknown keys only.
  const RegisteredTool external = schemaTool(
      R"({"type":"object","properties":{"n":{"type":"integer"},"q":{"type":"string"}},"required":["q"],"additionalProperties":false})");
  // A raw schema goes by value, so 3.0 passes here although an integer ToolField refuses it.
  EXPECT_NO_THROW(external.parse(QStringLiteral(R"({"n":3.0,"q":"x"})")));
  // Schema tools report no "invalid" list, and "expected" covers the missing key only.
  EXPECT_EQ(compactJson(refusal(external, R"({"n":1,"z":2})")),
            R"({"missing":["q"],"unknown":["z"],"expected":{"q":{"type":"string"}}})");
  // The wrong type of "n" is enough to refuse the call, but no key is missing or unknown, so the
  // map is empty.
  EXPECT_EQ(refusal(external, R"({"n":"x","q":"x"})"), OrderedJson::object());
}

TEST(JsonSchemaLite, ChecksTheSupportedKeywordsAndRefusesTheRest) {
  struct Case {
    const char* schema;
    const char* value;
    bool valid;
  };
  // Besides plain passes and failures, the table fixes the lenient spots: a bound that is text is
  // skipped, a list under "items" is not applied, and "format" is not checked. The emoji counts as
  // two units, so it meets a minimum of 2 and breaks a maximum of 1.
  const Case cases[] = {
      {R"({"type":["string","null"]})", "null", true},
      {R"({"type":"integer"})", "2.5", false},
      {R"({"const":null})", "null", true},
      {R"({"const":1})", "1.0", true},
      {R"({"const":[1]})", "[1]", false},
      {R"({"enum":["a",2]})", "2.0", true},
      {R"({"enum":["a",2]})", "\"b\"", false},
      {R"({"minimum":1,"maximum":2})", "2", true},
      {R"({"exclusiveMaximum":2})", "2", false},
      {R"({"exclusiveMinimum":"x"})", "-5", true},
      {R"({"minLength":2})", "\"😀\"", true},
      {R"({"maxLength":1})", "\"😀\"", false},
      {R"({"pattern":"b+"})", "\"abbc\"", true},
      {R"({"pattern":"^B"})", "\"bc\"", false},
      {R"({"minItems":1,"items":{"type":"string"}})", "[\"a\",1]", false},
      {R"({"items":[{"type":"string"}]})", "[1]", true},
      {R"({"required":["a"]})", "{}", false},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":{"type":"integer"}})",
       R"({"a":"x","b":1})", true},
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"b":1})",
       false},
      {R"({"format":"email"})", "\"no\"", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JsonSchemaLite::valid(OrderedJson::parse(c.schema), OrderedJson::parse(c.value)),
              c.valid)
        << c.schema << " " << c.value;

  // Nesting: 8 levels below the top pass, 9 do not.
  auto nested = [](int levels) {
    OrderedJson schema = {{"type", "string"}};
    // Each round puts the schema so far under one more object, so nested(8) has its string schema
    // at depth 8 and nested(9) at depth 9, just past the limit.
    for (int i = 0; i < levels; ++i) schema = {{"type", "object"}, {"properties", {{"p", schema}}}};
    return schema;
  };
  // An empty optional converts to false and means the schema was accepted.
  EXPECT_FALSE(JsonSchemaLite::unsupported(nested(8)));
  EXPECT_EQ(JsonSchemaLite::unsupported(nested(9)), QStringLiteral("schema too deep"));
  struct Refusal {
    const char* schema;
    const char* reason;
  };
  // One entry for each kind of reason except depth, which is tested above. The "items" entry shows
  // that a nested schema's reason comes back without a path.
  const Refusal refusals[] = {
      {R"({"oneOf":[]})", "unsupported keyword: oneOf"},
      {R"({"$ref":"#"})", "unsupported keyword: $ref"},
      {R"({"type":"date"})", "unsupported type: date"},
      {R"({"type":[]})", "unsupported type: []"},
      {R"({"pattern":"("})", "invalid pattern"},
      {R"({"properties":[]})", "invalid properties"},
      {R"({"required":[1]})", "invalid required"},
      {R"({"items":{"anyOf":[]}})", "unsupported keyword: anyOf"},
      {"[]", "schema is not an object"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(JsonSchemaLite::unsupported(OrderedJson::parse(r.schema)),
              QString::fromLatin1(r.reason))
        << r.schema;
  // An annotation and a schema under "additionalProperties" both lie within the subset.
  EXPECT_FALSE(JsonSchemaLite::unsupported(OrderedJson::parse(
      R"({"title":"t","type":"object","additionalProperties":{"type":"string"}})")));
}

TEST(JsonSchemaLite, ARunawayPatternEndsAsAFailedValue) {
  // The nested repeats let a run of letters be split in a huge number of ways, and a backtracking
  // matcher may try them before giving up.
  const OrderedJson schema = {{"pattern", "^(a+)+$"}};
  // The closing "b" rules out a match, so false is the right answer whether the search finishes or
  // stops at its limit.
  const OrderedJson value = std::string(16383, 'a') + "b";
  EXPECT_FALSE(JsonSchemaLite::valid(schema, value));
}

// Every supported keyword alone and in a few combinations, over values of every kind, checked by
// ajv 8 (installed by scripts/bootstrap). Left out are the stated differences: list and object
// constants, lengths and patterns of text outside the basic plane, and the list form of "items".
TEST(JsonSchemaLite, AgreesWithAjvOnTheSupportedKeywords) {
  const QString ajv = QStringLiteral("/opt/cinderlux-test/ajv/node_modules");
  // A machine without ajv skips the comparison instead of failing it.
  if (!QFileInfo::exists(ajv + QStringLiteral("/ajv/package.json")))
    GTEST_SKIP() << "ajv is missing: run scripts/bootstrap";
  const char* schemas[] = {
      R"({"type":"object"})", R"({"type":"array"})", R"({"type":"string"})",
      R"({"type":"boolean"})", R"({"type":"null"})", R"({"type":"integer"})",
      R"({"type":"number"})", R"({"type":["string","null"]})", R"({"const":1})",
      R"({"const":"a"})", R"({"const":null})", R"({"const":true})", R"({"enum":[1,"a",null]})",
      R"({"minimum":1})", R"({"maximum":1})", R"({"exclusiveMinimum":1})",
      R"({"exclusiveMaximum":1})", R"({"minLength":2})", R"({"maxLength":2})",
      R"({"pattern":"^a.c$"})", R"({"pattern":"b+"})", R"({"pattern":"[0-9]{2}"})",
      R"({"minItems":1})", R"({"maxItems":1})", R"({"items":{"type":"integer"}})",
      R"({"required":["a"]})", R"({"properties":{"a":{"type":"string"}}})",
      R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})",
      R"({"properties":{"a":{"type":"string"}},"additionalProperties":{"type":"integer"}})",
      R"({"type":"integer","minimum":0,"maximum":2})",
      R"({"type":"string","minLength":1,"maxLength":3,"pattern":"^a"})",
      R"({"type":"object","required":["a"],"properties":{"a":{"enum":["x",1]}},"additionalProperties":false})",
      R"({"type":"array","items":{"type":"object","properties":{"a":{"type":"integer","minimum":1}}},"maxItems":2})",
      R"({"format":"email","type":"string"})",
  };
  // Every value meets every schema, including those meant for another kind, which checks that a
  // keyword leaves other kinds of value alone.
  const char* values[] = {"0", "1", "1.5", "2", "3.0", "-1", "\"\"", "\"a\"", "\"ab\"", "\"abc\"",
                          "\"abbc\"", "\"12\"", "null", "true", "false", "[]", "[1]", "[1,\"x\"]",
                          "[{\"a\":0}]", "[{\"a\":2},{}]", "{}", "{\"a\":\"x\"}", "{\"a\":1}",
                          "{\"b\":2}", "{\"a\":\"x\",\"b\":2}"};
  OrderedJson cases = OrderedJson::array();
  std::vector<bool> ours;
  for (const char* schema : schemas)
    for (const char* value : values) {
      const OrderedJson s = OrderedJson::parse(schema), v = OrderedJson::parse(value);
      // The case and our verdict are appended in the same step, so one index names the same pair
      // in both lists and in the answer from node.
      cases.push_back({{"schema", s}, {"value", v}});
      ours.push_back(JsonSchemaLite::valid(s, v));
    }
  // Has to outlive the node process, because the folder is deleted when this object goes out of
  // scope.
  QTemporaryDir dir = test::makeTempDir();
  QFile input(dir.filePath(QStringLiteral("cases.json")));
  ASSERT_TRUE(input.open(QIODevice::WriteOnly));
  input.write(QByteArray::fromStdString(cases.dump()));
  // Closing writes out what is still buffered, so node reads the whole file.
  input.close();
  // Under "node -e" the first extra argument is process.argv[1], here the path of the cases.
  // Strict mode is off so that ajv does not object to the style of a schema, and format checks are
  // off because valid() makes none.
  const QString script = QStringLiteral(
      "const Ajv = require('ajv'); const fs = require('fs');"
      "const ajv = new Ajv({strict: false, validateFormats: false});"
      "const cases = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));"
      "process.stdout.write(JSON.stringify(cases.map(c => ajv.validate(c.schema, c.value))));");
  QProcess node;
  auto env = QProcessEnvironment::systemEnvironment();
  // Lets require('ajv') find the package, which is installed outside the folders node would search
  // for an inline script.
  env.insert(QStringLiteral("NODE_PATH"), ajv);
  node.setProcessEnvironment(env);
  node.start(QStringLiteral("node"), {QStringLiteral("-e"), script, input.fileName()});
  // Also fails when node could not be started, not only after 60 seconds.
  ASSERT_TRUE(node.waitForFinished(60000));
  const QByteArray output = node.readAllStandardOutput();
  ASSERT_EQ(node.exitCode(), 0) << node.readAllStandardError().toStdString();
  const OrderedJson theirs = OrderedJson::parse(output.toStdString());
  // Guards the indexing below, where a shorter answer would pair verdicts wrongly or run past the
  // end.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], theirs[i].get<bool>())
        << cases[i]["schema"].dump() << " with " << cases[i]["value"].dump();
}

}  // namespace
}  // namespace cdl::assistant
