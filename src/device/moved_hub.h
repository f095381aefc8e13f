// Following a hub that moved to another address: the IDs of the hub and of the devices behind it
// begin with the hub's ID, and so do the match patterns that name them; both are carried over to
// the hub's new ID ("hue:10.0.0.20" to "hue:10.0.0.42").
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorbel::device {

// Whether the ID is the hub's own or one behind it ("<hub ID>:...").
bool BelongsToHub(std::string_view id, std::string_view hub);

// The ID after the move; any other ID as it is.
std::string MovedID(std::string_view id, std::string_view from, std::string_view to);

// The pattern with every mention of the hub's ID, as it is or with the glob characters escaped
// (an IPv6 hub's brackets), replaced by the new one in the same form. A mention begins the
// pattern or an alternative ("{", ",") and ends it or goes on with ":"; wildcards that match the
// hub only by chance ("hue:10.0.0.*") are left as they are.
std::string MovedPattern(std::string_view pattern, std::string_view from, std::string_view to);

}  // namespace quorbel::device
