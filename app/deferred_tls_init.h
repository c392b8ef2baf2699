// Lets the program's own TLS initialisation through; see the .cpp.
#pragma once

namespace tarvik {

// Called first thing in main: from then on OpenSSL initialises as usual.
void allowTlsInit();

}  // namespace tarvik
