/*
 * Parses a colour text and answers with the forms it converts to, or with 400 and the parser's
 * message.
 */
#include "services/httpapiv1/color_route.h"

#include <nlohmann/json.hpp>

#include "internal/color/color.h"

namespace quorbel::httpapiv1 {

using platform::httpserver::JsonResponse;
using platform::httpserver::TextResponse;

platform::httpserver::Response ColorAnswer(std::string_view text) {
  auto parsed = color::Parse(text);
  if (!parsed) return TextResponse(400, parsed.error().Text());
  color::Color forms;
  // A failed conversion leaves only its own form unset. Kelvin is copied as parsed, not computed
  // from the other forms.
  if (auto rgb = parsed->ToRGB()) forms.RGB = rgb->RGB;
  if (auto hs = parsed->ToHS()) forms.HS = hs->HS;
  if (auto xy = parsed->ToXY()) forms.XY = xy->XY;
  forms.K = parsed->K;
  return JsonResponse(200, color::ToMemberJson(forms).dump());
}

}  // namespace quorbel::httpapiv1
