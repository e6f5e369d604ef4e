/*
 * Defines the test support's out-of-line members: how an admitted client describes itself and
 * detects a closed pipe, and how the counting system-devices fake tallies feature requests per
 * type and answers each with its stored result.
 */
#include "ipc_server_record.h"

#include "ipc_client_generated.h"

#include <windows.h>

#include <cstdio>

namespace hvn_test {

kvb_result
admitted_client::describe(uint32_t client_class, const char *name)
{
	ipc_client_description d = {};
	d.pid = (int32_t)GetCurrentProcessId();
	snprintf(d.application_name, sizeof(d.application_name), "%s", name);
	d.client_class = client_class;
	return ipc_call_instance_describe_client(&conn, &d);
}

bool
admitted_client::closed_by_service()
{
	// A failed read counts as the service having closed its end; receiving any word means the pipe
	// is still open.
	uint32_t word = 0;
	return ipc_receive(&conn.imc, &word, sizeof(word)) == KVB_ERROR_IPC_FAILURE;
}

namespace {

counting_system_devices *
counting(kvb_system_devices *xsysd)
{
	// The cast works because base is the first member, so the pointer each callback receives is
	// the fake's own address.
	return reinterpret_cast<counting_system_devices *>(xsysd);
}

} // namespace

counting_system_devices::counting_system_devices()
{
	base.get_roles = [](kvb_system_devices *, kvb_system_roles *out) -> kvb_result {
		*out = {};
		out->generation_id = 42;
		out->left = 3;
		out->right = -1;
		return KVB_SUCCESS;
	};
	base.feature_inc = [](kvb_system_devices *xsysd, uint32_t type) -> kvb_result {
		counting(xsysd)->inc_calls[type]++;
		return counting(xsysd)->answer;
	};
	base.feature_dec = [](kvb_system_devices *xsysd, uint32_t type) -> kvb_result {
		counting(xsysd)->dec_calls[type]++;
		return counting(xsysd)->answer;
	};
	base.destroy = [](kvb_system_devices *) {};
}

} // namespace hvn_test
