// How plain C++ loops that may run for minutes let the host stop them
// (Ctrl-C): they call a StopCheck between items, a row or a panel at a time,
// often enough that a stop takes effect within a fraction of a second. The
// check returns to go on and throws to stop; the binding's check raises a
// pending KeyboardInterrupt. The default check never stops.
#pragma once

namespace vx {

using StopCheck = void (*)();

inline void never_stop() {}

}  // namespace vx
