// What every stage A and stage B of the output-device split builds the same
// way, whichever compositor produces the atlas: the D3D11 device on the
// scanout adapter and the bridge's egress ring. who names the compositor at
// the start of log lines ("VK", "D3D11").
#pragma once

#include "comp_split_rules.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct IDXGIAdapter1;
struct IDXGIFactory4;
struct ID3D11Device;
struct ID3D11DeviceContext;
struct comp_xbridge;

// A D3D11 device on the scanout adapter (BGRA support, feature level 11_1
// then 11_0) with its immediate context, multithread protection on (the frame
// path and the repaint thread share that context) and a frame latency of 1,
// and the adapter's IDXGIFactory4. COMP_SPLIT_FAIL_NONE with all three, else
// COMP_SPLIT_FAIL_DEVICE or COMP_SPLIT_FAIL_FACTORY, logged; what was made is
// left in the outputs for the caller to release.
enum comp_split_stage_a_failure
comp_split_make_scanout_device(struct IDXGIAdapter1 *adapter,
                               const char *who,
                               struct ID3D11Device **out_device,
                               struct ID3D11DeviceContext **out_context,
                               struct IDXGIFactory4 **out_factory);

// The bridge's egress ring: sized to the content box when there is one (at
// layout generation 0), else the worst-case ring; true when the ring exists.
bool
comp_split_size_egress(struct comp_xbridge *bridge, uint32_t content_width, uint32_t content_height);

#ifdef __cplusplus
}
#endif
