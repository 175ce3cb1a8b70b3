#pragma once

namespace zentroval::r_interface {

// Whether the user has asked R to stop (Ctrl-C). R's own check jumps when
// it finds an interrupt; here that jump stays inside a top-level context of
// its own, so no C++ frame is crossed, and the answer comes back as a value.
bool user_interrupt_pending();

}  // namespace zentroval::r_interface
