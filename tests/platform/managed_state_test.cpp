/*
 * Checks a registry that hands out shared objects by string key and by type. Each test stores an
 * object under a key, asks for it with a type and the name of the command that wants it, then
 * looks at the object returned or at the error text.
 */
#include "platform/managed_state.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

struct Database {
  std::string path;
};
struct SyncLock {};

TEST(StateRegistry, TypedLookupByKey) {
  StateRegistry states;
  auto db = std::make_shared<Database>(Database{"/tmp/notes.db"});
  EXPECT_TRUE(states.manage("db", db));
  Result<std::shared_ptr<Database>> found = states.get<Database>("db", "get_note");
  ASSERT_TRUE(found.ok());
  // Compares addresses rather than paths, so a registry that handed back a copy would fail here.
  EXPECT_EQ(found->get(), db.get());
}

TEST(StateRegistry, FirstObjectKeptWhenKeyTaken) {
  StateRegistry states;
  auto first = std::make_shared<Database>(Database{"first"});
  EXPECT_TRUE(states.manage("db", first));
  EXPECT_FALSE(states.manage("db", std::make_shared<Database>(Database{"second"})));
  // The path tells the two objects apart: the refused one must leave the first in place.
  EXPECT_EQ((*states.get<Database>("db", "get_note"))->path, "first");
}

TEST(StateRegistry, MissingOrMistypedStateNamesKeyAndCommand) {
  StateRegistry states;
  states.manage("syncState", std::make_shared<SyncLock>());

  Result<std::shared_ptr<Database>> missing = states.get<Database>("db", "get_note");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No state is managed under `db`, which command `get_note` takes");

  Result<std::shared_ptr<Database>> mistyped = states.get<Database>("syncState", "trigger_sync");
  ASSERT_FALSE(mistyped.ok());
  EXPECT_EQ(mistyped.error().message(),
            "The state managed under `syncState` is not of the type command `trigger_sync` takes");
}

}  // namespace
}  // namespace platform
