/*
 * Checks the JSON form of the records: json::write and the two serialize functions turn values
 * into compact text, and json::read turns a server's answer into values or an error with its
 * place. Whole strings are compared, so the names and the order of the keys, and how absent values
 * appear, are all fixed here. The last test is about same_user, which compares account names and
 * has no part in the JSON.
 */
#include "core/model/records_json.hpp"

#include <gtest/gtest.h>

namespace brindle {
namespace {

TEST(RecordsJson, WritesCompactObjectsWithEveryKeyInOrder) {
  EXPECT_EQ(
      json::write(std::vector<Lock>{{"1", "a.psd", "ann", std::nullopt},
                                    {"2", "b\xC3\xA9.psd", "bo", "2024-05-01T10:00:00.5+02:00"}}),
      R"([{"id":"1","path":"a.psd","owner":"ann","locked_at":null},)"
      R"({"id":"2","path":"bé.psd","owner":"bo","locked_at":"2024-05-01T10:00:00.5+02:00"}])");
  EXPECT_EQ(json::write(RepoInfo{"team/game", {true, false, true}}),
            R"({"full_name":"team/game","permissions":{"admin":true,"push":false,"pull":true}})");
  EXPECT_EQ(json::write(TreeEntry{"a", "dir/a", true}),
            R"({"name":"a","path":"dir/a","is_dir":true})");
  // The states that stop work follow the counts, null while all is well.
  EXPECT_EQ(json::write(RepoHealth{"main", true, {}, 0, 0, {}, {}, {}}),
            R"({"branch":"main","clean":true,"changed":[],"ahead":0,"behind":0,)"
            R"("origin_mismatch":null,"lfs_not_set_up":null,"base_missing":null,"unfinished":null,)"
            R"("lfs_endpoint_mismatch":null,"server_unreachable":null})");
  // All six states are set at once, which shows that none hides another and that their keys keep
  // the order they have when null.
  EXPECT_EQ(
      json::write(RepoHealth{
          "wip/a/b",
          false,
          {"x.psd"},
          1,
          0,
          OriginMismatch{"https://h/o/x.git", "https://h/o/g"},
          LfsNotSetUp{{"x.psd"}},
          BaseMissing{"main", "trunk"},
          Unfinished{"merge", {"README.md"}},
          LfsEndpointMismatch{"https://h/o/x.git/info/lfs", "https://h/o/g.git/info/lfs"},
          ServerUnreachable{"https://h/o/g.git", "Connection refused"}}),
      R"({"branch":"wip/a/b","clean":false,"changed":["x.psd"],"ahead":1,"behind":0,)"
      R"("origin_mismatch":{"origin":"https://h/o/x.git","expected":"https://h/o/g"},)"
      R"("lfs_not_set_up":{"paths":["x.psd"]},)"
      R"("base_missing":{"branch":"main","server_default_branch":"trunk"},)"
      R"("unfinished":{"operation":"merge","conflicted":["README.md"]},)"
      R"("lfs_endpoint_mismatch":{"endpoint":"https://h/o/x.git/info/lfs",)"
      R"("expected":"https://h/o/g.git/info/lfs"},)"
      R"("server_unreachable":{"server":"https://h/o/g.git","detail":"Connection refused"}})");
  EXPECT_EQ(serialize_checkout_result({{}, {{"a.psd", "bo"}}}),
            R"({"locked":[],"conflicts":[{"path":"a.psd","owner":"bo"}]})");
  // The paths come out in the order given; "b" before "a" shows that nothing sorts them.
  EXPECT_EQ(serialize_checkout_result({{"b", "a"}, {}}), R"({"locked":["b","a"],"conflicts":[]})");
  EXPECT_EQ(json::write(std::vector<RepoInfo>{}), "[]");
}

TEST(RecordsJson, EventsStartWithTheirType) {
  // Parsed from capitals on purpose: the events below must show the id in lower case, whatever the
  // case it was read in.
  Uuid id = *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  EXPECT_EQ(serialize_event(event::LockAcquired{"t/g", "a.psd", "ann"}),
            R"({"type":"LockAcquired","repo":"t/g","path":"a.psd","owner":"ann"})");
  EXPECT_EQ(serialize_event(event::LockReleased{"t/g", "a.psd", "ann"}),
            R"({"type":"LockReleased","repo":"t/g","path":"a.psd","owner":"ann"})");
  // The task id is written as a string, the request number as a bare number.
  EXPECT_EQ(
      serialize_event(event::PrMerged{"t/g", id, 7}),
      R"({"type":"PrMerged","repo":"t/g","task_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","pr_number":7})");
  EXPECT_EQ(serialize_event(event::TaskUpdated{id}),
            R"({"type":"TaskUpdated","task_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  EXPECT_EQ(
      serialize_event(event::WorkNotMerged{"t/g", id, 7, "0a1b"}),
      R"({"type":"WorkNotMerged","repo":"t/g","task_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
      R"("pr_number":7,"commit":"0a1b"})");
}

TEST(RecordsJson, ReadsServerRepositoriesWithMissingPermissionsFalse) {
  // The first entry has no permissions at all, so the three are false. The second names only push
  // and gets false for admin and pull. The unknown "id" is ignored.
  auto repos = json::read<std::vector<RepoInfo>>(
      R"([{"full_name": "a/b", "id": 3}, {"full_name": "c/d", "permissions": {"push": true}}])");
  ASSERT_TRUE(repos) << repos.error().display();
  EXPECT_EQ(*repos, (std::vector<RepoInfo>{{"a/b", {}}, {"c/d", {false, true, false}}}));
  // An explicit null is not the same as an absent key and is refused. The message starts with the
  // key at fault, and column 40 is the last letter of null, counted from 1.
  auto null_permissions = json::read<RepoInfo>(R"({"full_name": "a/b", "permissions": null})");
  ASSERT_FALSE(null_permissions);
  EXPECT_EQ(null_permissions.error().display(),
            "permissions: invalid type: null, expected struct RepoPermissions at line 1 column 40");
}

TEST(Records, UserNamesAreOneAccountWhateverTheirCase) {
  EXPECT_TRUE(same_user("ann", "Ann"));
  EXPECT_TRUE(same_user("BOB.smith-2", "bob.SMITH-2"));
  EXPECT_FALSE(same_user("ann", "anne"));
  // Nothing is trimmed: a space at the end makes another name.
  EXPECT_FALSE(same_user("ann", "ann "));
  // Only ASCII letters fold: a byte of a multi-byte character is never taken for one.
  EXPECT_FALSE(same_user("\xC3\x84nn", "\xC3\xA4nn")); // Änn / änn
}

} // namespace
} // namespace brindle
