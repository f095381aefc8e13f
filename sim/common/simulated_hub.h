// A simulated hub running in this process, as the quorbel4-hubsim program and in-process tests
// hold it. It serves from the moment its factory returns it until it is destroyed; destroying it
// stops its listeners and joins its threads.
#pragma once

#include <string>

namespace quorbel::sim {

class SimulatedHub {
 public:
  virtual ~SimulatedHub() = default;

  // What it is and where it listens, for a start-up line: "Hue bridge on https://127.0.0.2:443".
  virtual std::string Describe() const = 0;
};

}  // namespace quorbel::sim
