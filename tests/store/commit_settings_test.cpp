/*
 * Commits a table of edits to a community offering entry through change(). Each commit must either
 * succeed with a file that reopens to the same settings, or fail with the exact error message
 * while leaving the file, the data directory and the published snapshot unchanged and the store
 * still able to commit. A second table runs credential operations while test::HeldFile holds a
 * read of settings.json. The callback given to HeldFile checks that the runner's io loop still
 * runs an empty task within two seconds. Every fixture test begins by reopening the store from its
 * data directory.
 */
#include "store/settings_store.hpp"

#include "base/constants.hpp"
#include "store/forget.hpp"
#include "support/held_file.hpp"
#include "support/store_fixture.hpp"
#include "support/table_row.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace vlq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kKey = "nvapi-secret-value-0001";

// Arrays nested `levels` deep: [[...[]...]].
JsonValue nested(int levels) {
  // Starts at one level, an empty array, and wraps once for each further level: nested(3) is []
  // then [[]] then [[[]]], and any levels of 1 or less gives [].
  JsonValue v = JsonValue::empty_array();
  for (int i = 1; i < levels; ++i) v = JsonValue::array_from(std::span<JsonValue>(&v, 1));
  return v;
}

// An offering with two bindings, one on SERVICE_BASE_URL and one on another host; each row changes
// only the selection before committing it.
CommunitySaved community_entry() {
  return CommunitySaved{
      test::sample_offering("offer"),
      Binding{"tvcred_" + std::string(32, '5'), "compatible", std::string(SERVICE_BASE_URL)},
      Binding{"tvcred_" + std::string(32, '6'), "compatible", "https://host.example"}};
}

class CommitTest : public test::StoreFixture {
 protected:
  // A store that cannot be opened aborts the test before its body runs.
  void SetUp() override { ASSERT_TRUE(reopen()); }
};

// A commit writes only what the next start reads back as the same settings.
// An offering's free JSON values sit four levels deeper in the file than in
// an import body, where they may nest 124 levels deep.
TEST_F(CommitTest, WritesOnlySettingsThatReadBack) {
  using Edit = std::function<void(CommunitySaved&)>;
  // Each row pairs an edit with the expected outcome text, either "ok" or the exact error message.
  // Capabilities pass at 123 levels and fail at 124, which pins the limit between the two. Privacy
  // and price are checked only at the failing depth.
  const test::Row<Edit, std::string_view> rows[] = {
      {"capabilities 123 levels deep",
       [](CommunitySaved& c) { c.selection.capabilities = nested(123); }, "ok"},
      {"capabilities 124 levels deep",
       [](CommunitySaved& c) { c.selection.capabilities = nested(124); }, kSettingsEncodeMessage},
      {"privacy 124 levels deep", [](CommunitySaved& c) { c.selection.privacy = nested(124); },
       kSettingsEncodeMessage},
      {"price 124 levels deep", [](CommunitySaved& c) { c.selection.price = nested(124); },
       kSettingsEncodeMessage},
      {"provider name that is not UTF-8",
       [](CommunitySaved& c) { c.selection.provider_name = "Host \xFF"; }, kSettingsEncodeMessage},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The file text and the snapshot are taken before the edit, so a failed commit can be compared
    // with them byte for byte.
    const std::string before = file();
    const auto published = snapshot_settings(*store_);
    CommunitySaved entry = community_entry();
    row.input(entry);
    // The whole "offer" entry is replaced in one commit; r holds either success or the error whose
    // message the row checks.
    auto r = runner_.run(change(*store_, [&](Settings& s) { s.community["offer"] = entry; }));
    EXPECT_EQ(r ? "ok" : r.error().message, row.expected);

    if (r) {
      // The next start reads the file back as the same settings.
      const Settings saved = settings();
      // Reopening parses the written file as a new start would, and the settings it yields must
      // equal those held just after the commit.
      if (auto reopened = reopen()) {
        EXPECT_EQ(settings(), saved);
      } else {
        ADD_FAILURE() << "the next start cannot read the file: " << reopened.message();
      }
      // Puts the file from before the row back and reopens, so the next row starts from that file
      // rather than from this row's offering.
      std::ofstream(settings_path(), std::ios::trunc) << before;
      ASSERT_TRUE(reopen());
      continue;
    }
    // Nothing was written, and the store goes on as before.
    EXPECT_EQ(file(), before);
    // After a failed commit, no file ending in .tmp may remain in the data directory.
    for (const auto& item : fs::directory_iterator(data_)) {
      EXPECT_NE(item.path().extension(), ".tmp") << item.path();
    }
    EXPECT_EQ(snapshot_settings(*store_), published);
    // Two further commits, one setting the consent revision and one clearing it, show that the
    // failure left the store able to commit, and they leave the field empty again.
    EXPECT_TRUE(
        runner_.run(change(*store_, [](Settings& s) { s.processing_consent_revision = "after"; })));
    EXPECT_TRUE(
        runner_.run(change(*store_, [](Settings& s) { s.processing_consent_revision.reset(); })));
  }
}

// The store's file work waits on the blocking pool, never on the event
// loop: while a read of settings.json is stuck, the loop still serves.
TEST_F(CommitTest, FileWorkLeavesTheLoopFree) {
  using Operation = std::function<Task<bool>(Store&, VaultAccess)>;
  // Each row is a credential operation that reads settings.json as part of its work, and each is
  // expected to succeed.
  const test::Row<Operation, bool> rows[] = {
      {"a save's commit",
       [](Store& store, VaultAccess vault) -> Task<bool> {
         co_return (co_await save_credential(store, vault,
                                             CredentialTarget::of(HostedProvider::nvidia),
                                             SecretString(kKey), {}))
             .has_value();
       },
       true},
      {"a removal's check for outside changes",
       [](Store& store, VaultAccess vault) -> Task<bool> {
         co_return (co_await remove_credential(store, vault,
                                               CredentialTarget::of(HostedProvider::cerebras), {}))
             .has_value();
       },
       true},
      {"the forget flow's check for outside changes",
       [](Store& store, VaultAccess vault) -> Task<bool> {
         // The forget flow writes its output to a FILE*, so an anonymous temporary file takes it
         // and is closed after the call.
         std::FILE* out = std::tmpfile();
         auto r = co_await forget_credentials(store, vault, out);
         std::fclose(out);
         co_return r.has_value();
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A saved credential under the target that the removal row removes gives the removal and
    // forget rows something to act on.
    ASSERT_TRUE(runner_.run(save_credential(
        *store_, vault(), CredentialTarget::of(HostedProvider::cerebras), SecretString(kKey), {})));
    bool loop_free = false;
    // While the read of settings_path is held, the callback records whether an empty task posted
    // to the io loop runs within two seconds. The current file text is what the held read returns.
    test::HeldFile held(
        settings_path(),
        [&] {
          loop_free = test::on_loop_within(
              runner_.io(), [] {}, 2s);
        },
        file());
    const bool done = runner_.run(row.input(*store_, vault()));
    EXPECT_TRUE(held.served()) << "the file was never read";
    EXPECT_TRUE(loop_free) << "the loop was stuck in the read";
    EXPECT_EQ(done, row.expected);
    // If an operation left no settings file behind, the store is reopened so the next row starts
    // from an open store.
    if (!fs::exists(settings_path())) {
      ASSERT_TRUE(reopen());
    }
  }
}

}  // namespace
}  // namespace vlq
