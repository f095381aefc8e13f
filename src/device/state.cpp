#include "device/state.h"

#include <fmt/format.h>

#include "internal/jsontools/json_fields.h"
#include "internal/jsontools/json_text.h"

namespace quorbel::device {
namespace {

template <typename T>
std::optional<T> blend(const std::optional<T>& from, const std::optional<T>& to, double factor) {
  if (from && to) return *from * (1 - factor) + *to * factor;
  return from ? from : to;
}

}  // namespace

std::string State::String() const {
  std::string text = "(";
  auto add = [&text](const std::string& part) {
    if (text.size() > 1) text += ", ";
    text += part;
  };
  if (Power) add(*Power ? "on" : "off");
  if (Temperature) add(fmt::format("{:f}°C", *Temperature));
  if (Intensity) add(fmt::format("{:.1f}%", *Intensity * 100));
  if (Color) add(Color->String());
  return text + ")";
}

State State::Interpolate(const State& other, double factor) const {
  State result;
  if (Power && other.Power && *Power != *other.Power) {
    result.Power = *Power ? factor < 0.95 : factor > 0.05;
  } else {
    result.Power = Power ? Power : other.Power;
  }
  result.Temperature = blend(Temperature, other.Temperature, factor);
  result.Intensity = blend(Intensity, other.Intensity, factor);
  if (Color && other.Color) {
    result.Color = Color->Interpolate(*other.Color, factor);
  } else {
    result.Color = Color ? Color : other.Color;
  }
  return result;
}

nlohmann::json ToJson(const State& state) {
  return jsontools::WriteObject("power", state.Power, "temperature", state.Temperature, "intensity",
                                state.Intensity, "color", state.Color);
}

void AppendJson(std::string& out, const State& state) {
  jsontools::AppendObject(out, "color", state.Color, "intensity", state.Intensity, "power",
                          state.Power, "temperature", state.Temperature);
}

Status FromJson(const nlohmann::json& json, State& state) {
  return jsontools::ReadObject(json, "power", state.Power, "temperature", state.Temperature,
                               "intensity", state.Intensity, "color", state.Color);
}

}  // namespace quorbel::device
