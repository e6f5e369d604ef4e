/*
 * Gives the OpenXR state-tracker tests a scripted kvb_instance. kvb_instance_create hands out an
 * instance whose create_system builds the system, device list and system compositor from calloc'd
 * records, as the fields of g_fake dictate, and each record carries a destroy callback that frees
 * it. Tests set g_fake first, then create an OpenXR instance through try_create_instance or
 * make_instance, which fill an XrInstanceCreateInfo and call oxr_xrCreateInstance. The fake also
 * notes whether it got an info and which client class it carried.
 */
#include "oxr_fake_instance.h"

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_instance.h"
#include "kvb_system.h"

#include <cstdlib>
#include <cstring>

// One script for the whole test binary. fake_create_system and kvb_instance_create read it on
// every call, so a field that a test changes stays changed for later tests until it is set back.
fake_instance_script g_fake;

namespace {

// Every log line of the OpenXR layer also goes to the error stream, so tests
// can read the messages.
struct print_to_stderr
{
	// Runs during static initialization of g_print_to_stderr, so the variable is in the process
	// environment before any test body runs.
	print_to_stderr() { _putenv_s("OXR_NO_PRINTING_STDERR", "0"); }
} g_print_to_stderr;

kvb_result
fake_roles(kvb_system_devices *, kvb_system_roles *roles)
{
	memset(roles, 0, sizeof(*roles));
	// The memset zeroes the whole roles record first; only left, right and gamepad are then set to
	// -1, and the device list passed in is not read.
	roles->left = roles->right = roles->gamepad = -1;
	return KVB_SUCCESS;
}

void
fake_devices_destroy(kvb_system_devices *xsysd)
{
	// Walks the xdev_count entries that fake_create_system filled (one with a head, none without)
	// and frees each hmd record before its device.
	for (uint64_t i = 0; i < xsysd->xdev_count; i++) {
		free(xsysd->xdevs[i]->hmd);
		free(xsysd->xdevs[i]);
	}
	free(xsysd);
}

void
fake_system_destroy(kvb_system *xsys)
{
	free(xsys);
}

void
fake_syscomp_destroy(kvb_system_compositor *xsysc)
{
	free(xsysc);
}

kvb_result
fake_create_system(kvb_instance *,
                   kvb_system **out_xsys,
                   kvb_system_devices **out_xsysd,
                   kvb_space_overseer **out_xso,
                   kvb_system_compositor **out_xsysc)
{
	// A scripted failure returns before anything is allocated, so the out pointers are left as the
	// caller passed them.
	if (g_fake.create_system_result != KVB_SUCCESS) {
		return g_fake.create_system_result;
	}
	auto *xsys = (kvb_system *)calloc(1, sizeof(kvb_system));
	xsys->destroy = fake_system_destroy;
	*out_xsys = xsys;
	*out_xso = nullptr;
	// *out_xsysd is written only when with_devices is set; with_head then decides whether the list
	// holds the head or stays empty.
	if (g_fake.with_devices) {
		auto *xsysd = (kvb_system_devices *)calloc(1, sizeof(kvb_system_devices));
		xsysd->get_roles = fake_roles;
		xsysd->destroy = fake_devices_destroy;
		if (g_fake.with_head) {
			auto *head = (kvb_device *)calloc(1, sizeof(kvb_device));
			head->hmd = (kvb_hmd_parts *)calloc(1, sizeof(kvb_hmd_parts));
			// Two views; the same device also becomes the static head role below.
			head->hmd->view_count = 2;
			strcpy(head->str, "Scripted head");
			xsysd->xdevs[0] = head;
			xsysd->xdev_count = 1;
			xsysd->static_roles.head = head;
		}
		*out_xsysd = xsysd;
	}
	if (g_fake.with_compositor) {
		auto *xsysc = (kvb_system_compositor *)calloc(1, sizeof(kvb_system_compositor));
		xsysc->destroy = fake_syscomp_destroy;
		*out_xsysc = xsysc;
	}
	return KVB_SUCCESS;
}

void
fake_instance_destroy(kvb_instance *xinst)
{
	free(xinst);
}

} // namespace

extern "C" kvb_result
kvb_instance_create(const kvb_instance_info *ii, kvb_instance **out_xinst)
{
	// Records the call before looking at create_result, so saw_info and client_class hold even
	// when creation is scripted to fail; a null info gives client_class 0.
	g_fake.saw_info = ii != nullptr;
	g_fake.client_class = ii != nullptr ? ii->client_class : 0;
	if (g_fake.create_result != KVB_SUCCESS) {
		return g_fake.create_result;
	}
	auto *inst = (kvb_instance *)calloc(1, sizeof(kvb_instance));
	inst->create_system = fake_create_system;
	inst->destroy = fake_instance_destroy;
	inst->startup_timestamp = 1000;
	*out_xinst = inst;
	return KVB_SUCCESS;
}

XrResult
try_create_instance(const std::vector<const char *> &extensions, XrVersion api, XrInstance *out)
{
	XrInstanceCreateInfo info = {XR_TYPE_INSTANCE_CREATE_INFO};
	strcpy(info.applicationInfo.applicationName, "oxr test");
	strcpy(info.applicationInfo.engineName, "none");
	info.applicationInfo.apiVersion = api;
	// The extension name pointers are used as given, so the vector must stay alive until
	// oxr_xrCreateInstance returns.
	info.enabledExtensionCount = (uint32_t)extensions.size();
	info.enabledExtensionNames = extensions.data();
	*out = XR_NULL_HANDLE;
	// *out was cleared just before, so a failing call that does not write it leaves
	// XR_NULL_HANDLE.
	return oxr_xrCreateInstance(&info, out);
}

XrInstance
make_instance(const std::vector<const char *> &extensions, XrVersion api)
{
	XrInstance inst = XR_NULL_HANDLE;
	XrResult ret = try_create_instance(extensions, api, &inst);
	// EXPECT_EQ rather than ASSERT_EQ: a failure is recorded, yet the caller still gets the
	// handle, which may then be XR_NULL_HANDLE.
	EXPECT_EQ(ret, XR_SUCCESS);
	return inst;
}
