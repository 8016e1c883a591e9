// Small pieces every demo process uses: the clock, an interrupt that asks
// the process to finish cleanly, the address of a Unix socket, and the
// module opened through the loader.
#ifndef TOOLS_ZEL_DEMO_RUNTIME_H
#define TOOLS_ZEL_DEMO_RUNTIME_H

#include <sys/un.h>

#include <csignal>
#include <string>

#include "gralloc_session.h"

namespace demo {

using zel::GrallocSession;

double now_seconds();

// After this, SIGINT, SIGTERM and SIGHUP only set stop_requested(), so that
// the process ends its loop, releases its buffers and exits.
void finish_on_interrupt();
bool stop_requested();
int stop_signal();  // the signal that asked, 0 for none

// The address of the socket at `path`; false when the path does not fit.
bool socket_address(const std::string& path, sockaddr_un& address);

// The module from the loader's search path with the devices asked for; a
// failure is printed, naming its step.
GrallocSession open_module(GrallocSession::Devices devices);

}  // namespace demo

#endif
