#include "services/mysqldb/writer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bus/event_bus.h"
#include "events/device_events.h"
#include "platform/mysql/mysql_pool.h"
#include "support/bus_recorder.h"
#include "support/wait_until.h"

namespace quorbel::mysqldb {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Context;
using testing::ElementsAre;
using testing::IsEmpty;

// Stands for the database: up or away, holding what was written in order, and able to hold a
// write in progress until released.
class FakeDatabase {
 public:
  Write Row(std::string id, std::string value) {
    Write write;
    write.key = {"script", WriteKey::Rows::One, id, ""};
    write.timeout = 30s;
    write.failureCode = "database_could_not_save_script";
    write.failurePrefix = "Failed to save script: ";
    write.notStored = [this, id] {
      std::lock_guard lock(mu);
      given.push_back(id);
    };
    write.run = [this, text = id + "=" + value](const Context&) -> Status {
      std::unique_lock lock(mu);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return !holding; });
      if (refusing) return Fail("Error 1406 (22001): Data too long for column 'name' at row 1");
      if (!up) return Fail(Error(platform::mysql::ErrUnavailable, "Can't connect to server"));
      rows.push_back(text);
      return {};
    };
    return write;
  }

  void Set(bool isUp, bool refuses = false) {
    std::lock_guard lock(mu);
    up = isUp;
    refusing = refuses;
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu);
    holding = hold;
    changed.notify_all();
  }
  // Until a write is in progress (held, if holding).
  bool WaitForAWrite() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 30s, [&] { return started > 0; });
  }
  std::vector<std::string> Rows() {
    std::lock_guard lock(mu);
    return rows;
  }
  std::vector<std::string> GivenUp() {
    std::lock_guard lock(mu);
    return given;
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  bool up = true;
  bool refusing = false;
  bool holding = false;
  int started = 0;
  std::vector<std::string> rows;
  std::vector<std::string> given;
};

class WriterTest : public ::testing::Test {
 protected:
  Writer::Drained drain(Clock::duration limit = 30s) { return writer->Drain(Clock::now() + limit); }

  // The code and message of the next Log on the bus.
  std::string nextLog() {
    auto log = recorder->AwaitNext<events::Log>(read);
    return log ? log->Code + " " + log->Message : "(no log)";
  }

  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  std::shared_ptr<testsupport::BusRecorder> recorder = testsupport::BusRecorder::Join(bus);
  std::size_t read = 0;
  FakeDatabase database;
  std::unique_ptr<Writer> writer = std::make_unique<Writer>(100);
};

TEST_F(WriterTest, WritesWaitForAnAbsentDatabaseAndGoInOrderWhenItAnswers) {
  database.Set(false);
  writer->Add(bus, database.Row("a", "1"));
  EXPECT_EQ(nextLog(),
            "database_unavailable Database unavailable, keeping writes until it answers: Can't "
            "connect to server");
  writer->Add(bus, database.Row("b", "1"));
  writer->Add(bus, database.Row("c", "1"));
  writer->Add(bus, database.Row("b", "2"));
  EXPECT_EQ(drain(300ms).left, 3u) << "nothing is stored while the database is away";

  database.Set(true);
  EXPECT_EQ(drain().left, 0u);
  EXPECT_EQ(database.Rows(), (std::vector<std::string>{"a=1", "c=1", "b=2"}))
      << "the newest of each row, in the order the newest came";
  const std::string caughtUp = nextLog();
  EXPECT_TRUE(caughtUp.starts_with(
      "database_backlog_drained Database caught up: 3 waiting writes stored after "))
      << caughtUp;
  EXPECT_TRUE(caughtUp.ends_with(" s, 0 dropped")) << caughtUp;
  EXPECT_TRUE(database.GivenUp().empty());
}

TEST_F(WriterTest, AWriteTheDatabaseRefusesIsLoggedOnceAndGivenUp) {
  database.Set(true, true);
  writer->Add(bus, database.Row("a", "1"));
  EXPECT_EQ(drain().flushed, 1u);
  EXPECT_EQ(
      nextLog(),
      "database_could_not_save_script Failed to save script: Error 1406 (22001): Data too long "
      "for column 'name' at row 1");
  EXPECT_EQ(database.GivenUp(), (std::vector<std::string>{"a"}));

  database.Set(true);
  writer->Add(bus, database.Row("b", "1"));
  EXPECT_EQ(drain().left, 0u);
  EXPECT_EQ(database.Rows(), (std::vector<std::string>{"b=1"}));
}

TEST_F(WriterTest, BeyondItsLimitTheOldestWritesAreDroppedAfterOneError) {
  writer = std::make_unique<Writer>(2);
  database.Set(false);
  database.Hold(true);
  writer->Add(bus, database.Row("a", "1"));
  ASSERT_TRUE(database.WaitForAWrite());  // in progress, held
  for (const char* id : {"b", "c", "d", "e"}) writer->Add(bus, database.Row(id, "1"));
  EXPECT_EQ(
      nextLog(),
      "database_backlog_full Database backlog full at 2 writes: dropping the oldest until the "
      "database catches up");
  database.Hold(false);
  EXPECT_EQ(nextLog().substr(0, 20), "database_unavailable");
  database.Set(true);
  EXPECT_EQ(drain().left, 0u);
  EXPECT_EQ(database.Rows(), (std::vector<std::string>{"d=1", "e=1"}));
  EXPECT_EQ(database.GivenUp(), (std::vector<std::string>{"b", "c", "a"}));
  const std::string caughtUp = nextLog();
  EXPECT_TRUE(caughtUp.ends_with(" s, 3 dropped")) << caughtUp;
}

// A write's holds on the trails of the changes it stores go with its rows, and are done only once
// the rows are stored.
TEST_F(WriterTest, TheTrailsOfAChangeAreDoneOnceItsRowsAreStored) {
  auto trailOf = [](Write& write) {
    auto trail = std::make_shared<Trail>();
    write.holds.push_back(trail->Take("database: " + write.key.Describe()));
    return trail;
  };
  database.Hold(true);
  Write a = database.Row("a", "1");
  const auto inProgress = trailOf(a);
  writer->Add(bus, std::move(a));
  ASSERT_TRUE(database.WaitForAWrite());
  Write b1 = database.Row("b", "1");
  const auto replaced = trailOf(b1);
  writer->Add(bus, std::move(b1));
  Write b2 = database.Row("b", "2");
  const auto replacing = trailOf(b2);
  writer->Add(bus, std::move(b2));
  // The same value again, while the write of its row is under way.
  const auto same = std::make_shared<Trail>();
  writer->JoinWrite(WriteKey{"script", WriteKey::Rows::One, "a", ""},
                    {same->Take("database: script a")});
  // Nothing of these rows waits: nothing to wait for.
  const auto stored = std::make_shared<Trail>();
  writer->JoinWrite(WriteKey{"script", WriteKey::Rows::One, "c", ""},
                    {stored->Take("database: script c")});
  EXPECT_THAT(stored->Pending(), IsEmpty());
  for (const auto& trail : {inProgress, same}) {
    EXPECT_THAT(trail->Pending(), ElementsAre("database: script a"));
  }
  EXPECT_THAT(replaced->Pending(), ElementsAre("database: script b"));

  database.Hold(false);
  EXPECT_EQ(drain().left, 0u);
  EXPECT_EQ(database.Rows(), (std::vector<std::string>{"a=1", "b=2"}));
  for (const auto& trail : {inProgress, replaced, replacing, same, stored}) {
    EXPECT_THAT(trail->Pending(), IsEmpty());
    EXPECT_THAT(trail->Failures(), IsEmpty());
  }

  database.Set(true, true);
  Write refused = database.Row("d", "1");
  const auto failed = trailOf(refused);
  writer->Add(bus, std::move(refused));
  EXPECT_EQ(drain().left, 0u);
  EXPECT_THAT(failed->Failures(),
              ElementsAre("database: script d: refused by the database: Error 1406 (22001): Data "
                          "too long for column 'name' at row 1"));
}

TEST_F(WriterTest, DrainEndsAtItsDeadlineTellingWhatIsLeft) {
  database.Set(false);
  for (const char* id : {"a", "b"}) writer->Add(bus, database.Row(id, "1"));
  const auto drained = drain(200ms);
  EXPECT_EQ(drained.flushed, 0u);
  EXPECT_EQ(drained.left, 2u);
  writer.reset();  // ends while the database is still away
  EXPECT_TRUE(database.Rows().empty());
}

TEST_F(WriterTest, TellsWhetherTheDatabaseAnswersItsWritesAndItsChecks) {
  std::atomic<bool> answering{true};
  writer = std::make_unique<Writer>(
      100,
      [&](const Context&) -> Status {
        if (answering) return {};
        return Fail(Error(platform::mysql::ErrUnavailable, "Can't connect to server"));
      },
      20ms);
  auto reached = writer->Reached();
  EXPECT_TRUE(reached.reachable);
  EXPECT_FALSE(reached.lastWrite) << "nothing written yet";

  const auto before = std::chrono::system_clock::now();
  writer->Add(bus, database.Row("a", "1"));
  EXPECT_EQ(drain().left, 0u);
  reached = writer->Reached();
  ASSERT_TRUE(reached.lastWrite);
  EXPECT_GE(*reached.lastWrite, before);

  // Idle, the checks find it gone, and since when.
  answering = false;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !writer->Reached().reachable; }));
  reached = writer->Reached();
  ASSERT_TRUE(reached.unreachableSince);
  EXPECT_GE(*reached.unreachableSince, *reached.lastWrite);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return writer->Reached().unreachableFor >= 50ms; }))
      << "the time away grows while the checks keep failing";
  answering = true;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return writer->Reached().reachable; }));
  EXPECT_FALSE(writer->Reached().unreachableSince);

  // A write the database cannot take says so too; one it refuses was still answered.
  database.Set(false);
  answering = false;
  writer->Add(bus, database.Row("b", "1"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !writer->Reached().reachable; }));
  database.Set(true, true);
  answering = true;
  EXPECT_EQ(drain().left, 0u);
  EXPECT_TRUE(writer->Reached().reachable);
}

}  // namespace
}  // namespace quorbel::mysqldb
