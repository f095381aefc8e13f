#include "services/script/condition.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "internal/jsontools/json_fields.h"
#include "services/script/variables.h"

namespace quorbel::script {
namespace {

struct Integer {
  std::int64_t value = 0;
  bool numerical = false;
};

// A base-10 signed 64-bit integer: an optional sign, then digits only. Anything else reads as 0;
// a number beyond the range reads as the nearest limit and is not numerical.
Integer readInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {};
  for (char c : text) {
    if (c < '0' || c > '9') return {};
  }
  // Accumulate towards the sign so that the lowest value fits without overflow.
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    int digit = c - '0';
    if (negative) {
      if (value < (lowest + digit) / 10) return {lowest, false};
      value = value * 10 - digit;
    } else {
      if (value > (highest - digit) / 10) return {highest, false};
      value = value * 10 + digit;
    }
  }
  return {value, true};
}

std::optional<std::string> variableText(const Condition& condition, const VariableSet& variables,
                                        std::string_view match,
                                        std::span<const std::string> deviceIDs) {
  if (condition.Scope == "match") return variables.Match(match, condition.Key);
  if (condition.Scope == kGlobalScope) return variables.Global(condition.Key);
  if (condition.Scope == "devices") return variables.Devices(deviceIDs, condition.Key);
  return std::nullopt;
}

bool rawResult(std::string_view op, const std::string& v, const std::string& operand) {
  if (op == "eq") return v == operand;
  if (op == "neq") return v != operand;
  if (op == "exists") return !v.empty();
  if (op == "contains") return v.find(operand) != std::string::npos;
  Integer n = readInteger(v);
  if (op == "numerical") return n.numerical;
  std::int64_t t = readInteger(operand).value;
  if (op == "gt") return n.value > t;
  if (op == "lt") return n.value < t;
  if (op == "gte") return n.value >= t;
  if (op == "lte") return n.value <= t;
  return false;
}

}  // namespace

bool Condition::Check(const VariableSet& variables, std::string_view match,
                      std::span<const std::string> deviceIDs) const {
  auto v = variableText(*this, variables, match, deviceIDs);
  if (!v) return Not;
  return rawResult(Op, *v, Value) != Not;
}

nlohmann::json ToJson(const Condition& condition) {
  nlohmann::json object = nlohmann::json::object();
  jsontools::Put(object, "scope", condition.Scope);
  jsontools::Put(object, "key", condition.Key);
  jsontools::Put(object, "op", condition.Op);
  jsontools::Put(object, "value", condition.Value, jsontools::WhenEmpty::LeaveOut);
  jsontools::Put(object, "not", condition.Not, jsontools::WhenEmpty::LeaveOut);
  return object;
}

Status FromJson(const nlohmann::json& value, Condition& condition) {
  return jsontools::ReadObject(value, "scope", condition.Scope, "key", condition.Key, "op",
                               condition.Op, "value", condition.Value, "not", condition.Not);
}

}  // namespace quorbel::script
