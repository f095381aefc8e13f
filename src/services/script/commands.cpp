#include "services/script/commands.h"

#include <fmt/format.h>

#include "events/description_text.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::script {

std::string Update::CommandDescription() const {
  return fmt::format("script.Update({}, [{} lines...])", Name, LinesOf(Lines).size());
}

std::string Execute::CommandDescription() const {
  return fmt::format("script.Execute({}, {})", Name, Match);
}

std::string UpdateTrigger::CommandDescription() const {
  return fmt::format("script.UpdateTrigger({}, {}({}, {}))", ID.String(), Event,
                     events::QuoteText(DeviceMatch), events::QuoteText(Parameter));
}

std::string DeleteTrigger::CommandDescription() const {
  return fmt::format("script.DeleteTrigger({})", ID.String());
}

std::string TriggerRan::EventDescription() const {
  return fmt::format("script.TriggerRan({})", ID.String());
}

std::string TriggerScheduled::EventDescription() const {
  return fmt::format("script.TriggerScheduled({}, {})", ID.String(),
                     Next ? jsontools::FormatTime(*Next) : std::string("none"));
}

nlohmann::json ToJson(const Update& command) {
  return jsontools::WriteObject("name", command.Name, "lines", command.Lines);
}

Status FromJson(const nlohmann::json& value, Update& command) {
  return jsontools::ReadObject(value, "name", command.Name, "lines", command.Lines);
}

nlohmann::json ToJson(const Execute& command) {
  return jsontools::WriteObject("name", command.Name, "match", command.Match);
}

Status FromJson(const nlohmann::json& value, Execute& command) {
  return jsontools::ReadObject(value, "name", command.Name, "match", command.Match);
}

nlohmann::json ToJson(const DeleteTrigger& command) {
  return jsontools::WriteObject("id", command.ID);
}

Status FromJson(const nlohmann::json& value, DeleteTrigger& command) {
  return jsontools::ReadObject(value, "id", command.ID);
}

}  // namespace quorbel::script
