// `Condition`: the test of a conditional script line, over the scoped script variables.
// A plain value; `Check` only reads, so any thread may use one.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.h"

namespace quorbel::script {

class VariableSet;

struct Condition {
  std::string Scope;  // "global", "match" or "devices"
  std::string Key;
  std::string Op;  // "eq", "neq", "gt", "lt", "gte", "lte", "exists", "contains", "numerical"
  std::string Value;
  bool Not = false;

  // Reads the variable from the scope named by `Scope` (the run's match pattern or its current
  // device IDs, in order) and applies `Op`, inverted by `Not`. An unknown scope or operation
  // yields `Not`.
  bool Check(const VariableSet& variables, std::string_view match,
             std::span<const std::string> deviceIDs) const;
};

// {"scope", "key", "op", "value", "not"}; "value" left out when empty, "not" when false.
nlohmann::json ToJson(const Condition& condition);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Condition& condition);

}  // namespace quorbel::script
