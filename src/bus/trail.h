// What a message set going, followed until all of it is done: a client that must know that its
// change is stored follows the trail of its command. A message sent while a queued service handles
// a message of a trail joins that trail, and so does work that a service takes on for it beyond its
// handler (a database write, events it sends later from a thread of its own) until that work ends.
// The trail is done when nothing holds it any more.
//
// Thread-safety: every operation may be called from any thread. Lifetime: shared by the messages
// and the work that hold it and by whoever follows it. `OnDone` runs its function once, on the
// thread that ends the last piece of work (at once when nothing is left), with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel {

class Trail : public std::enable_shared_from_this<Trail> {
 public:
  // One piece of the trail's work. It ends with `Done` (or as a failure with `Failed`) on any
  // copy, or as a failure when the last copy goes before (its work was given up: a write refused,
  // a message dropped at the end). An empty hold holds nothing.
  class Hold {
   public:
    Hold() = default;

    void Done();
    void Failed(std::string_view why);

   private:
    friend class Trail;
    struct piece;
    explicit Hold(std::shared_ptr<piece> work) : work(std::move(work)) {}

    std::shared_ptr<piece> work;
  };

  [[nodiscard]] Hold Take(std::string what);
  void OnDone(std::function<void()> done);

  // What still holds the trail, in the order it was taken ("2 × …" for repeats).
  std::vector<std::string> Pending() const;
  // The work that was given up, in the order it ended; empty when all of it was done.
  std::vector<std::string> Failures() const;

 private:
  void release(std::uint64_t id, std::string_view failure);

  mutable std::mutex mu;
  // Guarded by mu.
  std::map<std::uint64_t, std::string> holding;
  std::vector<std::string> failures;
  std::uint64_t taken = 0;
  std::function<void()> done;
  bool doneRun = false;
};

using TrailPtr = std::shared_ptr<Trail>;

// The trails that the calling thread works for: set by the bus's workers while a service handles
// a message of a trail (and while it sends what it gathered), and by `CarriedTrails::Resume`.
std::span<const TrailPtr> CurrentTrails();

// Holds on each trail of `trails` for `what`; none when there are none.
std::vector<Trail::Hold> TakeHolds(std::span<const TrailPtr> trails, const std::string& what);

// While it lives, the calling thread works for `trails` (in place of what it worked for before).
class TrailScope {
 public:
  explicit TrailScope(std::vector<TrailPtr> trails);
  ~TrailScope();
  TrailScope(const TrailScope&) = delete;
  TrailScope& operator=(const TrailScope&) = delete;

 private:
  std::vector<TrailPtr> before;
};

// The calling thread's trails, taken along to work that goes on elsewhere (a thread of the
// service's own): they stay held until that work has been done under `Resume`.
class CarriedTrails {
 public:
  CarriedTrails() = default;
  static CarriedTrails Here(std::string what);

  // Runs `work` as work of the carried trails, then lets go of them.
  void Resume(const std::function<void()>& work);

 private:
  std::vector<TrailPtr> trails;
  std::vector<Trail::Hold> holds;
};

}  // namespace quorbel
