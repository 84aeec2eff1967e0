/*
 * A single atomic counter, shared by every caller in the process, hands out IPC proxy numbers by
 * pre-increment.
 */
#include "server/ipc_proxy_number.h"

#include <atomic>

namespace {

std::atomic<ULONG> g_proxyCounter{1};

}  // namespace

ULONG NextIpcProxyNumber() { return ++g_proxyCounter; }
