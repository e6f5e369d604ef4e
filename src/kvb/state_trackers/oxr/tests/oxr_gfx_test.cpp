// Graphics requirements and the Vulkan interop, run for real: D3D11 on
// wined3d, Vulkan on lavapipe through the system Vulkan loader.
#include "oxr_session_fixture.h"
#include "oxr_session.h"
#include "oxr_session_gfx.h"
#include "comp_dp_factory.h"
#include "vk_loader.h"

#include <dxgi.h>

#include <algorithm>
#include <functional>

namespace {

// Destroys the instance at scope exit, including when an ASSERT returns early from the test.
struct instance_guard
{
	XrInstance instance = XR_NULL_HANDLE;
	~instance_guard()
	{
		if (instance != XR_NULL_HANDLE) {
			oxr_xrDestroyInstance(instance);
		}
	}
};

// Walks device to DXGI device to adapter to its description, releasing the interfaces in reverse
// order before returning the LUID.
LUID
device_luid(ID3D11Device *device)
{
	IDXGIDevice *dxgi = nullptr;
	IDXGIAdapter *adapter = nullptr;
	DXGI_ADAPTER_DESC desc = {};
	EXPECT_TRUE(SUCCEEDED(device->QueryInterface(__uuidof(IDXGIDevice), (void **)&dxgi)));
	EXPECT_TRUE(SUCCEEDED(dxgi->GetAdapter(&adapter)));
	EXPECT_TRUE(SUCCEEDED(adapter->GetDesc(&desc)));
	adapter->Release();
	dxgi->Release();
	return desc.AdapterLuid;
}

// A device that is no DXGI device: every interface query fails with the
// given result.
struct not_a_dxgi_device : IUnknown
{
	// What every QueryInterface returns.
	HRESULT result;
	explicit not_a_dxgi_device(HRESULT hr) : result(hr) {}
	HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **out) override
	{
		*out = nullptr;
		return result;
	}
	// The object lives on the stack, so reference counting never deletes it.
	ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
	ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// The system's text for a result, trimmed; empty when it has none (Wine has
// none for some COM results).
std::string
system_text(HRESULT hr)
{
	// Starts empty so a failed lookup leaves nothing to read.
	char buf[256] = "";
	DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)hr, 0, buf,
	                         sizeof(buf), nullptr);
	// FormatMessageA returns 0 on failure; a count that fills the whole buffer is also treated as
	// no text.
	std::string text(buf, n < sizeof(buf) ? n : 0);
	// Strips trailing newline, carriage-return and period characters, so a text ending ".\r\n"
	// loses all three.
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
		text.pop_back();
	}
	return text;
}

// A failing DXGI call in the device check is reported with the system's text
// for the failure (or without any when there is none), never as a bare
// number.
TEST(D3D11Requirements, DeviceCheckFailureCarriesTheFailureText)
{
	g_system = {};
	g_fakes.render_adapter = render_adapter_script::adapter0;
	instance_guard g;
	ASSERT_EQ(create_instance({"XR_KHR_D3D11_enable"}, &g.instance), XR_SUCCESS);
	// Three failure results, each traced in hex so a failing iteration names its result.
	for (HRESULT hr : {E_ACCESSDENIED, E_NOINTERFACE, E_OUTOFMEMORY}) {
		SCOPED_TRACE(testing::Message() << std::hex << (unsigned long)hr);
		not_a_dxgi_device fake(hr);
		oxr_logger log;
		oxr_logger_init(&log, "xrCreateSession");
		XrResult ret = XR_SUCCESS;
		std::string err = capture_stderr([&] {
			// The fake stands in for the application's device; its first interface query fails
			// with hr.
			ret = oxr_d3d11_check_device(&log, &inst_of(g.instance)->system, reinterpret_cast<ID3D11Device *>(&fake));
		});
		EXPECT_EQ(ret, XR_ERROR_RUNTIME_FAILURE);
		const std::string text = system_text(hr);
		// The expected line carries the system text after a colon, or ends right after the message
		// when the system has none.
		const std::string expected =
		    text.empty() ? " failure checking adapter LUID\n" : " failure checking adapter LUID: " + text + "\n";
		EXPECT_NE(err.find(expected), std::string::npos) << err;
		// These failure results all print in hex starting with 0x8, so finding that shows the
		// result was written as a number.
		EXPECT_EQ(err.find("0x8"), std::string::npos) << err;
	}
}

struct luid_case
{
	const char *label;
	render_adapter_script script;
	XrResult session_result;
};

TEST(D3D11Requirements, DeviceOnTheReportedAdapterIsAcceptedAnotherRefused)
{
	D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
	ID3D11Device *device = nullptr;
	// A real device on the hardware driver type; its adapter LUID is what the script's reported
	// adapter is compared against.
	ASSERT_TRUE(SUCCEEDED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1,
	                                        D3D11_SDK_VERSION, &device, nullptr, nullptr)));
	const LUID actual = device_luid(device);

	const luid_case cases[] = {
	    {"device on the reported adapter", render_adapter_script::adapter0, XR_SUCCESS},
	    {"device on another adapter than the reported one", render_adapter_script::adapter0_other_luid,
	     XR_ERROR_GRAPHICS_DEVICE_INVALID},
	};
	for (const luid_case &c : cases) {
		SCOPED_TRACE(c.label);
		g_system = {};
		g_fakes.render_adapter = c.script;
		instance_guard g;
		ASSERT_EQ(create_instance({"XR_KHR_D3D11_enable"}, &g.instance), XR_SUCCESS);

		XrSessionCreateInfo info = {XR_TYPE_SESSION_CREATE_INFO};
		info.systemId = 1;
		XrGraphicsBindingD3D11KHR binding = {XR_TYPE_GRAPHICS_BINDING_D3D11_KHR};
		binding.device = device;
		info.next = &binding;
		XrSession session = XR_NULL_HANDLE;
		// Creating a session before any graphics-requirements call is refused.
		EXPECT_EQ(oxr_xrCreateSession(g.instance, &info, &session), XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING);

		log_lines_clear();
		XrGraphicsRequirementsD3D11KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_D3D11_KHR};
		ASSERT_EQ(oxr_xrGetD3D11GraphicsRequirementsKHR(g.instance, 1, &req), XR_SUCCESS);
		EXPECT_EQ(req.minFeatureLevel, D3D_FEATURE_LEVEL_11_0);
		// The reported LUID equals the device's only in the case where the session is expected to
		// succeed.
		const bool same = req.adapterLuid.LowPart == actual.LowPart && req.adapterLuid.HighPart == actual.HighPart;
		EXPECT_EQ(same, c.session_result == XR_SUCCESS);
		// The requirements call logs the chosen adapter exactly once and says it was the only
		// candidate.
		EXPECT_EQ(log_count("D3D graphics requirements: adapter '"), 1u);
		EXPECT_EQ(log_count("(only candidate) (#1000)"), 1u);

		std::string err;
		XrResult ret = XR_SUCCESS;
		// The second attempt, after requirements, gives the case's result; a refusal names the
		// LUID mismatch and leaves the handle null.
		err = capture_stderr([&] { ret = oxr_xrCreateSession(g.instance, &info, &session); });
		EXPECT_EQ(ret, c.session_result);
		if (c.session_result != XR_SUCCESS) {
			EXPECT_NE(err.find("supplied device does not match required LUID."), std::string::npos) << err;
			EXPECT_EQ(session, XR_NULL_HANDLE);
		}
	}
	// Restores the default adapter script, which later tests rely on.
	g_fakes.render_adapter = render_adapter_script::adapter0;
	device->Release();
}

TEST(D3D11Requirements, CompositorLuidWinsOverTheAdapterChoice)
{
	g_system = {};
	// The adapter choice is scripted to a LUID other than the real adapter's, so only the
	// compositor's LUID can make the result match.
	g_fakes.render_adapter = render_adapter_script::adapter0_other_luid;
	instance_guard g;
	ASSERT_EQ(create_instance({"XR_KHR_D3D11_enable"}, &g.instance), XR_SUCCESS);
	// The compositor ingests on the real adapter; the adapter choice names another.
	IDXGIAdapter1 *adapter = getAdapterByIndex(0, U_LOGGING_INFO);
	ASSERT_NE(adapter, nullptr);
	DXGI_ADAPTER_DESC1 desc = {};
	adapter->GetDesc1(&desc);
	adapter->Release();
	kvb_system_compositor_info &info = inst_of(g.instance)->xsysc->info;
	// Copies the real adapter's LUID into the compositor info and marks it valid, as a compositor
	// ingesting on that adapter would.
	memcpy(info.client_d3d_device_luid, &desc.AdapterLuid, sizeof(LUID));
	info.client_d3d_device_luid_valid = true;

	log_lines_clear();
	XrGraphicsRequirementsD3D11KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_D3D11_KHR};
	ASSERT_EQ(oxr_xrGetD3D11GraphicsRequirementsKHR(g.instance, 1, &req), XR_SUCCESS);
	EXPECT_EQ(req.adapterLuid.LowPart, desc.AdapterLuid.LowPart);
	EXPECT_EQ(req.adapterLuid.HighPart, desc.AdapterLuid.HighPart);
	// The log names the compositor device as the source of the choice.
	EXPECT_EQ(log_count("(compositor-device) (#1000)"), 1u);
	g_fakes.render_adapter = render_adapter_script::adapter0;
}

struct version_case
{
	const char *label;
	const char *extension;
	XrVersion min;
	XrVersion max;
};

TEST(GraphicsRequirements, OpenGLAndVulkanVersions)
{
	const version_case cases[] = {
	    {"OpenGL", "XR_KHR_opengl_enable", XR_MAKE_VERSION(3, 0, 0), XR_MAKE_VERSION(4, 6, 1023)},
	    {"Vulkan", "XR_KHR_vulkan_enable", XR_MAKE_VERSION(1, 0, 0), XR_MAKE_VERSION(1023, 1023, 1023)},
	};
	for (const version_case &c : cases) {
		SCOPED_TRACE(c.label);
		g_system = {};
		instance_guard g;
		ASSERT_EQ(create_instance({c.extension}, &g.instance), XR_SUCCESS);
		// gotten_requirements is false on a fresh instance and must be set by the requirements
		// call.
		EXPECT_FALSE(inst_of(g.instance)->system.gotten_requirements);
		XrVersion min = 0, max = 0;
		// The label picks which requirements struct and entry point are used.
		if (strcmp(c.label, "OpenGL") == 0) {
			XrGraphicsRequirementsOpenGLKHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR};
			ASSERT_EQ(oxr_xrGetOpenGLGraphicsRequirementsKHR(g.instance, 1, &req), XR_SUCCESS);
			min = req.minApiVersionSupported;
			max = req.maxApiVersionSupported;
		} else {
			XrGraphicsRequirementsVulkanKHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR};
			ASSERT_EQ(oxr_xrGetVulkanGraphicsRequirementsKHR(g.instance, 1, &req), XR_SUCCESS);
			min = req.minApiVersionSupported;
			max = req.maxApiVersionSupported;
		}
		EXPECT_EQ(min, c.min);
		EXPECT_EQ(max, c.max);
		EXPECT_TRUE(inst_of(g.instance)->system.gotten_requirements);
	}
}

TEST(D3D11Session, ServiceModeGetsTheClientCompositor)
{
	D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
	ID3D11Device *device = nullptr;
	ASSERT_TRUE(SUCCEEDED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1,
	                                        D3D11_SDK_VERSION, &device, nullptr, nullptr)));
	g_system = {};
	// Service mode, with the transport capability mask the fakes report for the device probe.
	g_system.system.service_mode = true;
	g_fakes.transport_caps = 0x7;
	instance_guard g;
	ASSERT_EQ(create_instance({"XR_KHR_D3D11_enable"}, &g.instance), XR_SUCCESS);
	XrGraphicsRequirementsD3D11KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_D3D11_KHR};
	ASSERT_EQ(oxr_xrGetD3D11GraphicsRequirementsKHR(g.instance, 1, &req), XR_SUCCESS);
	XrSessionCreateInfo info = {XR_TYPE_SESSION_CREATE_INFO};
	info.systemId = 1;
	XrGraphicsBindingD3D11KHR binding = {XR_TYPE_GRAPHICS_BINDING_D3D11_KHR};
	binding.device = device;
	info.next = &binding;
	fake_calls_clear();
	XrSession session = XR_NULL_HANDLE;
	ASSERT_EQ(oxr_xrCreateSession(g.instance, &info, &session), XR_SUCCESS);
	// No native D3D11 compositor is made in service mode; the client glue is made once, wrapping
	// the session's native compositor and becoming its xc.
	EXPECT_TRUE(fake_calls_named("comp_d3d11_compositor_create").empty());
	std::vector<fake_call> client = fake_calls_named("client_d3d11_compositor_glue_create");
	ASSERT_EQ(client.size(), 1u);
	struct oxr_session *sess = sess_of(session);
	EXPECT_EQ(client[0].args[0], (int64_t)(uintptr_t)sess->xcn);
	EXPECT_EQ(client[0].made, sess->xc);
	EXPECT_NE(sess->comp_path, &comp_d3d11_direct);
	EXPECT_EQ(sess->swapchain_creator, OXR_SWAPCHAIN_CREATOR_D3D11_CLIENT);
	// The application's device was probed and its ways told to the service
	// proxy before the native compositor asked the service for a session.
	std::vector<fake_call> probe = fake_calls_named("ipc_transport_probe_d3d11");
	ASSERT_EQ(probe.size(), 1u);
	EXPECT_EQ(probe[0].args[0], (int64_t)(uintptr_t)device);
	std::vector<fake_call> accept = fake_calls_named("ipc_syscomp_set_transport_accept");
	ASSERT_EQ(accept.size(), 1u);
	EXPECT_EQ(accept[0].args[0], (int64_t)(uintptr_t)inst_of(g.instance)->system.xsysc);
	// The mask handed to the service proxy is exactly the one the probe reported.
	EXPECT_EQ(accept[0].args[1], 0x7);
	// Clears the mask so later tests see no transport capabilities.
	g_fakes.transport_caps = 0;
	oxr_xrDestroySession(session);
	device->Release();
}

/*
 * The display-processor factories each native compositor is created with.
 */

// Every native compositor gets the factories of the plug-in that claimed the
// monitor showing the session, for each API it weaves with, and is created
// with exactly what that lookup answered; none takes the active plug-in's
// factory behind the lookup's back.
TEST(NativeSession, FactoriesComeFromTheMonitorsClaimingPlugin)
{
	g_system = {};
	instance_guard g;
	ASSERT_EQ(create_instance({}, &g.instance), XR_SUCCESS);
	struct oxr_system *sys = &inst_of(g.instance)->system;
	ASSERT_NE(sys->xsysc, nullptr);
	kvb_system_compositor_info &sysinfo = sys->xsysc->info;
	// The markers' addresses serve as distinct factory identities; recorded call arguments are
	// int64, so they are converted the same way.
	static int vk_marker, d3d11_marker, d3d12_marker, gl_marker;
	sysinfo.dp_factory_vk = &vk_marker;
	sysinfo.dp_factory_d3d11 = &d3d11_marker;
	sysinfo.dp_factory_d3d12 = &d3d12_marker;
	sysinfo.dp_factory_gl = &gl_marker;
	const int64_t d3d11 = (int64_t)(uintptr_t)&d3d11_marker;
	const int64_t d3d12 = (int64_t)(uintptr_t)&d3d12_marker;
	const int64_t gl = (int64_t)(uintptr_t)&gl_marker;

	HWND window = CreateWindowExW(0, L"STATIC", L"factories", WS_POPUP, 0, 0, 64, 64, nullptr, nullptr,
	                              GetModuleHandleW(nullptr), nullptr);
	ASSERT_NE(window, nullptr);
	const XrGraphicsBindingD3D11KHR d3d11_binding = {XR_TYPE_GRAPHICS_BINDING_D3D11_KHR};
	const XrGraphicsBindingD3D12KHR d3d12_binding = {XR_TYPE_GRAPHICS_BINDING_D3D12_KHR};
	// Each row names the create call to inspect, the APIs whose factories should be looked up, and
	// where in that call's arguments the factories start.
	const struct
	{
		const char *label;
		const char *create;
		std::function<XrResult(oxr_logger *, oxr_session *)> populate;
		std::vector<int64_t> apis; // sorted
		size_t first_factory_arg;
		std::vector<int64_t> factories;
	} rows[] = {
	    {"D3D11", "comp_d3d11_compositor_create",
	     [&](oxr_logger *log, oxr_session *sess) {
		     return oxr_session_populate_d3d11_native(log, sys, &d3d11_binding, window, nullptr, false, sess);
	     },
	     {COMP_DP_API_D3D11}, 7, {d3d11}},
	    {"D3D12 and the D3D11 factory of its split", "comp_d3d12_compositor_create",
	     [&](oxr_logger *log, oxr_session *sess) {
		     return oxr_session_populate_d3d12_native(log, sys, &d3d12_binding, window, nullptr, false, sess);
	     },
	     {COMP_DP_API_D3D11, COMP_DP_API_D3D12}, 5, {d3d12, d3d11}},
	    {"OpenGL", "comp_gl_compositor_create",
	     [&](oxr_logger *log, oxr_session *sess) {
		     return oxr_session_populate_gl_native(log, sys, window, nullptr, nullptr, nullptr, false, sess);
	     },
	     {COMP_DP_API_OPENGL}, 4, {gl}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.label);
		fake_calls_clear();
		oxr_logger log;
		oxr_logger_init(&log, "test");
		// A bare zeroed session, not a handle; it is freed with free after its compositor is
		// destroyed.
		oxr_session *sess = (oxr_session *)calloc(1, sizeof(oxr_session));
		ASSERT_NE(sess, nullptr);
		ASSERT_EQ(r.populate(&log, sess), XR_SUCCESS);

		// The monitor asked about is the one under the session's window.
		const std::vector<fake_call> monitor = fake_calls_named("comp_dp_monitor_for_window");
		ASSERT_FALSE(monitor.empty());
		for (const fake_call &c : monitor) {
			EXPECT_EQ(c.args[0], (int64_t)(uintptr_t)window);
		}
		std::vector<int64_t> apis;
		// The lookups must all use the monitor found for the window; their APIs are sorted because
		// the lookup order is not fixed.
		for (const fake_call &c : fake_calls_named("comp_dp_factory_for_window")) {
			EXPECT_EQ(c.args[0], FAKE_DP_MONITOR);
			apis.push_back(c.args[1]);
		}
		std::sort(apis.begin(), apis.end());
		EXPECT_EQ(apis, r.apis);

		const std::vector<fake_call> created = fake_calls_named(r.create);
		ASSERT_EQ(created.size(), 1u);
		// The argument count equals the first factory position plus the factory count, so the
		// factories are the trailing arguments and nothing follows them.
		ASSERT_EQ(created[0].args.size(), r.first_factory_arg + r.factories.size());
		EXPECT_EQ(std::vector<int64_t>(created[0].args.begin() + (ptrdiff_t)r.first_factory_arg,
		                               created[0].args.end()),
		          r.factories);
		kvb_comp_destroy(&sess->xc);
		free(sess);
	}
	DestroyWindow(window);
}

/*
 * Vulkan enable2 on lavapipe.
 */

PFN_vkGetInstanceProcAddr
loader_gipa()
{
	// The system Vulkan loader's vkGetInstanceProcAddr, which every Vulkan call below is resolved
	// through.
	return vk_loader_get_instance_proc_addr();
}

TEST(VulkanEnable2, InstanceWithoutTheLayerDeviceWithTheRuntimeQueueAndSession)
{
	PFN_vkGetInstanceProcAddr gipa = loader_gipa();
	// The message names the loader library when it could not be found.
	ASSERT_NE(gipa, nullptr) << "vulkan-1.dll";
	g_system = {};
	instance_guard g;
	ASSERT_EQ(create_instance({"XR_KHR_vulkan_enable2"}, &g.instance), XR_SUCCESS);
	struct oxr_system *sys = &inst_of(g.instance)->system;

	XrGraphicsRequirementsVulkan2KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR};
	ASSERT_EQ(oxr_xrGetVulkanGraphicsRequirementsKHR(g.instance, 1, &req), XR_SUCCESS);

	// The instance: the queue-lock layer is not installed, so one warning and
	// a retry with the application's own (empty) layer list.
	VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
	app.apiVersion = VK_API_VERSION_1_1;
	VkInstanceCreateInfo ici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
	ici.pApplicationInfo = &app;
	const char *app_ext[] = {"VK_KHR_surface"};
	ici.enabledExtensionCount = 1;
	ici.ppEnabledExtensionNames = app_ext;
	XrVulkanInstanceCreateInfoKHR xici = {XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
	xici.systemId = 1;
	xici.pfnGetInstanceProcAddr = gipa;
	xici.vulkanCreateInfo = &ici;
	VkInstance vk_instance = VK_NULL_HANDLE;
	VkResult vk_result = VK_ERROR_UNKNOWN;
	log_lines_clear();
	ASSERT_EQ(oxr_xrCreateVulkanInstanceKHR(g.instance, &xici, &vk_instance, &vk_result), XR_SUCCESS);
	ASSERT_EQ(vk_result, VK_SUCCESS);
	ASSERT_NE(vk_instance, VK_NULL_HANDLE);
	// Exactly one #902 warning, and it is the missing-layer one.
	EXPECT_EQ(log_count("#902"), 1u);
	EXPECT_EQ(log_count("#902: VK_LAYER_HVN_queue_lock not found by the Vulkan loader"), 1u);

	// The physical device: no UUID matches the test compositor's, so device 0.
	XrVulkanGraphicsDeviceGetInfoKHR get = {XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
	get.systemId = 1;
	get.vulkanInstance = vk_instance;
	VkPhysicalDevice physical = VK_NULL_HANDLE;
	ASSERT_EQ(oxr_xrGetVulkanGraphicsDevice2KHR(g.instance, &get, &physical), XR_SUCCESS);
	ASSERT_NE(physical, VK_NULL_HANDLE);
	// The system remembers the instance the physical device was chosen for.
	EXPECT_EQ(sys->vulkan_enable2_instance, vk_instance);

	auto family_props = (PFN_vkGetPhysicalDeviceQueueFamilyProperties)gipa(vk_instance,
	                                                                      "vkGetPhysicalDeviceQueueFamilyProperties");
	uint32_t family_count = 0;
	family_props(physical, &family_count, nullptr);
	std::vector<VkQueueFamilyProperties> families(family_count);
	family_props(physical, &family_count, families.data());
	// The first family with graphics support; UINT32_MAX marks none found.
	uint32_t graphics = UINT32_MAX;
	for (uint32_t i = 0; i < family_count; i++) {
		if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
			graphics = i;
			break;
		}
	}
	ASSERT_NE(graphics, UINT32_MAX);
	// A runtime queue can only be added when the graphics family holds at least two queues.
	const bool room = families[graphics].queueCount >= 2;

	// A physical device other than the suggested one is refused before any
	// Vulkan call.
	float priority = 1.0f;
	VkDeviceQueueCreateInfo queue = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
	queue.queueFamilyIndex = graphics;
	queue.queueCount = 1;
	queue.pQueuePriorities = &priority;
	VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
	dci.queueCreateInfoCount = 1;
	dci.pQueueCreateInfos = &queue;
	XrVulkanDeviceCreateInfoKHR xdci = {XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
	xdci.systemId = 1;
	xdci.pfnGetInstanceProcAddr = gipa;
	// A made-up handle that is not the suggested physical device.
	xdci.vulkanPhysicalDevice = (VkPhysicalDevice)(uintptr_t)0x1234;
	xdci.vulkanCreateInfo = &dci;
	VkDevice device = VK_NULL_HANDLE;
	EXPECT_EQ(oxr_xrCreateVulkanDeviceKHR(g.instance, &xdci, &device, &vk_result), XR_ERROR_HANDLE_INVALID);

	xdci.vulkanPhysicalDevice = physical;
	log_lines_clear();
	// With the suggested device, the application's one-queue request still succeeds.
	ASSERT_EQ(oxr_xrCreateVulkanDeviceKHR(g.instance, &xdci, &device, &vk_result), XR_SUCCESS);
	ASSERT_EQ(vk_result, VK_SUCCESS);
	ASSERT_NE(device, VK_NULL_HANDLE);
	if (room) {
		EXPECT_EQ(sys->vk_runtime_queue_family, (int32_t)graphics);
		// The runtime takes queue 1 of the application's graphics family, so the application keeps
		// queue 0.
		EXPECT_EQ(sys->vk_runtime_queue_index, 1);
		auto get_queue = (PFN_vkGetDeviceQueue)gipa(vk_instance, "vkGetDeviceQueue");
		VkQueue runtime_queue = VK_NULL_HANDLE;
		get_queue(device, graphics, 1, &runtime_queue);
		EXPECT_NE(runtime_queue, VK_NULL_HANDLE) << "the device was made with the extra queue";
	} else {
		// Without room, no runtime queue family is recorded and the shortage is logged once.
		EXPECT_EQ(sys->vk_runtime_queue_family, -1);
		EXPECT_EQ(log_count("#868: graphics family"), 1u);
	}

	// The session hands the binding and the runtime's queue to the Vulkan
	// native compositor.
	XrGraphicsBindingVulkanKHR binding = {XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR};
	binding.instance = vk_instance;
	binding.physicalDevice = physical;
	binding.device = device;
	binding.queueFamilyIndex = graphics;
	// The application uses queue 0; queue 1, when it exists, belongs to the runtime.
	binding.queueIndex = 0;
	XrSessionCreateInfo info = {XR_TYPE_SESSION_CREATE_INFO};
	info.systemId = 1;
	info.next = &binding;
	fake_calls_clear();
	log_lines_clear();
	XrSession session = XR_NULL_HANDLE;
	ASSERT_EQ(oxr_xrCreateSession(g.instance, &info, &session), XR_SUCCESS);
	std::vector<fake_call> created = fake_calls_named("comp_vk_native_compositor_create");
	ASSERT_EQ(created.size(), 1u);
	// Positions 2, 4 and 5 carry the instance, device and queue family, and 7 and 8 the runtime
	// queue family and index, or -1 for both when there was no room.
	EXPECT_EQ(created[0].args[2], (int64_t)(uintptr_t)vk_instance);
	EXPECT_EQ(created[0].args[4], (int64_t)(uintptr_t)device);
	EXPECT_EQ(created[0].args[5], (int64_t)graphics);
	EXPECT_EQ(created[0].args[7], room ? (int64_t)graphics : -1);
	EXPECT_EQ(created[0].args[8], room ? 1 : -1);
	EXPECT_EQ(log_count("#886"), 0u) << "an enable2 application gets no enable1 warning";
	// Its Vulkan and (for the split) D3D11 factories are those of the plug-in
	// that claimed the monitor showing the session.
	std::vector<int64_t> apis;
	for (const fake_call &c : fake_calls_named("comp_dp_factory_for_window")) {
		EXPECT_EQ(c.args[0], FAKE_DP_MONITOR);
		apis.push_back(c.args[1]);
	}
	std::sort(apis.begin(), apis.end()); // in whichever order the arguments were evaluated
	EXPECT_EQ(apis, (std::vector<int64_t>{COMP_DP_API_VULKAN, COMP_DP_API_D3D11}));
	EXPECT_EQ(sess_of(session)->comp_path, &comp_vk_native_direct);
	oxr_xrDestroySession(session);

	// The session is destroyed first, then the device before the instance it was made from.
	auto destroy_device = (PFN_vkDestroyDevice)gipa(vk_instance, "vkDestroyDevice");
	auto destroy_instance = (PFN_vkDestroyInstance)gipa(vk_instance, "vkDestroyInstance");
	destroy_device(device, nullptr);
	destroy_instance(vk_instance, nullptr);
}

} // namespace

int
main(int argc, char **argv)
{
	// The session fixture is set up before Google Test parses its flags and runs any test.
	session_fixture_init();
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
