/*
 * Tests for POST /api/export, which builds a client configuration file from the saved selection
 * after asking the hosted service for the current model profile. The fixture saves a selection
 * through /api/import and scripts the fake service's profile answer. Successful answers are
 * compared with build_hosted_export run on the refreshed selection plus a refresh note. Refusals
 * are checked for a missing selection and for each failed refresh. settings.json is compared
 * before and after to show that an export never saves anything.
 */
#include "setup_api/hosted_export.hpp"

#include "export/client_export.hpp"
#include "hosted/transport.hpp"
#include "records/json_read.hpp"
#include "support/fixed_texts.hpp"
#include "support/hosted_setup_fixture.hpp"

#include <string>

namespace vlq {
namespace {

namespace fixed = test::fixed;

using test::HostedEndpoint;
using test::ManagedDocument;
using test::ScriptedAnswer;

class HostedExportTest : public test::HostedSetupFixture {
 protected:
  // Saves the document's selection through the public import.
  void import(const ManagedDocument& doc) {
    // import_body adds the acceptance and consent revision that the import route requires. Any
    // status other than 200 stops the calling test.
    auto r = api("POST", "/api/import", test::import_body(doc.json()));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static test::ProfileKey key_of(const ManagedDocument& doc) {
    return {doc.provider, test::kModelId, doc.client, doc.mode};
  }
  test::RawResponse export_file(const std::string& body = "") {
    // An empty body goes without a content type and any other body goes as text/plain. The export
    // route ignores the body either way.
    return api("POST", "/api/export", body, body.empty() ? "" : "text/plain");
  }
};

TEST_F(HostedExportTest, WithoutASelectionNobodyIsAsked) {
  auto r = export_file();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error(fixed::kNoHostedSelectionExportMessage));
  // The selection check comes before any call to the hosted service, so the fake service records
  // no request at all.
  EXPECT_TRUE(hosted_.requests().empty());
}

// The file follows the service's current profile; the saved selection and
// settings.json stay as they were.
TEST_F(HostedExportTest, TheCurrentProfileShapesTheFileAndNothingIsSaved) {
  ManagedDocument saved;
  saved.model = R"({"id":")" + test::kModelId + R"(","context":8192})";
  import(saved);
  const std::string before = settings_file();
  ManagedDocument current = saved;
  current.model = R"({"id":")" + test::kModelId +
                  R"(","context":131072,"output":4096,"default_reasoning_effort":"high"})";
  // The profile lookup for the saved selection's key now returns a larger context, an output limit
  // and a default reasoning effort.
  hosted_.set_profile(key_of(saved), current.json());

  // Whatever body comes is not read.
  auto r = export_file("not JSON");
  ASSERT_EQ(r.status, 200) << r.body;
  auto file = read_json_text<ExportFile>(r.body);
  ASSERT_TRUE(file) << r.body;

  // The expected file is the saved selection with only these three model fields replaced. For
  // example, context 8192 becomes 131072.
  Selection refreshed = *settings()->selection;
  refreshed.model.context = 131072;
  refreshed.model.output = 4096;
  refreshed.model.default_reasoning_effort = "high";
  auto expected = build_hosted_export(refreshed, DEFAULT_PORT, test::kLocalSecret);
  ASSERT_TRUE(expected);
  expected->notes.emplace_back(fixed::kProfileRefreshedNote);
  EXPECT_EQ(*file, *expected);
  // The profile's reasoning effort reaches the file's text, not only the parsed record.
  EXPECT_NE(file->content.view().find("model_reasoning_effort = \"high\""), std::string::npos);

  EXPECT_EQ(settings_file(), before);
  EXPECT_EQ(settings()->selection->model.context, 8192u);
  EXPECT_FALSE(settings()->selection->model.default_reasoning_effort);
  // One export makes exactly one profile lookup.
  EXPECT_EQ(hosted_.requests(HostedEndpoint::model_profile).size(), 1u);
}

TEST_F(HostedExportTest, PointsTheClientAtTheSelectedProvidersRoute) {
  ManagedDocument doc;
  doc.provider = "cerebras";
  doc.client = "claude_code";
  import(doc);
  hosted_.set_profile(key_of(doc), doc.json());
  auto r = export_file();
  ASSERT_EQ(r.status, 200) << r.body;
  auto file = read_json_text<ExportFile>(r.body);
  ASSERT_TRUE(file) << r.body;
  EXPECT_EQ(file->filename, "claude-code-vlq.json");
  EXPECT_NE(file->content.view().find(
                R"("ANTHROPIC_BASE_URL": "http://127.0.0.1:18763/providers/cerebras/claude")"),
            std::string::npos)
      << file->content.view();
}

TEST_F(HostedExportTest, AFailedRefreshGivesNoFile) {
  ManagedDocument doc;
  import(doc);
  const std::string before = settings_file();
  ManagedDocument other_client = doc;
  other_client.client = "hermes";
  struct Row {
    const char* name;
    std::optional<ScriptedAnswer> answer;
  };
  // Each row is one way the refresh can fail. The row without an answer leaves the service with no
  // profile for the key.
  const Row rows[] = {
      {"no profile", std::nullopt},
      {"a profile for another client",
       ScriptedAnswer::json(200, R"({"connection_document":)" + other_client.json() + "}")},
      {"no answer", ScriptedAnswer::held()},
  };
  for (const Row& row : rows) {
    if (row.answer) hosted_.script(HostedEndpoint::model_profile, *row.answer);
    auto r = export_file();
    // All three failures give 502 with the same message and no retry-after header, and none of
    // them writes settings.
    EXPECT_EQ(r.status, 502) << row.name;
    EXPECT_EQ(r.body, error(fixed::kProfileMessage)) << row.name;
    EXPECT_FALSE(r.header("retry-after")) << row.name;
  }
  EXPECT_EQ(settings_file(), before);
}

}  // namespace
}  // namespace vlq
