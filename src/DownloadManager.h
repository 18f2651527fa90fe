// Start-up and shut-down of the whole daemon, on the main thread.
#pragma once

namespace download_manager {
// Brings the daemon up in its fixed order; every step runs even when an
// earlier one failed. Always 0.
int dmInit(const char* cachePath);
// Takes it down in the reverse order and joins the foundation threads. Always 0.
int dmDeInit();
}  // namespace download_manager
