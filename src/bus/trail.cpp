#include "bus/trail.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorbel {
namespace {

thread_local std::vector<TrailPtr> currentTrails;

}  // namespace

struct Trail::Hold::piece {
  piece(std::shared_ptr<Trail> trail, std::uint64_t id) : trail(std::move(trail)), id(id) {}
  ~piece() { End("given up"); }

  void End(std::string_view failure) {
    std::shared_ptr<Trail> ended;
    {
      std::lock_guard lock(mu);
      ended = std::move(trail);
    }
    if (ended) ended->release(id, failure);
  }

  std::mutex mu;                 // copies may end it from several threads
  std::shared_ptr<Trail> trail;  // guarded by mu; null once ended
  const std::uint64_t id;
};

void Trail::Hold::Done() {
  if (work) work->End({});
}

void Trail::Hold::Failed(std::string_view why) {
  if (work) work->End(why.empty() ? "failed" : why);
}

Trail::Hold Trail::Take(std::string what) {
  std::lock_guard lock(mu);
  const std::uint64_t id = ++taken;
  holding.emplace(id, std::move(what));
  return Hold(std::make_shared<Hold::piece>(shared_from_this(), id));
}

void Trail::OnDone(std::function<void()> function) {
  {
    std::lock_guard lock(mu);
    if (!holding.empty() || doneRun) {
      done = std::move(function);
      return;
    }
    doneRun = true;
  }
  function();
}

void Trail::release(std::uint64_t id, std::string_view failure) {
  std::function<void()> run;
  {
    std::lock_guard lock(mu);
    auto held = holding.find(id);
    if (held == holding.end()) return;
    if (!failure.empty()) failures.push_back(fmt::format("{}: {}", held->second, failure));
    holding.erase(held);
    if (!holding.empty() || !done || doneRun) return;
    doneRun = true;
    run = std::move(done);
  }
  run();
}

std::vector<std::string> Trail::Pending() const {
  std::vector<std::pair<std::string, int>> counted;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, what] : holding) {
      auto same = std::find_if(counted.begin(), counted.end(),
                               [&](const auto& entry) { return entry.first == what; });
      if (same == counted.end()) {
        counted.emplace_back(what, 1);
      } else {
        ++same->second;
      }
    }
  }
  std::vector<std::string> pending;
  for (const auto& [what, count] : counted)
    pending.push_back(count == 1 ? what : fmt::format("{} × {}", count, what));
  return pending;
}

std::vector<std::string> Trail::Failures() const {
  std::lock_guard lock(mu);
  return failures;
}

std::span<const TrailPtr> CurrentTrails() { return currentTrails; }

std::vector<Trail::Hold> TakeHolds(std::span<const TrailPtr> trails, const std::string& what) {
  std::vector<Trail::Hold> holds;
  holds.reserve(trails.size());
  for (const TrailPtr& trail : trails) holds.push_back(trail->Take(what));
  return holds;
}

TrailScope::TrailScope(std::vector<TrailPtr> trails) : before(std::move(currentTrails)) {
  currentTrails = std::move(trails);
}

TrailScope::~TrailScope() { currentTrails = std::move(before); }

CarriedTrails CarriedTrails::Here(std::string what) {
  CarriedTrails carried;
  if (currentTrails.empty()) return carried;
  carried.trails = currentTrails;
  carried.holds = TakeHolds(carried.trails, what);
  return carried;
}

void CarriedTrails::Resume(const std::function<void()>& work) {
  {
    const TrailScope scope(trails);
    work();
  }
  for (Trail::Hold& hold : holds) hold.Done();
  holds.clear();
  trails.clear();
}

}  // namespace quorbel
