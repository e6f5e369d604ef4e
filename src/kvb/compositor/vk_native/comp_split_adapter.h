// What the split's D3D arms (the D3D11 fill arm and the D3D12 compositor's
// own legs) do alike around the decision: describe an adapter, find the one
// scanning out the panel, fill the decision's inputs from both adapters, and
// say why a same-adapter split was declined.
#pragma once

#include "comp_split_rules.h"

#ifndef __cplusplus
#error "C++ only"
#endif

#include <cstdint>

struct IDXGIAdapter1;

struct comp_split_adapter_info
{
	bool known = false;
	uint32_t luid_low = 0;
	int32_t luid_high = 0;
	bool software = false;
	wchar_t name[128] = {};
};

// The adapter's LUID, name and whether it is a software or remote one;
// unknown for a null adapter or one that cannot describe itself.
comp_split_adapter_info
comp_split_describe_adapter(IDXGIAdapter1 *adapter);

// The adapter scanning out the panel at (x, y) of width x height (a
// reference the caller releases, or null) and its description.
comp_split_adapter_info
comp_split_find_scanout(int32_t x, int32_t y, uint32_t width, uint32_t height, IDXGIAdapter1 **out_adapter);

// The decision's inputs: the switch on, the refusal found before (or null),
// the application's adapter and the scanout adapter.
comp_split_inputs
comp_split_inputs_of(const char *preset,
                     uint32_t render_luid_low,
                     int32_t render_luid_high,
                     const comp_split_adapter_info &scanout);

// Why a same-adapter split was not taken, when it was not: a software or
// remote scanout adapter (contender names what would fight for its cores:
// "the bridge", "the reroute"), else the no-op line. prefix starts each
// line ("D3D11 output-device split", "#918 output-device split"). Nothing
// for a split that engages or an adapter pair that differs.
void
comp_split_log_same_adapter_declined(const char *prefix,
                                     const char *contender,
                                     const comp_split_decision &d,
                                     const comp_split_adapter_info &scanout);
