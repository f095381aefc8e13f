// GET "/color/:value": a colour text converted to every form. Stateless; any thread.
#pragma once

#include <string_view>

#include "platform/httpserver/message.h"

namespace quorbel::httpapiv1 {

// 200 with {"rgb", "hs", "xy"} of the parsed colour and "k" when it was given in Kelvin; 400 with
// the parser's message as plain text when it does not parse.
platform::httpserver::Response ColorAnswer(std::string_view text);

}  // namespace quorbel::httpapiv1
