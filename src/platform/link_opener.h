#pragma once
// Opens a web address in the user's browser through the desktop's opener, without waiting.
#include <string_view>

#include "util/result.h"

namespace velto::platform {

// Only "http://" and "https://" addresses are handed on, as one argument, so an address can never
// turn into an option of the opener.
Result<void> open_link(std::string_view url);

}  // namespace velto::platform
