// interrupt.h - SIGINT and SIGTERM end a run where it can end cleanly.
//
// The handler only notes the signal; the command line looks at it between
// frames and between pictures. A second signal of either kind ends the
// process at once, for a run that does not reach its next look.
#pragma once

namespace ombrel {

// Installs the handlers; SIGPIPE is ignored, so that a reader of standard
// output that goes away costs the summary and nothing else.
void catchinterrupts();
// The signal that asked the run to stop; 0 while none has.
int interruption();
// "SIGINT" or "SIGTERM".
const char* signalname(int signal);

}  // namespace ombrel
