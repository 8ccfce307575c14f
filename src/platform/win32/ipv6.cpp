// IPv6 in the Windows build: not offered.  The ICMPv6 echo functions are
// there, but the Wine that the build is tested on implements them as stubs
// that fail, so an IPv6 path could never be tested; the tool says so
// instead of writing a document that only shows a timeout.
#include "platform/platform.h"

bool ipv6_echo_available(void) { return false; }

const char *echo6_open_error(void) { return "IPv6 echo is not available in this build"; }
