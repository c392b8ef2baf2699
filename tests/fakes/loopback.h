// Loopback ports for tests of servers the program starts itself.
#pragma once

namespace tarvik::fakes {

// A loopback port nobody listens on at the moment of the call.
int freeLoopbackPort();
// True when something accepts connections on the loopback port.
bool loopbackListening(int port);

}  // namespace tarvik::fakes
