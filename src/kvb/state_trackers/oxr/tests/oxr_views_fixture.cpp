/*
 * Backs the views_fixture declared in the header. kvb_instance_create sends every instance the
 * runtime makes to the test system built from g_system_config, so a test sets that config before
 * calling create(). create() then builds an instance, an HMD system and a headless session through
 * the oxr_ entry points. It keeps the raw oxr_session so tests can set its fields directly. The
 * destructor tears everything down through the instance.
 */
#include "oxr_views_fixture.h"

#include "os_time.h"

#include <gtest/gtest.h>

#include <cstring>

test_system::system_config g_system_config;

// The runtime calls this to build its system. The config is read as it stands when the instance is
// made, and the instance info is not consulted.
extern "C" kvb_result
kvb_instance_create(const kvb_instance_info *ii, kvb_instance **out_xinst)
{
	return test_system::instance_create(g_system_config, out_xinst);
}

XrResult
views_fixture::create(const std::vector<const char *> &extensions, XrVersion api)
{
	fakes_reset();
	// Sessions here take no camera profile.
	g_fakes.seed_answer = false;
	std::vector<const char *> exts = extensions;
	exts.push_back("XR_PLX_headless");
	XrInstanceCreateInfo info = {XR_TYPE_INSTANCE_CREATE_INFO};
	strcpy(info.applicationInfo.applicationName, "views test");
	strcpy(info.applicationInfo.engineName, "none");
	info.applicationInfo.apiVersion = api;
	info.enabledExtensionCount = (uint32_t)exts.size();
	info.enabledExtensionNames = exts.data();
	XrResult ret = oxr_xrCreateInstance(&info, &instance);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	XrSystemGetInfo sgi = {XR_TYPE_SYSTEM_GET_INFO};
	sgi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
	ret = oxr_xrGetSystem(instance, &sgi, &system);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	XrSessionCreateInfo sci = {XR_TYPE_SESSION_CREATE_INFO};
	sci.systemId = system;
	ret = oxr_xrCreateSession(instance, &sci, &session);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Turns the session handle into its oxr_session object, so tests can set state, lost or xcn
	// directly without going through the API.
	sess = (oxr_session *)oxr_handle_address((uint64_t)session);
	sess->view_config_type = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
	return XR_SUCCESS;
}

views_fixture::~views_fixture()
{
	if (instance != XR_NULL_HANDLE) {
		// A test that destroyed the session itself sets sess to null, so a session that no longer
		// exists is never touched here.
		if (sess != nullptr) {
			// A compositor a test lent the session is the test's own.
			sess->xcn = nullptr;
		}
		// Destroying the instance also takes down the sessions, spaces and lists still made on it.
		oxr_xrDestroyInstance(instance);
	}
}

XrSpace
views_fixture::reference_space(XrReferenceSpaceType type, XrPosef pose)
{
	XrReferenceSpaceCreateInfo ci = {XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
	ci.referenceSpaceType = type;
	ci.poseInReferenceSpace = pose;
	XrSpace space = XR_NULL_HANDLE;
	// A failed creation fails the test but does not abort it; the caller then gets XR_NULL_HANDLE.
	EXPECT_EQ(oxr_xrCreateReferenceSpace(session, &ci, &space), XR_SUCCESS);
	return space;
}

XrTime
views_fixture::now() const
{
	return time_state_get_now(inst()->timekeeping);
}

oxr_instance *
views_fixture::inst() const
{
	return (oxr_instance *)oxr_handle_address((uint64_t)instance);
}
