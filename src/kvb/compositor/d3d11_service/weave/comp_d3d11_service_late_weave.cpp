// Late-weave back-off of the service's own swap chain.
#include "comp_d3d11_service_late_weave.h"

#include "u_logging.h"

#include <dxgi1_3.h>

namespace {

void
set_chain_latency(void *ctx, int32_t latency)
{
	// ctx is the swap chain given to svc_late_weave_chain_sink. IDXGISwapChain2 is queried on
	// every change, and the reference it adds is released after use. A null chain or a missing
	// interface does nothing.
	auto *chain = static_cast<IDXGISwapChain *>(ctx);
	IDXGISwapChain2 *chain2 = nullptr;
	if (chain == nullptr ||
	    FAILED(chain->QueryInterface(__uuidof(IDXGISwapChain2), reinterpret_cast<void **>(&chain2)))) {
		return;
	}
	chain2->SetMaximumFrameLatency(static_cast<UINT>(latency));
	chain2->Release();
}

} // namespace

svc_latency_sink
svc_late_weave_chain_sink(IDXGISwapChain *chain)
{
	// The sink keeps the raw chain pointer without adding a reference, so the chain must outlive
	// the sink's use.
	return {chain, set_chain_latency};
}

svc_late_weave *
svc_late_weave_service()
{
	// As a function-local static there is one governor for the process, made on the first call.
	static svc_late_weave lw;
	return &lw;
}

int32_t
svc_late_weave_chain_latency(svc_late_weave *lw)
{
	// The return value is not used. The call runs for its effect on gov, and the depth is read
	// from gov directly afterwards.
	comp_weave_latency_get_max_latency(&lw->gov);
	return lw->gov.depth;
}

HANDLE
svc_late_weave_prime_chain(svc_late_weave *lw, IDXGISwapChain *chain)
{
	IDXGISwapChain2 *chain2 = nullptr;
	if (chain == nullptr ||
	    FAILED(chain->QueryInterface(__uuidof(IDXGISwapChain2), reinterpret_cast<void **>(&chain2)))) {
		U_LOG_E("Late-weave: IDXGISwapChain2 unavailable; falling back to tick pacing");
		return nullptr;
	}
	const int32_t latency = svc_late_weave_chain_latency(lw);
	// The latency is written before the waitable is fetched, so the waitable follows the
	// governor's depth from the start.
	chain2->SetMaximumFrameLatency(static_cast<UINT>(latency));
	HANDLE waitable = chain2->GetFrameLatencyWaitableObject();
	chain2->Release();
	U_LOG_W("Late-weave: workspace swap chain waitable, max latency %d%s (waitable=%p)", latency,
	        latency == 1 && lw->gov.autobackoff == 1 ? " + saturation auto-backoff" : "", waitable);
	return waitable;
}

int
svc_late_weave_mark(svc_late_weave *lw, svc_latency_sink sink, uint64_t now_qpc, uint64_t f, double period_ns)
{
	// The caller's period only seeds a governor that has none; a period the governor already holds
	// is kept.
	if (lw->gov.period_ns <= 0.0 && period_ns > 0.0) {
		lw->gov.period_ns = period_ns;
	}
	const int change = comp_weave_latency_on_mark_at(&lw->gov, now_qpc, f);
	if (change == 0) {
		return 0;
	}
	// The sink only hears of changes. With a null set, the governor still moves and the line is
	// still logged.
	if (sink.set != nullptr) {
		sink.set(sink.ctx, lw->gov.depth);
	}
	U_LOG_ONCE_IN(change > 0 ? &lw->raised_line : &lw->lowered_line, U_LOGGING_WARN,
	              "Late-weave: saturation %s -> max latency %d (frame interval %.1f ms vs display period %.1f ms)",
	              change > 0 ? "backoff engaged" : "cleared, probing return", lw->gov.depth,
	              lw->gov.interval_ema_ns / 1e6, lw->gov.period_ns / 1e6);
	return change;
}
