// The one JSON form of an effect: an envelope object with exactly one of the keys "manual",
// "solid", "gradient", "pattern", "random", "vrange" and "adaptive", whose value is the effect's
// own object.
// Commands, scripts, the UI state, the HTTP interface and the database all use it.
//
// Stateless functions; safe from any thread. Reading never throws.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "platform/result.h"

namespace quorbel::effects {

inline constexpr ErrorIdentity ErrUnsupportedEffect{"unsupported effect"};

struct Manual;
struct Solid;
struct Gradient;
struct Pattern;
struct Random;
struct VRange;
struct Adaptive;

// The envelope of one of the kinds. Any other effect, or none, cannot be written: the error
// is its description followed directly by "is not understood by serializer" ("<nil>" stands
// for no effect).
[[nodiscard]] Result<nlohmann::json> WriteJson(const EffectPtr& effect);

// WriteJson, or null for an effect that cannot be written.
nlohmann::json ToJson(const EffectPtr& effect);

// Reads an envelope: the first key present and not null, in the order manual, solid, gradient,
// pattern, random, vrange, adaptive, wins; the others and unknown keys are ignored (but must still
// decode). No such key, null included, gives ErrUnsupportedEffect. `effect` is only set on success.
[[nodiscard]] Status FromJson(const nlohmann::json& json, EffectPtr& effect);

// The objects of the kinds, every key always written ("states" as null when absent, as an array
// when present, even empty); reading leaves missing keys as they are.
nlohmann::json ToJson(const Manual& effect);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Manual& effect);
nlohmann::json ToJson(const Solid& effect);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Solid& effect);
nlohmann::json ToJson(const Gradient& effect);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Gradient& effect);
nlohmann::json ToJson(const Pattern& effect);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Pattern& effect);
nlohmann::json ToJson(const Random& effect);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Random& effect);
nlohmann::json ToJson(const VRange& effect);
[[nodiscard]] Status FromJson(const nlohmann::json& json, VRange& effect);
// {"minKelvin", "maxKelvin", "minIntensity", "maxIntensity", "sleep"}; missing keys keep the
// defaults (2200 to 5500 K, 40 to 100 %).
nlohmann::json ToJson(const Adaptive& effect);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Adaptive& effect);

}  // namespace quorbel::effects
