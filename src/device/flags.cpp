#include "device/flags.h"

#include <string_view>

#include "internal/gentools/gentools.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::device {
namespace {

constexpr SupportFlags supportFlagTable[] = {
    SupportFlags::Power,
    SupportFlags::Intensity,
    SupportFlags::Color,
    SupportFlags::Temperature,
    SupportFlags::SensorButtons,
    SupportFlags::SensorTemperature,
    SupportFlags::SensorLightLevel,
    SupportFlags::SensorPresence,
};
constexpr std::string_view supportFlagNames[] = {"P", "I", "C", "T", "SB", "ST", "SLL", "SP"};
constexpr ColorFlags colorFlagTable[] = {ColorFlags::XY, ColorFlags::RGB, ColorFlags::HS,
                                         ColorFlags::HSK, ColorFlags::K};
constexpr std::string_view colorFlagNames[] = {"XY", "RGB", "HS", "HSK", "K"};

template <typename Flags>
Status readFlags(const nlohmann::json& json, Flags& flags) {
  std::uint32_t bits = flags.Bits();
  auto status = jsontools::Read(json, bits);
  flags = Flags(bits);
  return status;
}

}  // namespace

std::string SupportFlags::String() const {
  return gentools::FlagString(*this, std::span<const SupportFlags>(supportFlagTable),
                              supportFlagNames);
}

std::string ColorFlags::String() const {
  return gentools::FlagString(*this, std::span<const ColorFlags>(colorFlagTable), colorFlagNames);
}

nlohmann::json ToJson(SupportFlags flags) { return flags.Bits(); }
Status FromJson(const nlohmann::json& json, SupportFlags& flags) { return readFlags(json, flags); }
nlohmann::json ToJson(ColorFlags flags) { return flags.Bits(); }
Status FromJson(const nlohmann::json& json, ColorFlags& flags) { return readFlags(json, flags); }

}  // namespace quorbel::device
