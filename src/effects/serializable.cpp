#include "effects/serializable.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "effects/effects.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::effects {
namespace {

using jsontools::Get;
using jsontools::Put;
using nlohmann::json;

// An empty list is the absent one, written as null.
void putStates(json& object, const std::vector<device::State>& states) {
  object["states"] = states.empty() ? json(nullptr) : jsontools::Write(states);
}

// The first failure among member reads that have all run; reading has no other side effect.
Status firstFailure(std::initializer_list<Status> statuses) {
  for (const auto& status : statuses) {
    if (!status) return status;
  }
  return {};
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
};

}  // namespace

Result<json> WriteJson(const EffectPtr& effect) {
  if (effect) {
    for (const auto& kind : kinds) {
      if (auto object = kind.write(*effect)) return json{{kind.key, std::move(*object)}};
    }
  }
  return Fail((effect ? effect->EffectDescription() : std::string("<nil>")) + "is not understood by serializer");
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
    const json* member = platform::FindMember(envelope, kind.key);
    if (member == nullptr || member->is_null()) continue;
    EffectPtr decoded;
    if (auto status = kind.read(*member, decoded); !status) return Fail(status.error().Wrap(kind.key));
    if (!chosen) chosen = std::move(decoded);
  }
  if (!chosen) return Fail(ErrUnsupportedEffect);
  effect = std::move(chosen);
  return {};
}

json ToJson(const Manual& effect) {
  json object = json::object();
  Put(object, "power", effect.Power);
  Put(object, "color", effect.Color);
  Put(object, "intensity", effect.Intensity);
  Put(object, "temperature", effect.Temperature);
  return object;
}

Status FromJson(const json& object, Manual& effect) {
  if (auto status = jsontools::ExpectObject(object); !status) return status;
  return firstFailure({Get(object, "power", effect.Power), Get(object, "color", effect.Color),
                       Get(object, "intensity", effect.Intensity), Get(object, "temperature", effect.Temperature)});
}

json ToJson(const Solid& effect) {
  json object = json::object();
  putStates(object, effect.States);
  Put(object, "animationMs", effect.AnimationMS);
  Put(object, "interleave", effect.Interleave);
  return object;
}

Status FromJson(const json& object, Solid& effect) {
  if (auto status = jsontools::ExpectObject(object); !status) return status;
  return firstFailure({Get(object, "states", effect.States), Get(object, "animationMs", effect.AnimationMS),
                       Get(object, "interleave", effect.Interleave)});
}

json ToJson(const Gradient& effect) {
  json object = json::object();
  putStates(object, effect.States);
  Put(object, "animationMs", effect.AnimationMS);
  Put(object, "reverse", effect.Reverse);
  Put(object, "interpolate", effect.Interpolate);
  return object;
}

Status FromJson(const json& object, Gradient& effect) {
  if (auto status = jsontools::ExpectObject(object); !status) return status;
  return firstFailure({Get(object, "states", effect.States), Get(object, "animationMs", effect.AnimationMS),
                       Get(object, "reverse", effect.Reverse), Get(object, "interpolate", effect.Interpolate)});
}

json ToJson(const Pattern& effect) {
  json object = json::object();
  putStates(object, effect.States);
  Put(object, "animationMs", effect.AnimationMS);
  return object;
}

Status FromJson(const json& object, Pattern& effect) {
  if (auto status = jsontools::ExpectObject(object); !status) return status;
  return firstFailure({Get(object, "states", effect.States), Get(object, "animationMs", effect.AnimationMS)});
}

json ToJson(const Random& effect) {
  json object = json::object();
  putStates(object, effect.States);
  Put(object, "interpolate", effect.Interpolate);
  Put(object, "animationMs", effect.AnimationMS);
  return object;
}

Status FromJson(const json& object, Random& effect) {
  if (auto status = jsontools::ExpectObject(object); !status) return status;
  return firstFailure({Get(object, "states", effect.States), Get(object, "interpolate", effect.Interpolate),
                       Get(object, "animationMs", effect.AnimationMS)});
}

json ToJson(const VRange& effect) {
  json object = json::object();
  putStates(object, effect.States);
  Put(object, "variable", effect.Variable);
  Put(object, "min", effect.Min);
  Put(object, "max", effect.Max);
  Put(object, "interpolate", effect.Interpolate);
  return object;
}

Status FromJson(const json& object, VRange& effect) {
  if (auto status = jsontools::ExpectObject(object); !status) return status;
  return firstFailure({Get(object, "states", effect.States), Get(object, "variable", effect.Variable),
                       Get(object, "min", effect.Min), Get(object, "max", effect.Max),
                       Get(object, "interpolate", effect.Interpolate)});
}

}  // namespace quorbel::effects
