// What applying a patch (Data::WithPatch) reads and changes of the one entry it names, for queues
// that hold patches for a reader who applies them in order and may be sent fewer of them: a patch
// stands in for an earlier waiting patch of the same entry with the same `key` when every patch
// of that entry between the two commutes with it (applying the earlier one and then it gives what
// it alone gives, by the rules of data.cpp), and a patch that sets or removes its whole entry
// stands in for every earlier one. Patches of different entries never touch each other.
//
// Values: safe to share between threads once made.
#pragma once

#include <cstdint>
#include <string>

namespace quorbel::uistate {

struct Patch;

struct PatchFootprint {
  // Empty: no later patch stands in for this one (it adds to a list, or does several things at
  // once whose sum depends on what it meets).
  std::string key;
  std::uint32_t reads = 0;  // the entry's fields, as bits
  std::uint32_t writes = 0;
  bool wholeEntry = false;  // the entry afterwards owes nothing to what it was

  // Whether applying the two, one after the other, gives the same in either order.
  bool CommutesWith(const PatchFootprint& other) const {
    return (writes & (other.reads | other.writes)) == 0 && (reads & other.writes) == 0;
  }
};

// The footprint of a patch with one member (as every patch of the UI state service has); one
// with several gets an empty key and touches everything.
PatchFootprint FootprintOf(const Patch& patch);

}  // namespace quorbel::uistate
