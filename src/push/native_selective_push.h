#pragma once
// The push dialog as the shell holds it: open while the value exists.
namespace velto::native_selective_push {

struct PushDialog {};

}  // namespace velto::native_selective_push
