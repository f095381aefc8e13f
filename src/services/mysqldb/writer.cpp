#include "services/mysqldb/writer.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "events/device_events.h"
#include "platform/mysql/mysql_pool.h"

namespace quorbel::mysqldb {
namespace {

using platform::Clock;

EventPtr logEvent(std::string_view level, std::string code, std::string message) {
  return std::make_shared<const events::Log>("", std::string(level), std::move(code),
                                             std::move(message));
}

// Outside the writer's lock: the callbacks take locks of their own.
void giveUp(std::vector<Write>& writes, std::string_view why) {
  for (Write& write : writes) {
    if (write.notStored) write.notStored();
    for (Trail::Hold& hold : write.holds) hold.Failed(why);
  }
}

constexpr std::string_view kDropped = "dropped: too many writes waited for the database";

bool sameRows(const WriteKey& a, const WriteKey& b) {
  return a.table == b.table && a.rows == b.rows && a.id == b.id && a.detail == b.detail;
}

}  // namespace

Writer::Writer(std::size_t backlogLimit, Probe probe, Clock::duration probeEvery)
    : backlogLimit(std::max<std::size_t>(backlogLimit, 1)),
      probe(std::move(probe)),
      probeEvery(probeEvery),
      stop(platform::WithCancel(platform::Context::Background())),
      thread([this] { run(); }) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    changed.notify_all();
  }
  stop.cancel();
  thread.join();
}

void Writer::Add(EventBus& eventBus, Write write) {
  std::vector<EventPtr> logs;
  std::vector<Write> dropped;
  {
    std::lock_guard lock(mu);
    bus = &eventBus;
    pending.Add(std::move(write));
    dropOverLimit(logs, dropped);
    changed.notify_all();
  }
  giveUp(dropped, kDropped);
  send(logs);
}

void Writer::JoinWrite(const WriteKey& key, std::vector<Trail::Hold> holds) {
  {
    std::lock_guard lock(mu);
    if (inProgressKey && sameRows(*inProgressKey, key)) {
      std::move(holds.begin(), holds.end(), std::back_inserter(inProgressHolds));
      return;
    }
    holds = pending.JoinWaiting(key, std::move(holds));
  }
  for (Trail::Hold& hold : holds) hold.Done();
}

void Writer::dropOverLimit(std::vector<EventPtr>& logs, std::vector<Write>& dropped) {
  while (pending.Size() > backlogLimit) {
    if (!episode) episode = Episode{Clock::now()};
    if (!episode->fullLogged) {
      episode->fullLogged = true;
      logs.push_back(logEvent(events::LogError, "database_backlog_full",
                              fmt::format("Database backlog full at {} writes: dropping the oldest "
                                          "until the database catches up",
                                          backlogLimit)));
    }
    ++episode->dropped;
    dropped.push_back(*pending.TakeOldest());
  }
}

Writer::Drained Writer::Drain(Clock::time_point deadline) {
  std::unique_lock lock(mu);
  const std::size_t before = finished;
  changed.wait_until(lock, deadline, [&] { return pending.Empty() && !inProgress; });
  return {finished - before, pending.Size() + (inProgress ? 1 : 0)};
}

Writer::Reachability Writer::Reached() const {
  std::lock_guard lock(mu);
  Reachability reached;
  reached.reachable = !unreachable;
  reached.lastWrite = lastWrite;
  reached.waiting = pending.Size() + (inProgress ? 1 : 0);
  reached.finished = finished;
  if (unreachable) {
    reached.unreachableSince = unreachable->second;
    reached.unreachableFor = Clock::now() - unreachable->first;
  }
  return reached;
}

void Writer::note(const Status& done) {
  nextProbe = Clock::now() + probeEvery;
  if (done || !platform::mysql::Unavailable(done.error())) {
    // A statement the database refused was still answered.
    unreachable.reset();
  } else if (!unreachable) {
    unreachable.emplace(Clock::now(), std::chrono::system_clock::now());
  }
}

void Writer::probeIdle(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  auto attempt = platform::WithTimeout(stop.context, kProbeDeadline);
  const Status answered = probe(attempt.context);
  attempt.cancel();
  lock.lock();
  if (!stopping) note(answered);
}

void Writer::settled(std::vector<EventPtr>& logs) {
  if (!episode || !pending.Empty()) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - episode->since).count();
  logs.push_back(
      logEvent(events::LogInfo, "database_backlog_drained",
               fmt::format("Database caught up: {} waiting writes stored after {:.1f} s, "
                           "{} dropped",
                           episode->stored, seconds, episode->dropped)));
  episode.reset();
}

void Writer::send(const std::vector<EventPtr>& logs) {
  EventBus* target;
  {
    std::lock_guard lock(mu);
    target = bus;
  }
  if (target == nullptr) return;
  for (const EventPtr& entry : logs) target->RunEvent(entry);
}

void Writer::run() {
  std::unique_lock lock(mu);
  nextProbe = Clock::now() + probeEvery;
  for (;;) {
    const auto writeOrStop = [&] { return stopping || !pending.Empty(); };
    if (!probe) {
      changed.wait(lock, writeOrStop);
    } else if (!changed.wait_until(lock, nextProbe, writeOrStop)) {
      probeIdle(lock);
      continue;
    }
    if (stopping) return;
    if (Clock::now() < retryAt) {
      changed.wait_until(lock, retryAt, [&] { return stopping; });
      continue;
    }
    Write write = *pending.TakeOldest();
    inProgress = true;
    inProgressKey = write.key;
    inProgressHolds = std::move(write.holds);
    lock.unlock();
    auto attempt = platform::WithTimeout(stop.context, write.timeout);
    const Status done = write.run(attempt.context);
    attempt.cancel();
    std::vector<EventPtr> logs;
    std::vector<Write> givenUp;
    std::vector<Write> dropped;
    std::vector<Trail::Hold> stored;
    lock.lock();
    write.holds = std::move(inProgressHolds);
    inProgressHolds.clear();
    inProgressKey.reset();
    if (!stopping) note(done);
    if (done) {
      stored = std::move(write.holds);
      ++finished;
      lastWrite = std::chrono::system_clock::now();
      if (episode) ++episode->stored;
      pause = kFirstPause;
      retryAt = {};
    } else if (stopping) {
      return;
    } else if (platform::mysql::Unavailable(done.error())) {
      if (!episode) episode = Episode{Clock::now()};
      if (pause == kFirstPause) {
        logs.push_back(logEvent(
            events::LogError, "database_unavailable",
            "Database unavailable, keeping writes until it answers: " + done.error().Text()));
      }
      pending.PutBackOldest(std::move(write));
      dropOverLimit(logs, dropped);
      retryAt = Clock::now() + pause;
      pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    } else {
      ++finished;
      if (!write.failureCode.empty()) {
        logs.push_back(logEvent(events::LogError, write.failureCode,
                                write.failurePrefix + done.error().Text()));
      }
      givenUp.push_back(std::move(write));
    }
    settled(logs);
    lock.unlock();
    for (Trail::Hold& hold : stored) hold.Done();
    giveUp(givenUp, done ? std::string() : "refused by the database: " + done.error().Text());
    giveUp(dropped, kDropped);
    send(logs);
    lock.lock();
    // Only now: whoever drains sees the logs of what it waited for.
    inProgress = false;
    changed.notify_all();
  }
}

}  // namespace quorbel::mysqldb
