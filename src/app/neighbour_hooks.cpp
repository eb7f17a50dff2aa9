// Per-frame hooks of the identities subsystem that the shell calls at their place in the frame.
// The binding probe's result handling belongs to identity switching and binding; until it is
// built, the hook leaves the probe state as it is.
#include "app/velto_app.h"

namespace velto {

void VeltoApp::poll_identity_binding() {}

}  // namespace velto
