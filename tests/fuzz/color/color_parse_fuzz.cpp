// Reads outside text as a colour, both as the text syntax and as JSON in the text and member
// forms. Whatever parses must print to a text that parses again, whose printed form is then
// stable, and every colour read must convert and blend without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/color/color.h"
#include "internal/jsontools/json_fields.h"

namespace {

using quorbel::color::Color;

void exercise(const Color& color) {
  for (const auto& convert : {&Color::ToRGB, &Color::ToHS, &Color::ToHSK, &Color::ToXY}) {
    if ((color.*convert)().has_value() == color.IsEmpty()) std::abort();
  }
  (void)color.AlmostEquals(Color{.K = 2700});
  (void)Color{.XY = quorbel::color::XY{0.3, 0.3}}.Interpolate(color, 0.5);
}

void checkText(std::string_view text) {
  const auto parsed = quorbel::color::Parse(text);
  if (!parsed) return;
  // A converted colour may print unnormalised ("hs:-8,10|rgb" prints black, which reads back
  // as white), so the printed form is stable from its second reading on.
  const auto again = quorbel::color::Parse(parsed->String());
  if (!again) std::abort();
  const std::string printed = again->String();
  const auto third = quorbel::color::Parse(printed);
  if (!third || third->String() != printed) std::abort();
  exercise(*parsed);
}

void checkJson(std::string_view text) {
  const auto json = quorbel::jsontools::ParseJson(text);
  if (!json) return;
  Color fromText;
  if (quorbel::color::FromJson(*json, fromText)) exercise(fromText);
  Color fromMembers;
  if (!quorbel::color::FromMemberJson(*json, fromMembers)) return;
  Color again;
  if (!quorbel::color::FromMemberJson(quorbel::color::ToMemberJson(fromMembers), again))
    std::abort();
  exercise(fromMembers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkText(text);
  checkJson(text);
  return 0;
}
