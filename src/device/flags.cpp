#include "device/flags.h"

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "internal/jsontools/json_fields.h"

namespace quorbel::device {
namespace {

using FlagName = std::pair<std::uint32_t, std::string_view>;

constexpr std::array<FlagName, 8> supportFlagNames{{
    {1, "P"}, {2, "I"}, {4, "C"}, {8, "T"}, {16, "SB"}, {32, "ST"}, {64, "SLL"}, {128, "SP"},
}};
constexpr std::array<FlagName, 5> colorFlagNames{{{1, "XY"}, {2, "RGB"}, {4, "HS"}, {8, "HSK"}, {16, "K"}}};

std::string flagString(std::uint32_t bits, std::span<const FlagName> names) {
  if (bits == 0) return "(none)";
  std::string text;
  for (const auto& [bit, name] : names) {
    if ((bits & bit) == 0) continue;
    if (!text.empty()) text += "|";
    text += name;
  }
  return text;
}

template <typename Flags>
Status readFlags(const nlohmann::json& json, Flags& flags) {
  std::uint32_t bits = flags.Bits();
  auto status = jsontools::Read(json, bits);
  flags = Flags(bits);
  return status;
}

}  // namespace

std::string SupportFlags::String() const { return flagString(Bits(), supportFlagNames); }
std::string ColorFlags::String() const { return flagString(Bits(), colorFlagNames); }

nlohmann::json ToJson(SupportFlags flags) { return flags.Bits(); }
Status FromJson(const nlohmann::json& json, SupportFlags& flags) { return readFlags(json, flags); }
nlohmann::json ToJson(ColorFlags flags) { return flags.Bits(); }
Status FromJson(const nlohmann::json& json, ColorFlags& flags) { return readFlags(json, flags); }

}  // namespace quorbel::device
