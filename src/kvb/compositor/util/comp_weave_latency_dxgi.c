// The latency harness's view of a DXGI swap chain.
#define COBJMACROS
#include "comp_weave_latency.h"

#include <windows.h>
#include <dxgi.h>

// Returns false and leaves out_count untouched when GetLastPresentCount fails; ctx is the
// IDXGISwapChain stored by comp_present_chain_from_dxgi.
static bool
dxgi_last_present_count(void *ctx, uint32_t *out_count)
{
	UINT count = 0;
	if (FAILED(IDXGISwapChain_GetLastPresentCount((IDXGISwapChain *)ctx, &count))) {
		return false;
	}
	*out_count = count;
	return true;
}

// Copies only the four DXGI_FRAME_STATISTICS fields the harness reads; when GetFrameStatistics
// fails, out_stats is left as it was and the result is false.
static bool
dxgi_frame_statistics(void *ctx, struct comp_present_stats *out_stats)
{
	DXGI_FRAME_STATISTICS fs;
	if (FAILED(IDXGISwapChain_GetFrameStatistics((IDXGISwapChain *)ctx, &fs))) {
		return false;
	}
	out_stats->present_count = fs.PresentCount;
	out_stats->present_refresh_count = fs.PresentRefreshCount;
	out_stats->sync_refresh_count = fs.SyncRefreshCount;
	out_stats->sync_qpc_time = (uint64_t)fs.SyncQPCTime.QuadPart;
	return true;
}

struct comp_present_chain
comp_present_chain_from_dxgi(struct IDXGISwapChain *swap_chain)
{
	// With a null swap chain both callbacks are null too, so the chain never carries a callback
	// that would be handed a null ctx.
	struct comp_present_chain chain = {
	    .last_present_count = swap_chain != NULL ? dxgi_last_present_count : NULL,
	    .frame_statistics = swap_chain != NULL ? dxgi_frame_statistics : NULL,
	    .ctx = swap_chain,
	};
	return chain;
}
