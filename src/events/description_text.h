// Pieces of the one-line descriptions that events and commands share: quoted texts and lists
// printed the way the log has always shown them. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bus/contracts.h"

namespace quorbel::events {

// `text` in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v, other
// control bytes and invalid UTF-8 bytes as \xNN, C1 controls and the line and paragraph
// separators as \uNNNN; every other character as it is.
std::string QuoteText(std::string_view text);

// "[" + the texts separated by single spaces + "]".
std::string ListText(const std::vector<std::string>& texts);

// The effect's description, or "<nil>" for none.
std::string EffectText(const EffectPtr& effect);

}  // namespace quorbel::events
