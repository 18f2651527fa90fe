// A gate for fake host resolvers (publiclib::Dns::SetResolver): a resolver
// that calls HoldAtResolverGate() hangs there until OpenResolverGate(), at
// most 5 s, like a name service that does not answer. One gate per process;
// once open it stays open.
#pragma once

namespace testsupport {

// Blocks the calling lookup while the gate is shut.
void HoldAtResolverGate();
void OpenResolverGate();
// Lookups held at the gate right now.
int HeldAtResolverGate();

}  // namespace testsupport
