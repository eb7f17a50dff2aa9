#pragma once
// Base64 as published in RFC 4648: the standard alphabet, padded with "=". Only the encoder: the
// program builds HTTP Basic authorization values and never reads Base64.
#include <string>
#include <string_view>

namespace velto {

std::string base64_encode(std::string_view bytes);

}  // namespace velto
