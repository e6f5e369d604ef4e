// Late-weave back-off of the service's own swap chain (the workspace output
// and the service window). One process-wide governor is marked after every
// wait on the chain's frame-latency waitable: while the rounds come slower
// than the display can take them the chain's maximum frame latency is raised
// (to 2 for an application at half the display rate), and once they are calm
// again for long enough it is probed back to 1.
#pragma once

#include "comp_weave_latency_governor.h"
#include "u_logging.h"

#include <dxgi.h>
#include <stdint.h>

struct svc_late_weave
{
	comp_weave_latency_governor gov = COMP_WEAVE_LATENCY_GOVERNOR_INIT;
	//! Each direction's change is noted once in the life of the governor.
	u_log_once raised_line = {};
	u_log_once lowered_line = {};
};

// The service's governor (one for the process).
svc_late_weave *
svc_late_weave_service();

// The maximum frame latency a new chain is given: the governor's current
// depth (its configured maximum until it has moved), with the configuration
// read on the first call.
int32_t
svc_late_weave_chain_latency(svc_late_weave *lw);

// Writes the chain's configured latency through IDXGISwapChain2 and returns
// its frame-latency waitable (null when the chain has none); logs the
// chain's latency line.
HANDLE
svc_late_weave_prime_chain(svc_late_weave *lw, IDXGISwapChain *chain);

// Where a latency change goes: the chain's maximum frame latency in the
// service (svc_late_weave_chain_sink), a recorder in tests.
struct svc_latency_sink
{
	void *ctx;
	void (*set)(void *ctx, int32_t latency);
};

// The sink that writes through the chain's IDXGISwapChain2 (nothing when the
// chain is null or has no such interface).
svc_latency_sink
svc_late_weave_chain_sink(IDXGISwapChain *chain);

// One mark at now_qpc (tick frequency f) for a display of period_ns (seeds
// the governor's period until it learns one). A change goes to the sink and
// is noted once per direction; returns +1 raised, -1 lowered, 0 unchanged.
int
svc_late_weave_mark(svc_late_weave *lw, svc_latency_sink sink, uint64_t now_qpc, uint64_t f, double period_ns);
