// Stand-in for NVIDIA Streamline's interposer (sl.interposer.dll), which
// cannot be installed on our machines. It implements the entry points the
// DLSS module binds (sl_standin.h) the way the module relies on them: 0 for
// success, an error code otherwise, records read as handed over. Each call
// is written to a journal, and results can be scripted per test through the
// controls of sl_standin_script.h. Like Streamline, initialisation loads the
// common and DLSS plug-ins from the plug-in path it is given.
#include "sl_standin.h"
#include "sl_standin_script.h"

#include <windows.h>
#include <unknwn.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#define SL_EXPORT extern "C" __declspec(dllexport)

namespace {

std::mutex g_lock;
std::string g_journal;
std::map<std::string, int32_t> g_results;
std::string g_hidden;
bool g_skip = false;
HANDLE g_entered = nullptr;
HANDLE g_release = nullptr;

bool g_initialised = false;
void *g_device = nullptr;
HMODULE g_plugins[2] = {};
sl_log_fn g_log = nullptr;

void
note(const char *fmt, ...)
{
	char line[1024];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	std::lock_guard<std::mutex> hold(g_lock);
	g_journal += line;
	g_journal += '\n';
}

int32_t
scripted(const char *name)
{
	std::lock_guard<std::mutex> hold(g_lock);
	auto it = g_results.find(name);
	return it == g_results.end() ? 0 : it->second;
}

std::string
narrow(const wchar_t *w)
{
	if (w == nullptr) {
		return "(null)";
	}
	int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
	std::string s(n > 0 ? n - 1 : 0, '\0');
	if (n > 1) {
		WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
	}
	return s;
}

// The upgraded swapchain Streamline hands back: a proxy that holds a
// reference to the original.
class swapchain_proxy final : public IUnknown
{
public:
	explicit swapchain_proxy(IUnknown *base) : base_(base) { base_->AddRef(); }

	HRESULT STDMETHODCALLTYPE
	QueryInterface(REFIID riid, void **out) override
	{
		if (out == nullptr) {
			return E_POINTER;
		}
		if (riid == IID_IUnknown) {
			AddRef();
			*out = static_cast<IUnknown *>(this);
			return S_OK;
		}
		return base_->QueryInterface(riid, out);
	}
	ULONG STDMETHODCALLTYPE
	AddRef() override
	{
		return (ULONG)InterlockedIncrement(&refs_);
	}
	ULONG STDMETHODCALLTYPE
	Release() override
	{
		LONG n = InterlockedDecrement(&refs_);
		if (n == 0) {
			base_->Release();
			delete this;
		}
		return (ULONG)n;
	}

private:
	LONG refs_ = 1;
	IUnknown *base_;
};

sl_result
dlss_get_optimal_settings(const sl_dlss_options *options, sl_dlss_optimal_settings *settings)
{
	if (options == nullptr || settings == nullptr) {
		return SL_ERROR_MISSING_INPUT_PARAMETER;
	}
	note("slDLSSGetOptimalSettings mode=%u out=%ux%u", options->mode, options->output_width,
	     options->output_height);
	if (int32_t r = scripted("slDLSSGetOptimalSettings")) {
		return r;
	}
	// Render scale per mode, as DLSS publishes it.
	double scale = 1.0;
	switch (options->mode) {
	case SL_DLSS_MODE_MAX_QUALITY: scale = 2.0 / 3.0; break;
	case SL_DLSS_MODE_BALANCED: scale = 0.58; break;
	case SL_DLSS_MODE_MAX_PERFORMANCE: scale = 0.5; break;
	case SL_DLSS_MODE_ULTRA_PERFORMANCE: scale = 1.0 / 3.0; break;
	case SL_DLSS_MODE_DLAA: scale = 1.0; break;
	default: return SL_ERROR_INVALID_PARAMETER;
	}
	settings->optimal_render_width = (uint32_t)(options->output_width * scale + 0.5);
	settings->optimal_render_height = (uint32_t)(options->output_height * scale + 0.5);
	settings->optimal_sharpness = 0.0f;
	settings->render_width_min = settings->optimal_render_width;
	settings->render_height_min = settings->optimal_render_height;
	settings->render_width_max = options->output_width;
	settings->render_height_max = options->output_height;
	return SL_OK;
}

sl_result
dlss_set_options(const sl_viewport *viewport, const sl_dlss_options *o)
{
	if (viewport == nullptr || o == nullptr) {
		return SL_ERROR_MISSING_INPUT_PARAMETER;
	}
	note("slDLSSSetOptions viewport=%u mode=%u out=%ux%u presets=%u,%u,%u,%u,%u,%u sharpness=%g preexposure=%g "
	     "exposurescale=%g hdr=%d autoexposure=%d alpha=%d version=%u",
	     viewport->value, o->mode, o->output_width, o->output_height, o->preset_dlaa, o->preset_quality,
	     o->preset_balanced, o->preset_performance, o->preset_ultra_performance, o->preset_ultra_quality,
	     o->sharpness, o->pre_exposure, o->exposure_scale, o->colour_buffers_hdr, o->use_auto_exposure,
	     o->alpha_upscaling, o->header.version);
	return scripted("slDLSSSetOptions");
}

int32_t
hook_present(void *swapchain, uint32_t sync_interval, uint32_t flags, bool *skip)
{
	note("slHookPresent swapchain=%s sync=%u flags=%u", swapchain ? "set" : "none", sync_interval, flags);
	if (skip != nullptr) {
		std::lock_guard<std::mutex> hold(g_lock);
		*skip = g_skip;
	}
	return scripted("slHookPresent");
}

int32_t
hook_after_present(void *swapchain)
{
	note("slHookAfterPresent swapchain=%s", swapchain ? "set" : "none");
	return scripted("slHookAfterPresent");
}

} // namespace

SL_EXPORT sl_result
slInit(const sl_preferences *p, uint64_t sdk_version)
{
	if (p == nullptr) {
		return SL_ERROR_MISSING_INPUT_PARAMETER;
	}
	std::string paths;
	for (uint32_t i = 0; i < p->plugin_path_count; i++) {
		paths += (i ? ";" : "") + narrow(p->plugin_paths[i]);
	}
	std::string features;
	for (uint32_t i = 0; i < p->feature_count; i++) {
		features += (i ? "," : "") + std::to_string(p->features[i]);
	}
	if (int32_t r = scripted("slInit")) {
		note("slInit failed=%d", r);
		return r;
	}
	// Streamline loads its plug-ins from the plug-in path.
	std::string loaded;
	if (p->plugin_path_count > 0) {
		const wchar_t *names[2] = {L"sl.common.dll", L"sl.dlss.dll"};
		for (int i = 0; i < 2; i++) {
			std::wstring path = std::wstring(p->plugin_paths[0]) + L"\\" + names[i];
			g_plugins[i] = LoadLibraryExW(path.c_str(), nullptr,
			                              LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
			loaded += std::string(i ? "," : "") + (g_plugins[i] ? narrow(names[i]) : "missing");
		}
	}
	note("slInit version=%u console=%d log=%d paths=%s flags=0x%llx features=%s app=%u engine=%d "
	     "engineversion=%s project=%s api=%d sdk=0x%016llx logpath=%s datapath=%s alloc=%d callback=%d loaded=%s",
	     p->header.version, p->show_console, p->log_level, paths.c_str(), (unsigned long long)p->flags,
	     features.c_str(), p->application_id, p->engine, p->engine_version ? p->engine_version : "(null)",
	     p->project_id ? p->project_id : "(null)", p->render_api, (unsigned long long)sdk_version,
	     p->log_path ? "set" : "none", p->data_path ? "set" : "none",
	     p->allocate_callback != nullptr || p->release_callback != nullptr, p->log_callback != nullptr,
	     loaded.c_str());
	g_log = p->log_callback;
	if (g_log != nullptr) {
		g_log(SL_LOG_INFO, "stand-in: information, dropped by the module");
		g_log(SL_LOG_WARNING, "stand-in: plug-ins loaded");
	}
	g_initialised = true;
	return SL_OK;
}

SL_EXPORT sl_result
slShutdown(void)
{
	note("slShutdown");
	if (int32_t r = scripted("slShutdown")) {
		return r;
	}
	for (HMODULE &m : g_plugins) {
		if (m != nullptr) {
			FreeLibrary(m);
			m = nullptr;
		}
	}
	g_initialised = false;
	g_device = nullptr;
	g_log = nullptr;
	return SL_OK;
}

SL_EXPORT sl_result
slIsFeatureSupported(sl_feature feature, const sl_adapter_info *adapter)
{
	std::string luid;
	if (adapter != nullptr && adapter->luid != nullptr) {
		char hex[3];
		for (uint32_t i = 0; i < adapter->luid_size; i++) {
			std::snprintf(hex, sizeof(hex), "%02x", ((const uint8_t *)adapter->luid)[i]);
			luid += hex;
		}
	}
	note("slIsFeatureSupported feature=%u luid=%s", feature, luid.c_str());
	if (!g_initialised) {
		return SL_ERROR_NOT_INITIALIZED;
	}
	return scripted("slIsFeatureSupported");
}

SL_EXPORT sl_result
slSetD3DDevice(void *device)
{
	note("slSetD3DDevice device=%s", device ? "set" : "none");
	if (int32_t r = scripted("slSetD3DDevice")) {
		return r;
	}
	g_device = device;
	return SL_OK;
}

SL_EXPORT sl_result
slGetFeatureFunction(sl_feature feature, const char *name, void **function)
{
	if (name == nullptr || function == nullptr) {
		return SL_ERROR_MISSING_INPUT_PARAMETER;
	}
	*function = nullptr;
	{
		std::lock_guard<std::mutex> hold(g_lock);
		if (g_hidden == name) {
			return SL_ERROR_FEATURE_MISSING;
		}
	}
	const std::string n = name;
	if (feature == SL_FEATURE_DLSS && n == "slDLSSGetOptimalSettings") {
		*function = (void *)&dlss_get_optimal_settings;
	} else if (feature == SL_FEATURE_DLSS && n == "slDLSSSetOptions") {
		*function = (void *)&dlss_set_options;
	} else if (feature == SL_FEATURE_COMMON && n == "slHookPresent") {
		*function = (void *)&hook_present;
	} else if (feature == SL_FEATURE_COMMON && n == "slHookAfterPresent") {
		*function = (void *)&hook_after_present;
	} else {
		return SL_ERROR_FEATURE_MISSING;
	}
	return SL_OK;
}

SL_EXPORT sl_result
slGetNewFrameToken(sl_frame_token **token, const uint32_t *frame_index)
{
	static uint32_t tokens[4];
	static uint32_t next = 0;
	if (token == nullptr) {
		return SL_ERROR_MISSING_INPUT_PARAMETER;
	}
	note("slGetNewFrameToken frame=%u", frame_index ? *frame_index : 0u);
	if (int32_t r = scripted("slGetNewFrameToken")) {
		*token = nullptr;
		return r;
	}
	if (scripted("slGetNewFrameToken:null")) {
		*token = nullptr;
		return SL_OK;
	}
	std::lock_guard<std::mutex> hold(g_lock);
	uint32_t *t = &tokens[next++ % 4];
	*t = frame_index ? *frame_index : 0u;
	*token = reinterpret_cast<sl_frame_token *>(t);
	return SL_OK;
}

SL_EXPORT sl_result
slSetConstants(const sl_constants *c, const sl_frame_token *token, const sl_viewport *viewport)
{
	if (c == nullptr || token == nullptr || viewport == nullptr) {
		return SL_ERROR_MISSING_INPUT_PARAMETER;
	}
	bool lens_identity = true;
	for (int i = 0; i < 16; i++) {
		lens_identity = lens_identity && c->clip_to_lens_clip[i] == ((i % 5) == 0 ? 1.0f : 0.0f);
	}
	note("slSetConstants viewport=%u version=%u reset=%d mvscale=%g,%g jitter=%g,%g near=%g far=%g fov=%g "
	     "aspect=%g invalid=%g depthinverted=%d cameramotion=%d mv3d=%d jittered=%d lensidentity=%d view00=%g "
	     "prevclip00=%g",
	     viewport->value, c->header.version, c->reset, c->mvec_scale[0], c->mvec_scale[1], c->jitter_offset[0],
	     c->jitter_offset[1], c->camera_near, c->camera_far, c->camera_fov, c->camera_aspect_ratio,
	     c->motion_vectors_invalid_value, c->depth_inverted, c->camera_motion_included, c->motion_vectors_3d,
	     c->motion_vectors_jittered, lens_identity, c->camera_view_to_clip[0], c->prev_clip_to_clip[0]);
	return scripted("slSetConstants");
}

SL_EXPORT sl_result
slSetTagForFrame(const sl_frame_token *token, const sl_viewport *viewport, const sl_resource_tag *tags, uint32_t count,
                 void *command_list)
{
	if (token == nullptr || viewport == nullptr || (tags == nullptr && count > 0)) {
		return SL_ERROR_MISSING_INPUT_PARAMETER;
	}
	std::string list;
	for (uint32_t i = 0; i < count; i++) {
		char one[96];
		std::snprintf(one, sizeof(one), "%s%u:%u:%ux%u:%u", i ? "," : "", tags[i].buffer_type,
		              tags[i].resource ? tags[i].resource->state : 0u, tags[i].extent.width, tags[i].extent.height,
		              tags[i].lifecycle);
		list += one;
	}
	note("slSetTagForFrame viewport=%u count=%u tags=%s commandlist=%s", viewport->value, count, list.c_str(),
	     command_list ? "set" : "none");
	return scripted("slSetTagForFrame");
}

SL_EXPORT sl_result
slEvaluateFeature(sl_feature feature, const sl_frame_token *token, const sl_header **inputs, uint32_t input_count,
                  void *command_list)
{
	if (token == nullptr || (inputs == nullptr && input_count > 0)) {
		return SL_ERROR_MISSING_INPUT_PARAMETER;
	}
	uint32_t vp = input_count > 0 && inputs[0]->type == SL_TYPE_VIEWPORT
	                  ? reinterpret_cast<const sl_viewport *>(inputs[0])->value
	                  : ~0u;
	note("slEvaluateFeature feature=%u viewport=%u inputs=%u commandlist=%s", feature, vp, input_count,
	     command_list ? "set" : "none");
	HANDLE entered = nullptr, release = nullptr;
	{
		std::lock_guard<std::mutex> hold(g_lock);
		entered = g_entered;
		release = g_release;
	}
	if (entered != nullptr && release != nullptr) {
		SetEvent(entered);
		const bool released = WaitForSingleObject(release, 10000) == WAIT_OBJECT_0;
		note("slEvaluateFeature done released=%d", released);
	}
	return scripted("slEvaluateFeature");
}

SL_EXPORT sl_result
slUpgradeInterface(void **base_interface)
{
	if (base_interface == nullptr || *base_interface == nullptr) {
		return SL_ERROR_MISSING_INPUT_PARAMETER;
	}
	note("slUpgradeInterface");
	if (int32_t r = scripted("slUpgradeInterface")) {
		return r;
	}
	*base_interface = static_cast<IUnknown *>(new swapchain_proxy(static_cast<IUnknown *>(*base_interface)));
	return SL_OK;
}

SL_EXPORT sl_result
slFreeResources(sl_feature feature, const sl_viewport *viewport)
{
	note("slFreeResources feature=%u viewport=%u", feature, viewport ? viewport->value : ~0u);
	return scripted("slFreeResources");
}

// Test controls.

SL_EXPORT void
slstandin_reset(void)
{
	std::lock_guard<std::mutex> hold(g_lock);
	g_journal.clear();
	g_results.clear();
	g_hidden.clear();
	g_skip = false;
	g_entered = g_release = nullptr;
}

SL_EXPORT void
slstandin_set_result(const char *name, int32_t code)
{
	std::lock_guard<std::mutex> hold(g_lock);
	if (code == 0) {
		g_results.erase(name);
	} else {
		g_results[name] = code;
	}
}

SL_EXPORT void
slstandin_hide_feature_function(const char *name)
{
	std::lock_guard<std::mutex> hold(g_lock);
	g_hidden = name ? name : "";
}

SL_EXPORT void
slstandin_set_present_skip(int skip)
{
	std::lock_guard<std::mutex> hold(g_lock);
	g_skip = skip != 0;
}

SL_EXPORT void
slstandin_hold_evaluate(void *entered, void *release)
{
	std::lock_guard<std::mutex> hold(g_lock);
	g_entered = entered;
	g_release = release;
}

SL_EXPORT size_t
slstandin_journal(char *buf, size_t len)
{
	std::lock_guard<std::mutex> hold(g_lock);
	if (buf != nullptr && len > 0) {
		size_t n = g_journal.size() < len - 1 ? g_journal.size() : len - 1;
		memcpy(buf, g_journal.data(), n);
		buf[n] = '\0';
	}
	return g_journal.size();
}
