// What the SDK stand-in (ParallumeCore, ParallumeDisplays, ParallumeDirectX)
// recorded of the calls it was given, and the faults a test asks of it: plain
// C, no Windows header, so that the Microsoft-ABI libraries, the helper
// library that keeps both and the tests share it. Tests resolve the two
// control exports of ParallumeCore.dll with GetProcAddress.
#pragma once

#include <stdint.h>

struct pq_sdk_journal
{
	// Contexts: made, freed, asked to be freed (freed or not), initialized.
	uint32_t contexts_created, contexts_deleted, delete_calls, initialized;
	// Weavers (D3D11, D3D12 and OpenGL alike): made, freed, destroys
	// through the destroy interface, weaves that ran; what their common base
	// was last given is below (window, latency, option, gamma).
	uint32_t weavers_created, weavers_destroyed, destroy_calls, weaves;
	// The switchable lens hint's switches.
	uint32_t lens_enabled, lens_disabled;
	// What the D3D12 weaver was last given.
	uint32_t input_width, input_height, input_format, output_format;
	float viewport_width, viewport_height;
	int32_t scissor_right, scissor_bottom;
	void *command_list;
	void *window;
	uint64_t latency_frames, latency_us;
	uint32_t option, gamma_in, gamma_out, unused;
};

// Faults, as comma-separated words ("word" or "word=N"); null or "" for none:
//   no_context            PQContext::create returns null
//   context_throws_other  PQContext::create throws an exception of the
//                         maker's own (not a std::exception)
//   delete_throws=N       deletePQContext throws std::runtime_error and
//                         frees nothing while the journal counts N calls
//                         of it or fewer
//   weaver_result=N       CreateDX12Weaver answers N without a weaver
//   weave_throws          a weave throws std::runtime_error
//   lens_throws           a lens switch throws an exception of the maker's own
//   display_invalid       the display says it is not valid
// (A context made while the service is down throws
// PQ::ServerNotAvailableException, as the SDK does.)
typedef void (*pq_sdk_faults_fn)(const char *words);
// The journal the libraries write; a test may clear it by assignment.
typedef struct pq_sdk_journal *(*pq_sdk_journal_fn)(void);

#define PQ_SDK_FAULTS_EXPORT "pq_sdk_set_faults"
#define PQ_SDK_JOURNAL_EXPORT "pq_sdk_get_journal"
