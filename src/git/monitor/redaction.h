#pragma once
// `native_monitor`'s redaction: the one pass every git text takes before a user sees it.
#include <string>
#include <string_view>

namespace velto::native_monitor {

// Every git text shown to a user passes through here first: user information in addresses is
// dropped, their query and fragment hidden, and a line is cut after a credential keyword.
std::string safe_error(std::string_view text);

}  // namespace velto::native_monitor
