// The cross-adapter bridge's watchdog thread ("xbridge-watchdog") and its
// content probe. The stall levels and their lines are in comp_xbridge_rules.c.
#include "comp_xbridge_internal.h"

#include "u_crash_guard.h"
#include "u_logging.h"

#include <string.h>

/*
 * Watchdog.
 */

typedef HRESULT(WINAPI *xb_set_thread_description_fn)(HANDLE, PCWSTR);

// Names the calling thread for debuggers by finding SetThreadDescription in kernel32 at run time;
// if the export is missing, the thread stays unnamed and nothing fails.
static void
xb_name_thread(void)
{
	HMODULE k = GetModuleHandleW(L"kernel32.dll");
	xb_set_thread_description_fn set =
	    k != NULL ? (xb_set_thread_description_fn)(void (*)(void))GetProcAddress(k, "SetThreadDescription") : NULL;
	if (set != NULL) {
		set(GetCurrentThread(), L"xbridge-watchdog");
	}
}

// Once per XB_WATCHDOG_PERIOD_MS it reads the submission and attempt counters and the completed
// values of both fences, then passes them with the current time to xb_watchdog_step. It calls
// xb_set_degraded whenever the step returns true. The watchdog state lives on this thread's stack,
// so each start of the thread begins from fresh state.
static void *
xb_watchdog_loop(void *ptr)
{
	struct comp_xbridge *xb = ptr;
	xb_name_thread();
	struct xb_watchdog_state w;
	xb_watchdog_init(&w, xb_now_ns());
	while (!__atomic_load_n(&xb->stopping, __ATOMIC_ACQUIRE)) {
		// The event is manual-reset, so once xb_watchdog_stop sets it, every later wait returns at
		// once; that is why stopping is checked again straight after the wait.
		WaitForSingleObject(xb->watchdog_wake, XB_WATCHDOG_PERIOD_MS);
		if (__atomic_load_n(&xb->stopping, __ATOMIC_ACQUIRE)) {
			break;
		}
		uint64_t submitted = xb_load64(&xb->submitted);
		uint64_t attempts = xb_load64(&xb->attempts);
		uint64_t prod = xb_fence_completed(xb->cross_fence);
		uint64_t cons = xb_fence_completed(xb->consumer_fence);
		if (xb_watchdog_step(&w, xb->name, submitted, attempts, prod, cons, xb_now_ns())) {
			xb_set_degraded(xb);
		}
	}
	return NULL;
}

static void *
xb_watchdog_thread(void *ptr)
{
	return u_crash_guard_run("xbridge-watchdog", xb_watchdog_loop, ptr);
}

bool
xb_watchdog_start(struct comp_xbridge *xb)
{
	// Manual reset and initially unsignalled. On either failure watchdog_running stays 0, so
	// xb_watchdog_stop only sets stopping and joins nothing.
	xb->watchdog_wake = CreateEventW(NULL, TRUE, FALSE, NULL);
	if (xb->watchdog_wake == NULL || os_thread_start(&xb->watchdog, xb_watchdog_thread, xb) != 0) {
		U_LOG_W("%s: the watchdog thread could not start — stalled links will not be reported", xb->name);
		return false;
	}
	xb->watchdog_running = 1;
	return true;
}

void
xb_watchdog_stop(struct comp_xbridge *xb)
{
	__atomic_store_n(&xb->stopping, 1, __ATOMIC_RELEASE);
	if (!xb->watchdog_running) {
		return;
	}
	// Cuts the loop's wait short, so the join need not sit out the rest of a period.
	SetEvent(xb->watchdog_wake);
	os_thread_join(&xb->watchdog);
	xb->watchdog_running = 0;
}

/*
 * Content probe.
 */

static void
xb_probe_sample(struct comp_xbridge *xb, int slot)
{
	// Queues a copy of the centred square of the slot's egress texture into a CPU-readable staging
	// texture; xb_probe_read maps it on a later call. Sampling waits until the consumer fence has
	// reached the slot's fence value, so a slot that was never filled (value 0) or is still being
	// written is not sampled.
	uint64_t v = xb->slot_state[slot].fence_value;
	uint32_t ew = xb->sizing.egress_width, eh = xb->sizing.egress_height;
	if (v == 0 || ew == 0 || eh == 0 || xb_fence_completed(xb->consumer_fence) < v ||
	    xb->egress[slot].texture == NULL || xb->out_device11 == NULL || xb->out_context == NULL) {
		return;
	}
	// Throttled: per the tests, a probe is due once a full second has passed since last_probe_ns,
	// and only a successful read advances that time.
	if (!xb_probe_due(xb->last_probe_ns, xb_now_ns())) {
		return;
	}
	uint32_t left, top, sw, sh;
	// The sample is at most 64x64 and centred: 1920x1080 gives left 928 and top 508, while a side
	// under 64 is taken whole.
	xb_probe_square(ew, eh, &left, &top, &sw, &sh);
	if (xb->probe_texture == NULL || xb->probe_texture_width != sw || xb->probe_texture_height != sh) {
		xb_put((IUnknown **)(void *)&xb->probe_texture, true);
		D3D11_TEXTURE2D_DESC td = {
		    .Width = sw,
		    .Height = sh,
		    .MipLevels = 1,
		    .ArraySize = 1,
		    .Format = (DXGI_FORMAT)xb->atlas_format,
		    .SampleDesc = {1, 0},
		    .Usage = D3D11_USAGE_STAGING,
		    .CPUAccessFlags = D3D11_CPU_ACCESS_READ,
		};
		// Clearing probe_enabled turns the probe off for the rest of the bridge's life, because
		// xb_content_probe returns at once from then on.
		if (FAILED(ID3D11Device_CreateTexture2D(xb->out_device11, &td, NULL, &xb->probe_texture))) {
			xb->probe_texture = NULL;
			xb->probe_enabled = 0;
			U_LOG_W("%s: content-probe staging texture could not be created — probe off (#1178)", xb->name);
			return;
		}
		xb->probe_texture_width = sw;
		xb->probe_texture_height = sh;
	}
	D3D11_BOX box = {left, top, 0, left + sw, top + sh, 1};
	ID3D11DeviceContext_CopySubresourceRegion(xb->out_context, (ID3D11Resource *)xb->probe_texture, 0, 0, 0, 0,
	                                          (ID3D11Resource *)xb->egress[slot].texture, 0, &box);
	ID3D11DeviceContext_Flush(xb->out_context);
	xb->probe_pending = 1;
	// Slot and size are stored because the read happens on a later call, when the slot and egress
	// size passed in may be different.
	xb->probe_slot = slot;
	xb->probe_width = sw;
	xb->probe_height = sh;
}

static void
xb_probe_read(struct comp_xbridge *xb)
{
	D3D11_MAPPED_SUBRESOURCE m;
	memset(&m, 0, sizeof(m));
	// DO_NOT_WAIT makes Map return DXGI_ERROR_WAS_STILL_DRAWING instead of blocking while the copy
	// is still running; probe_pending then stays set and the next call tries again.
	HRESULT hr = ID3D11DeviceContext_Map(xb->out_context, (ID3D11Resource *)xb->probe_texture, 0, D3D11_MAP_READ,
	                                     D3D11_MAP_FLAG_DO_NOT_WAIT, &m);
	if (hr == DXGI_ERROR_WAS_STILL_DRAWING) {
		return;
	}
	xb->probe_pending = 0;
	if (FAILED(hr)) {
		return; // nothing was read: the next call samples again
	}
	struct xb_probe_tally t;
	xb_probe_tally_pixels((const uint8_t *)m.pData, m.RowPitch, xb->probe_width, xb->probe_height, 4, &t);
	ID3D11DeviceContext_Unmap(xb->out_context, (ID3D11Resource *)xb->probe_texture, 0);
	// The time is stamped only after a successful read, so the one-second throttle runs from the
	// last result, not from the last sample.
	xb->last_probe_ns = xb_now_ns();
	xb_log_probe(xb->name, xb->probe_slot, xb->atlas_format, xb->probe_width, xb->probe_height, &t);
}

// Each call either reads a pending sample or queues a new one, never both, so one probe result
// takes at least two calls.
void
xb_content_probe(struct comp_xbridge *xb, int slot)
{
	if (!xb->probe_enabled) {
		return;
	}
	// Warns once through probe_warned; probe_enabled stays set, so this check repeats on every
	// call but stays silent.
	if (!xb->ends->readback_probe) {
		if (!xb->probe_warned) {
			xb->probe_warned = 1;
			U_LOG_W("%s: HVN_SPLIT_CONTENT_PROBE is set but this bridge has D3D12 ends, whose egress readback needs a "
			        "readback heap and a copy-queue round trip — probe not run (#1178)",
			        xb->name);
		}
		return;
	}
	if (xb->probe_pending) {
		xb_probe_read(xb);
	} else {
		xb_probe_sample(xb, slot);
	}
}

void
comp_xbridge_content_probe(struct comp_xbridge *xb, int slot)
{
	if (xb == NULL || slot < 0 || slot >= XB_EGRESS_SLOTS) {
		return;
	}
	xb_content_probe(xb, slot);
}
