#include "services/hue/resource.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/jsontools/json_fields.h"
#include "services/hue/resource_update.h"

namespace quorbel::hue {

using jsontools::ReadObject;

namespace {

constexpr std::string_view kLight = "light";
constexpr std::string_view kButton = "button";

// The member `key` of `object`; one of the wrong type leaves `out` absent instead of failing.
template <typename T>
void getLenient(const nlohmann::json& object, std::string_view key, T& out) {
  if (!jsontools::Get(object, key, out)) out = T{};
}

struct IconRule {
  std::string_view archetype;
  std::string_view productName;  // empty: any
  std::string_view icon;
};

constexpr IconRule kIcons[] = {
    {"hue_go", "", "hue_go"},
    {"hue_play", "", "hue_playbar"},
    {"hue_signe", "", "hue_signe"},
    {"candle_bulb", "", "hue_lightbulb_e14"},
    {"sultan_bulb", "", "hue_lightbulb_e27"},
    {"unknown_archetype", "Hue dimmer switch", "hue_dimmerswitch"},
    {"unknown_archetype", "Hue motion sensor", "hue_motionsensor"},
};

std::string iconFor(const DeviceProductData& product) {
  for (const IconRule& rule : kIcons) {
    if (product.ProductArchetype == rule.archetype &&
        (rule.productName.empty() || product.ProductName == rule.productName)) {
      return std::string(rule.icon);
    }
  }
  return {};
}

std::optional<std::vector<std::string>> buttonNames(int count) {
  if (count == 4) return std::vector<std::string>{"On", "DimUp", "DimDown", "Off"};
  if (count == 1) return std::vector<std::string>{"Button"};
  if (count == 0) return std::nullopt;
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) names.push_back(fmt::format("Button{}", i));
  return names;
}

const ResourceData* find(const Resources& resources, const std::string& id) {
  auto it = resources.find(id);
  return it == resources.end() ? nullptr : &it->second;
}

// The device's button services that the bridge reported, in service order.
std::vector<std::string_view> buttonsOf(const ResourceData& device, const Resources& resources) {
  std::vector<std::string_view> buttons;
  for (const ResourceLink& service : device.Services) {
    if (service.Kind == kButton && find(resources, service.ID) != nullptr) {
      buttons.push_back(service.ID);
    }
  }
  return buttons;
}

// `mirek` raised to the schema's minimum, then lowered to its maximum (the maximum wins when
// the schema is inverted).
std::int64_t clampMirek(std::int64_t mirek, const LightCTMirekSchema& schema) {
  if (mirek < schema.MirekMinimum) mirek = schema.MirekMinimum;
  if (mirek > schema.MirekMaximum) mirek = schema.MirekMaximum;
  return mirek;
}

}  // namespace

std::optional<std::int64_t> InvertMirek(std::int64_t value) {
  if (value <= 0) return std::nullopt;
  return 1'000'000 / value;
}

std::string ResourceLink::Path() const { return fmt::format("/clip/v2/resource/{}/{}", Kind, ID); }

std::optional<std::string> ResourceData::ServiceID(std::string_view kind) const {
  for (const ResourceLink& service : Services) {
    if (service.Kind == kind) return service.ID;
  }
  return std::nullopt;
}

int ResourceData::ServiceIndex(std::string_view kind, std::string_view id) const {
  int index = 0;
  for (const ResourceLink& service : Services) {
    if (service.ID == id) return index;
    if (service.Kind == kind) ++index;
  }
  return -1;
}

std::optional<std::string> ResourceData::ButtonName(const Resources& resources,
                                                    std::string_view buttonID) const {
  const std::vector<std::string_view> buttons = buttonsOf(*this, resources);
  const auto it = std::find(buttons.begin(), buttons.end(), buttonID);
  if (it == buttons.end()) return std::nullopt;
  return (*buttonNames(static_cast<int>(buttons.size())))[it - buttons.begin()];
}

bool ResourceData::IsDeviceSensor() const {
  return Owner && Owner->Kind == "device" && (Type == "motion" || Type == "temperature");
}

device::State ResourceData::GenerateState(const Resources& resources) const {
  device::State state;
  for (const ResourceLink& service : Services) {
    if (service.Kind != kLight) continue;
    const ResourceData* light = find(resources, service.ID);
    if (light == nullptr) continue;
    if (light->Power) state.Power = light->Power->On;
    if (light->Dimming) state.Intensity = light->Dimming->Brightness / 100;
    if (light->ColorTemperature && light->ColorTemperature->Mirek) {
      if (auto kelvin = InvertMirek(*light->ColorTemperature->Mirek)) {
        state.Color.emplace();
        state.Color->SetK(*kelvin);
      }
    }
    if (light->Color && (!state.Color || state.Color->IsEmpty())) {
      state.Color.emplace();
      state.Color->SetXY(light->Color->XY);
    }
  }
  return state;
}

std::pair<events::HardwareState, events::HardwareMetadata> ResourceData::GenerateEvent(
    std::string_view hostname, const Resources& resources) const {
  std::pair<events::HardwareState, events::HardwareMetadata> result;
  auto& [hardware, metadata] = result;
  hardware.ID = fmt::format("hue:{}:{}", hostname, ID);
  metadata.ID = hardware.ID;
  hardware.InternalName = Metadata.Name;
  hardware.State = GenerateState(resources);
  if (ProductData) {
    metadata.Icon = iconFor(*ProductData);
    metadata.FirmwareVersion = ProductData->SoftwareVersion;
  }

  device::SupportFlags support;
  device::ColorFlags colorFlags;
  for (const ResourceLink& link : Services) {
    const ResourceData* service = find(resources, link.ID);
    if (service == nullptr) continue;
    if (link.Kind == kLight) {
      if (service->Power) support = support | device::SupportFlags::Power;
      if (service->Dimming) support = support | device::SupportFlags::Intensity;
      if (const auto& ct = service->ColorTemperature) {
        support = support | device::SupportFlags::Color;
        colorFlags = colorFlags | device::ColorFlags::K;
        auto warm = InvertMirek(ct->MirekSchema.MirekMaximum);
        auto cold = InvertMirek(ct->MirekSchema.MirekMinimum);
        if (ct->MirekSchema.MirekMinimum != 0 && warm && cold) {
          hardware.ColorKelvinRange = events::KelvinRange{*warm, *cold};
        }
      }
      if (const auto& light = service->Color) {
        support = support | device::SupportFlags::Color;
        colorFlags = colorFlags | device::ColorFlags::XY;
        if (light->Gamut) {
          hardware.ColorGamut = *light->Gamut;
          hardware.ColorGamut->Label = light->GamutType;
        }
      }
    } else if (link.Kind == kButton) {
      support = support | device::SupportFlags::SensorButtons;
    } else if (link.Kind == "motion") {
      support = support | device::SupportFlags::SensorPresence;
    } else if (link.Kind == "temperature") {
      support = support | device::SupportFlags::SensorTemperature;
    } else if (link.Kind == "device_power") {
      if (service->PowerState) {
        hardware.BatteryPercentage =
            static_cast<std::int64_t>(std::trunc(service->PowerState->BatteryLevel));
      }
    } else if (link.Kind == "zigbee_connectivity") {
      if (service->Status == "connectivity_issue") hardware.Unreachable = true;
    }
  }
  hardware.SupportFlags = support;
  hardware.ColorFlags = colorFlags;
  hardware.Buttons = buttonNames(static_cast<int>(buttonsOf(*this, resources).size()));
  return result;
}

device::State ResourceData::FixState(const device::State& state, const Resources& resources) const {
  device::State fixed;
  auto lightID = ServiceID(kLight);
  if (!lightID) return fixed;
  const ResourceData* light = find(resources, *lightID);
  if (light == nullptr) return fixed;

  if (state.Color) {
    if (state.Color->K) {
      // A white temperature is not turned into a colour for colour-only lights.
      if (light->ColorTemperature) {
        if (auto mirek = InvertMirek(*state.Color->K)) {
          if (auto kelvin = InvertMirek(clampMirek(*mirek, light->ColorTemperature->MirekSchema))) {
            fixed.Color.emplace();
            fixed.Color->SetK(*kelvin);
          }
        }
      }
    } else if (light->Color) {
      if (auto xy = state.Color->ToXY()) {
        xy->XY = color::Conform(light->Color->Gamut, *xy->XY);
        fixed.Color = std::move(*xy);
      }
    }
  }
  if (state.Intensity && light->Dimming) fixed.Intensity = state.Intensity;
  if (state.Power && light->Power) fixed.Power = state.Power;
  return fixed;
}

ResourceData ResourceData::WithPatch(const ResourceData& patch) const {
  ResourceData merged = *this;
  if (patch.Color) {
    // A colour arriving for a light that had none is taken as it comes.
    if (merged.Color) {
      merged.Color->XY = patch.Color->XY;
    } else {
      merged.Color = patch.Color;
    }
  }
  if (patch.ColorTemperature) {
    if (merged.ColorTemperature) {
      merged.ColorTemperature->Mirek = patch.ColorTemperature->Mirek;
    } else {
      merged.ColorTemperature = patch.ColorTemperature;
    }
  } else if (patch.Color && merged.ColorTemperature) {
    // An xy report puts the lamp in colour mode even when the patch leaves out the mirek that
    // went with it: some bridges send the mirek's null only with a white's change.
    merged.ColorTemperature->Mirek.reset();
  }
  auto replace = [](auto& stored, const auto& patched) {
    if (patched) stored = patched;
  };
  replace(merged.ProductData, patch.ProductData);
  replace(merged.Button, patch.Button);
  replace(merged.Power, patch.Power);
  replace(merged.Dimming, patch.Dimming);
  replace(merged.Dynamics, patch.Dynamics);
  replace(merged.Alert, patch.Alert);
  replace(merged.PowerState, patch.PowerState);
  replace(merged.Temperature, patch.Temperature);
  replace(merged.Motion, patch.Motion);
  replace(merged.Status, patch.Status);
  // An area's streamer goes with its status: a report that it stopped names none.
  if (patch.Status && merged.Type == "entertainment_configuration")
    merged.ActiveStreamer = patch.ActiveStreamer;
  return merged;
}

ResourceData ResourceData::WithUpdate(const ResourceUpdate& update) const {
  ResourceData updated = *this;
  if (update.Name) updated.Metadata.Name = *update.Name;
  if (update.Power) {
    updated.Power.emplace(Power.value_or(LightPower{}));
    updated.Power->On = *update.Power;
  }
  if (update.ColorXY) {
    updated.Color.emplace(Color.value_or(LightColor{}));
    updated.Color->XY = *update.ColorXY;
    if (updated.ColorTemperature) updated.ColorTemperature->Mirek.reset();
  }
  if (update.Mirek) {
    updated.ColorTemperature.emplace(ColorTemperature.value_or(LightCT{}));
    updated.ColorTemperature->Mirek = update.Mirek;
  }
  if (update.Brightness) {
    updated.Dimming.emplace(Dimming.value_or(LightDimming{}));
    updated.Dimming->Brightness = *update.Brightness;
  }
  return updated;
}

Status FromJson(const nlohmann::json& json, ResourceLink& link) {
  return ReadObject(json, "rid", link.ID, "rtype", link.Kind);
}

Status FromJson(const nlohmann::json& json, EntertainmentMember& member) {
  return ReadObject(json, "service", member.Service, "index", member.Index);
}

Status FromJson(const nlohmann::json& json, EntertainmentChannel& channel) {
  return ReadObject(json, "channel_id", channel.ChannelID, "members", channel.Members);
}

Status FromJson(const nlohmann::json& json, DeviceMetadata& metadata) {
  return ReadObject(json, "archetype", metadata.Archetype, "name", metadata.Name);
}

Status FromJson(const nlohmann::json& json, DeviceProductData& product) {
  return ReadObject(json, "certified", product.Certified, "manufacturer_name",
                    product.ManufacturerName, "model_id", product.ModelID, "product_archetype",
                    product.ProductArchetype, "product_name", product.ProductName,
                    "software_version", product.SoftwareVersion);
}

namespace {

// "button_report", "temperature_report", "motion_report": what a newer bridge reports instead
// of the deprecated members beside them.
struct ButtonReport {
  std::optional<std::string> Event;
  std::optional<jsontools::TimePoint> Updated;
};

Status FromJson(const nlohmann::json& json, ButtonReport& report) {
  if (auto status = ReadObject(json, "event", report.Event); !status) return status;
  getLenient(json, "updated", report.Updated);
  return {};
}

// `member` of `json`, overridden by the same member of `reportMember` where that has it.
template <typename T>
Status readReport(const nlohmann::json& json, std::string_view member,
                  std::string_view reportMember, std::optional<T>& value) {
  if (auto status = jsontools::Get(json, member, value); !status) return status;
  const nlohmann::json* report = jsontools::FindMember(json, reportMember);
  if (report == nullptr || !report->is_object()) return {};
  std::optional<T> reported;
  getLenient(*report, member, reported);
  if (reported) value = reported;
  return {};
}

}  // namespace

Status FromJson(const nlohmann::json& json, SensorButton& button) {
  if (auto status = ReadObject(json, "last_event", button.LastEvent); !status) return status;
  ButtonReport report;
  getLenient(json, "button_report", report);
  if (report.Event) button.LastEvent = *report.Event;
  button.Updated = report.Updated;
  return {};
}

Status FromJson(const nlohmann::json& json, LightPower& power) {
  return ReadObject(json, "on", power.On);
}

Status FromJson(const nlohmann::json& json, LightColor& light) {
  return ReadObject(json, "gamut", light.Gamut, "gamut_type", light.GamutType, "xy", light.XY);
}

Status FromJson(const nlohmann::json& json, LightCTMirekSchema& schema) {
  return ReadObject(json, "mirek_maximum", schema.MirekMaximum, "mirek_minimum",
                    schema.MirekMinimum);
}

Status FromJson(const nlohmann::json& json, LightCT& ct) {
  return ReadObject(json, "mirek", ct.Mirek, "mirek_schema", ct.MirekSchema, "mirek_valid",
                    ct.MirekValid);
}

Status FromJson(const nlohmann::json& json, LightDimming& dimming) {
  return ReadObject(json, "brightness", dimming.Brightness);
}

Status FromJson(const nlohmann::json& json, LightDynamics& dynamics) {
  return ReadObject(json, "speed", dynamics.Speed, "speed_valid", dynamics.SpeedValid, "status",
                    dynamics.Status, "status_values", dynamics.StatusValues);
}

Status FromJson(const nlohmann::json& json, LightAlert& alert) {
  return ReadObject(json, "action_values", alert.ActionValues);
}

Status FromJson(const nlohmann::json& json, PowerState& power) {
  return ReadObject(json, "battery_state", power.BatteryState, "battery_level", power.BatteryLevel);
}

Status FromJson(const nlohmann::json& json, SensorTemperature& temperature) {
  if (auto status = ReadObject(json, "temperature_valid", temperature.Valid); !status) {
    return status;
  }
  return readReport(json, "temperature", "temperature_report", temperature.Temperature);
}

Status FromJson(const nlohmann::json& json, SensorMotion& motion) {
  if (auto status = ReadObject(json, "motion_valid", motion.Valid); !status) return status;
  return readReport(json, "motion", "motion_report", motion.Motion);
}

Status FromJson(const nlohmann::json& json, ResourceData& resource) {
  if (auto status = ReadObject(json, "id", resource.ID, "type", resource.Type); !status) {
    return status;
  }
  getLenient(json, "id_v1", resource.LegacyID);
  getLenient(json, "metadata", resource.Metadata);
  getLenient(json, "mode", resource.Mode);
  getLenient(json, "owner", resource.Owner);
  getLenient(json, "product_data", resource.ProductData);
  getLenient(json, "services", resource.Services);
  getLenient(json, "button", resource.Button);
  getLenient(json, "on", resource.Power);
  getLenient(json, "color", resource.Color);
  getLenient(json, "color_temperature", resource.ColorTemperature);
  getLenient(json, "dimming", resource.Dimming);
  getLenient(json, "dynamics", resource.Dynamics);
  getLenient(json, "alert", resource.Alert);
  getLenient(json, "power_state", resource.PowerState);
  getLenient(json, "temperature", resource.Temperature);
  getLenient(json, "motion", resource.Motion);
  getLenient(json, "status", resource.Status);
  getLenient(json, "children", resource.Children);
  getLenient(json, "grouped_services", resource.GroupedServices);
  getLenient(json, "bridge_id", resource.BridgeID);
  getLenient(json, "channels", resource.Channels);
  getLenient(json, "light_services", resource.LightServices);
  getLenient(json, "active_streamer", resource.ActiveStreamer);
  getLenient(json, "renderer_reference", resource.RendererReference);
  return {};
}

}  // namespace quorbel::hue
