#include "effects/serializable.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "effects/effects.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::effects {
namespace {

using nlohmann::json;

// The members of each kind as `visit("key", member, ...)`, one list for writing and reading
// (in the order they are read). `effect` is const when writing.
template <typename E, typename Visit>
auto visitMembers(E& effect, Visit visit) {
  using Kind = std::remove_const_t<E>;
  if constexpr (std::is_same_v<Kind, Manual>) {
    return visit("power", effect.Power, "color", effect.Color, "intensity", effect.Intensity,
                 "temperature", effect.Temperature);
  } else if constexpr (std::is_same_v<Kind, Solid>) {
    return visit("states", effect.States, "animationMs", effect.AnimationMS, "interleave",
                 effect.Interleave);
  } else if constexpr (std::is_same_v<Kind, Gradient>) {
    return visit("states", effect.States, "animationMs", effect.AnimationMS, "reverse",
                 effect.Reverse, "interpolate", effect.Interpolate);
  } else if constexpr (std::is_same_v<Kind, Pattern>) {
    return visit("states", effect.States, "animationMs", effect.AnimationMS);
  } else if constexpr (std::is_same_v<Kind, Random>) {
    return visit("states", effect.States, "interpolate", effect.Interpolate, "animationMs",
                 effect.AnimationMS);
  } else if constexpr (std::is_same_v<Kind, VRange>) {
    return visit("states", effect.States, "variable", effect.Variable, "min", effect.Min, "max",
                 effect.Max, "interpolate", effect.Interpolate);
  } else {
    static_assert(std::is_same_v<Kind, Adaptive>);
    return visit("minKelvin", effect.MinKelvin, "maxKelvin", effect.MaxKelvin, "minIntensity",
                 effect.MinIntensity, "maxIntensity", effect.MaxIntensity, "sleep", effect.Sleep);
  }
}

template <typename E>
json writeMembers(const E& effect) {
  return visitMembers(effect,
                      [](const auto&... pairs) { return jsontools::WriteObject(pairs...); });
}

template <typename E>
Status readMembers(const json& object, E& effect) {
  return visitMembers(effect,
                      [&](auto&... pairs) { return jsontools::ReadObject(object, pairs...); });
}

// One envelope key: how to write its kind, and how to read it into an effect.
struct Kind {
  const char* key;
  std::optional<json> (*write)(const Effect& effect);
  Status (*read)(const json& member, EffectPtr& effect);
};

template <typename T>
std::optional<json> writeKind(const Effect& effect) {
  if (const auto* kind = dynamic_cast<const T*>(&effect)) return ToJson(*kind);
  return std::nullopt;
}

template <typename T>
Status readKind(const json& member, EffectPtr& effect) {
  T kind;
  if (auto status = FromJson(member, kind); !status) return status;
  effect = std::make_shared<const T>(std::move(kind));
  return {};
}

// In the order that decides which key wins when several are present.
constexpr Kind kinds[] = {
    {"manual", &writeKind<Manual>, &readKind<Manual>},
    {"solid", &writeKind<Solid>, &readKind<Solid>},
    {"gradient", &writeKind<Gradient>, &readKind<Gradient>},
    {"pattern", &writeKind<Pattern>, &readKind<Pattern>},
    {"random", &writeKind<Random>, &readKind<Random>},
    {"vrange", &writeKind<VRange>, &readKind<VRange>},
    {"adaptive", &writeKind<Adaptive>, &readKind<Adaptive>},
};

}  // namespace

Result<json> WriteJson(const EffectPtr& effect) {
  if (effect) {
    for (const auto& kind : kinds) {
      if (auto object = kind.write(*effect)) return json{{kind.key, std::move(*object)}};
    }
  }
  return Fail((effect ? effect->EffectDescription() : std::string("<nil>")) +
              "is not understood by serializer");
}

json ToJson(const EffectPtr& effect) {
  auto written = WriteJson(effect);
  return written ? std::move(*written) : json(nullptr);
}

Status FromJson(const json& envelope, EffectPtr& effect) {
  if (auto status = jsontools::ExpectObject(envelope); !status) return status;
  // Every present kind is decoded, so a broken later key fails the envelope as a whole.
  EffectPtr chosen;
  for (const auto& kind : kinds) {
    const json* member = jsontools::FindMember(envelope, kind.key);
    if (member == nullptr || member->is_null()) continue;
    EffectPtr decoded;
    if (auto status = kind.read(*member, decoded); !status)
      return Fail(status.error().Wrap(kind.key));
    if (!chosen) chosen = std::move(decoded);
  }
  if (!chosen) return Fail(ErrUnsupportedEffect);
  effect = std::move(chosen);
  return {};
}

json ToJson(const Manual& effect) { return writeMembers(effect); }
Status FromJson(const json& object, Manual& effect) { return readMembers(object, effect); }
json ToJson(const Solid& effect) { return writeMembers(effect); }
Status FromJson(const json& object, Solid& effect) { return readMembers(object, effect); }
json ToJson(const Gradient& effect) { return writeMembers(effect); }
Status FromJson(const json& object, Gradient& effect) { return readMembers(object, effect); }
json ToJson(const Pattern& effect) { return writeMembers(effect); }
Status FromJson(const json& object, Pattern& effect) { return readMembers(object, effect); }
json ToJson(const Random& effect) { return writeMembers(effect); }
Status FromJson(const json& object, Random& effect) { return readMembers(object, effect); }
json ToJson(const VRange& effect) { return writeMembers(effect); }
Status FromJson(const json& object, VRange& effect) { return readMembers(object, effect); }
json ToJson(const Adaptive& effect) { return writeMembers(effect); }
Status FromJson(const json& object, Adaptive& effect) { return readMembers(object, effect); }

}  // namespace quorbel::effects
