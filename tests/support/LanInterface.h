// Interfaces for tests that run inside a private network namespace
// (EnterPrivateNetNamespace): an empty bridge with an IPv4 address, such as
// the router's "br-lan", and a default route through it. Broadcasts sent on
// such a bridge come back to the sockets of the namespace and go nowhere
// else. Each returns false when the kernel refuses (the test should skip).
#pragma once

namespace testsupport {

// Creates bridge `name` with ip and netmask (dotted texts) and sets it up.
bool AddBridgeInterface(const char* name, const char* ip, const char* mask);
// Adds a default route through the interface.
bool AddDefaultRoute(const char* name);

}  // namespace testsupport
