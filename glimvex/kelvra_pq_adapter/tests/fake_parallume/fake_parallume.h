// A scripted fake of the maker's display SDK (Parallume) for the PQ adapter's
// tests: the three libraries ParallumeCore, ParallumeDirectX and
// ParallumeDisplays built from one source with the Microsoft C++ ABI (as the
// maker builds them), each exporting what the adapter binds under its
// decorated name and throwing real Microsoft C++ exceptions. HVN_FAKE_PARALLUME (read at every call) holds comma-separated
// words that make calls fail:
//   no_context            PQContext::create returns null
//   context_throws        PQContext::create throws PQ::ServerNotAvailableException("fake service down")
//   context_throws_other  PQContext::create throws a non-standard exception
//   weaver_result=N       CreateDX12Weaver returns N without a weaver
//   delete_throws=N       the first N deletePQContext calls throw
//   display_invalid       the primary display says it is not valid
//   display_offscreen     the display's rectangle lies on no monitor
//   weave_throws          weave throws std::runtime_error("fake weave refused")
//   lens_throws           the lens switch throws a non-standard exception
// Each library counts its calls in its own fake_parallume_state, which
// tests reach through the export "fake_parallume_state".
#pragma once

#include <stdint.h>

struct fake_parallume_state
{
	uint32_t contexts_created;
	uint32_t contexts_deleted;
	uint32_t delete_calls;
	uint32_t initialized;
	uint32_t weavers_created;
	uint32_t weavers_destroyed;
	uint32_t destroy_calls; // through the destroy interface
	uint32_t weaves;
	uint32_t lens_enabled;
	uint32_t lens_disabled;
	// What the last weave was given.
	uint32_t input_width, input_height, input_format, output_format;
	float viewport_width, viewport_height;
	int32_t scissor_right, scissor_bottom;
	void *command_list;
	// What creation set on the weaver.
	uint64_t latency_frames;
	bool slot2, gamma_in, gamma_out;
	uint64_t latency_us;
	void *window;
};

using fake_parallume_state_fn = fake_parallume_state *(*)();
