// Stand-in for NVIDIA Streamline's interposer (sl.interposer.dll), which
// cannot be installed on our machines. It exports the core entry points the
// DLSS module binds by name and hands out the DLSS and common feature
// functions, reading every record in Streamline's own layouts
// (sl_standin_records.h) and checking it as Streamline does before use:
//
// - a record is found by its structure GUID (in an argument, or by walking
//   the inputs and their `next` chains); a record that is absent is refused
//   with eErrorMissingInputParameter, one of another GUID with
//   eErrorInvalidParameter;
// - its structure version says which fields it has (a record grows only by
//   appending fields): the stand-in reads only the fields the version
//   carries, and refuses with eErrorInvalidParameter a version below the one
//   this runtime requires (by default the version of SDK 2.14.1; a test may
//   raise it to play a runtime that needs a newer record). The records carry
//   no size: the version stands for it.
//
// Further checks as Streamline makes them: slInit takes an SDK version
// whose low 16 bits are 0xFEDC; feature functions are handed out only once
// the device is set; slSetTagForFrame needs frame-based tagging in the
// preferences and a command list unless every tag is valid until present;
// frame tokens come from a ring of six and are recognised by address.
//
// For the tests, each field read is kept under "Record.field" (the text of
// its value, see slstandin_field), each call is journaled, and results can
// be scripted (sl_standin_script.h). Like Streamline, slInit loads the
// common and DLSS plug-ins from the plug-in path.
#include "sl_standin_records.h"
#include "sl_standin_script.h"

#include <windows.h>
#include <unknwn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#define SL_EXPORT extern "C" __declspec(dllexport)

using sl::Result;

namespace {

// Guards every test-facing map and string below, plus the hold handles. The journal keeps one line
// per note() call, in call order.
std::mutex g_lock;
std::string g_journal;
// Scripted results by entry-point name. A missing name means the entry point behaves normally, so
// a code of 0 is never stored.
std::map<std::string, int32_t> g_results;
// Last text recorded per "Record.field" key. A later call that reads the same key overwrites it,
// so a test sees the most recent value only.
std::map<std::string, std::string> g_fields;
// Per-record overrides of the minimum structure version, keyed by record_kind::name. With no
// entry, record_kind::version applies.
std::map<std::string, size_t> g_required_version;
// One feature function name that slGetFeatureFunction refuses even though it would otherwise be
// handed out.
std::string g_hidden;
bool g_skip = false;
// Event pair from slstandin_hold_evaluate. slEvaluateFeature pauses only when both are set.
HANDLE g_entered = nullptr;
HANDLE g_release = nullptr;

// Runtime state set by slInit, slSetD3DDevice and slShutdown. g_flags keeps the preference flags
// for slSetTagForFrame's tagging check.
bool g_initialised = false;
uint64_t g_flags = 0;
void *g_device = nullptr;
// Module handles for the common and DLSS plug-ins, in that order, as loaded by slInit and freed by
// slShutdown.
HMODULE g_plugins[2] = {};
sl::PFun_LogMessageCallback g_log = nullptr;

void
note(const char *fmt, ...)
{
	// The line is formatted into a fixed buffer first, so text beyond 1023 characters is cut. The
	// lock is taken only for the append.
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
	// Returns 0 when nothing is scripted. Callers treat 0 as "go on normally", so a scripted code
	// can only force a non-zero result.
	std::lock_guard<std::mutex> hold(g_lock);
	auto it = g_results.find(name);
	return it == g_results.end() ? 0 : it->second;
}

Result
as_result(int32_t code)
{
	return static_cast<Result>(code);
}

std::string
narrow(const wchar_t *w)
{
	if (w == nullptr) {
		return "null";
	}
	// With length -1 the reported count includes the terminating NUL. For L"ab" n is 3, the string
	// gets 2 characters, and the second call fills them.
	int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
	// A failed or empty conversion (n of 0 or 1) leaves an empty string.
	std::string s(n > 0 ? n - 1 : 0, '\0');
	if (n > 1) {
		WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
	}
	return s;
}

// --- field texts ------------------------------------------------------------

void
put(const std::string &key, const std::string &value)
{
	std::lock_guard<std::mutex> hold(g_lock);
	g_fields[key] = value;
}

std::string
text(uint32_t v)
{
	return std::to_string(v);
}

std::string
text(int32_t v)
{
	return std::to_string(v);
}

std::string
text(float v)
{
	// %.9g gives enough significant digits to tell any two floats apart, so a test can compare
	// exact values.
	char b[32];
	std::snprintf(b, sizeof(b), "%.9g", (double)v);
	return b;
}

std::string
text(sl::Boolean v)
{
	// The Boolean is printed as its integer value, so a field shows 0 or 1 rather than words.
	return std::to_string((int)v);
}

std::string
text(bool v)
{
	return v ? "1" : "0";
}

std::string
hex(uint64_t v)
{
	char b[32];
	std::snprintf(b, sizeof(b), "0x%llx", (unsigned long long)v);
	return b;
}

std::string
pointer(const void *p)
{
	// Pointers are kept as hex addresses or "null", never dereferenced. Tests can tell set from
	// unset and compare identities.
	return p == nullptr ? "null" : hex((uint64_t)(uintptr_t)p);
}

std::string
text(const char *s)
{
	return s == nullptr ? "null" : s;
}

std::string
text(const sl::float2 &v)
{
	return text(v.x) + "," + text(v.y);
}

std::string
text(const sl::float3 &v)
{
	return text(v.x) + "," + text(v.y) + "," + text(v.z);
}

std::string
text(const sl::float4x4 &m)
{
	// Sixteen comma-separated numbers, row by row, with no separator between rows beyond the
	// comma.
	std::string s;
	for (const sl::float4 &r : m.row) {
		s += (s.empty() ? "" : ",") + text(r.x) + "," + text(r.y) + "," + text(r.z) + "," + text(r.w);
	}
	return s;
}

// --- record checks ----------------------------------------------------------

// What a record of each kind is: its name, GUID and the version this
// runtime has of it.
struct record_kind
{
	const char *name;
	sl::StructType type;
	size_t version;
};

// Default minimum versions per record. A record at or above its kind's version is taken, and only
// fields its own version carries are read.
const record_kind k_preferences = {"Preferences", sl::kPreferencesType, 1};
const record_kind k_dlss_options = {"DLSSOptions", sl::kDLSSOptionsType, 3};
const record_kind k_dlss_optimal_settings = {"DLSSOptimalSettings", sl::kDLSSOptimalSettingsType, 1};
const record_kind k_constants = {"Constants", sl::kConstantsType, 2};
const record_kind k_resource = {"Resource", sl::kResourceType, 1};
const record_kind k_resource_tag = {"ResourceTag", sl::kResourceTagType, 1};
const record_kind k_viewport = {"ViewportHandle", sl::kViewportHandleType, 1};
const record_kind k_adapter_info = {"AdapterInfo", sl::kAdapterInfoType, 1};

size_t
required_version(const record_kind &kind)
{
	// An override set through slstandin_require_version replaces the default for that record name
	// until reset or until it is set to 0.
	std::lock_guard<std::mutex> hold(g_lock);
	auto it = g_required_version.find(kind.name);
	return it == g_required_version.end() ? kind.version : it->second;
}

// eOk when `base` is a record of that kind in a version this runtime takes.
// `key` is the name its fields are kept under.
Result
check_record(const sl::BaseStructure *base, const record_kind &kind, const std::string &key)
{
	// Checks run in a fixed order: absent, wrong GUID, then version too old. The first failure
	// decides the result, and a refused record leaves no fields recorded.
	if (base == nullptr) {
		note("refused %s: missing", key.c_str());
		return Result::eErrorMissingInputParameter;
	}
	// Only the GUID identifies the record kind. A record of the right layout tagged with another
	// GUID is refused.
	if (!(base->structType == kind.type)) {
		note("refused %s: another structure type", key.c_str());
		return Result::eErrorInvalidParameter;
	}
	if (base->structVersion < required_version(kind)) {
		note("refused %s: version %llu", key.c_str(), (unsigned long long)base->structVersion);
		return Result::eErrorInvalidParameter;
	}
	// Recorded only on success, so a test can tell from "X.structVersion" whether a record was
	// accepted.
	put(key + ".structVersion", std::to_string(base->structVersion));
	put(key + ".next", pointer(base->next));
	return Result::eOk;
}

// Streamline's lookup of an input: the first record of that GUID among the
// inputs and along each one's `next` chain.
const sl::BaseStructure *
find_input(const sl::BaseStructure **inputs, uint32_t count, const sl::StructType &type)
{
	// Inputs are searched in array order and each chain to its end before the next input. The
	// first match wins, and a later record of the same GUID is never seen.
	for (uint32_t i = 0; i < count; i++) {
		for (const sl::BaseStructure *b = inputs[i]; b != nullptr; b = b->next) {
			if (b->structType == type) {
				return b;
			}
		}
	}
	return nullptr;
}

Result
read_viewport(const sl::ViewportHandle *vp, const std::string &key)
{
	// A null handle goes through check_record as absent, giving eErrorMissingInputParameter.
	Result r = check_record(vp != nullptr ? &vp->base : nullptr, k_viewport, key);
	if (r == Result::eOk) {
		put(key + ".value", text(vp->value));
	}
	return r;
}

Result
read_dlss_options(const sl::DLSSOptions *o)
{
	const std::string k = "DLSSOptions";
	Result r = check_record(o != nullptr ? &o->base : nullptr, k_dlss_options, k);
	if (r != Result::eOk) {
		return r;
	}
	// These fields exist from version 1, so they are read for any accepted record.
	put(k + ".mode", text((uint32_t)o->mode));
	put(k + ".outputWidth", text(o->outputWidth));
	put(k + ".outputHeight", text(o->outputHeight));
	put(k + ".sharpness", text(o->sharpness));
	put(k + ".preExposure", text(o->preExposure));
	put(k + ".exposureScale", text(o->exposureScale));
	put(k + ".colorBuffersHDR", text(o->colorBuffersHDR));
	put(k + ".indicatorInvertAxisX", text(o->indicatorInvertAxisX));
	put(k + ".indicatorInvertAxisY", text(o->indicatorInvertAxisY));
	put(k + ".dlaaPreset", text(o->dlaaPreset));
	put(k + ".qualityPreset", text(o->qualityPreset));
	put(k + ".balancedPreset", text(o->balancedPreset));
	put(k + ".performancePreset", text(o->performancePreset));
	put(k + ".ultraPerformancePreset", text(o->ultraPerformancePreset));
	put(k + ".ultraQualityPreset", text(o->ultraQualityPreset));
	// Fields appended in later versions are read only when the record carries them. This matters
	// when a test lowers the requirement below 3 and passes an older record.
	if (o->base.structVersion >= 2) {
		put(k + ".useAutoExposure", text(o->useAutoExposure));
	}
	if (o->base.structVersion >= 3) {
		put(k + ".alphaUpscalingEnabled", text(o->alphaUpscalingEnabled));
	}
	return Result::eOk;
}

// --- frame tokens -----------------------------------------------------------

class token final : public sl::FrameToken
{
public:
	// Each slot keeps its address for the life of the library; only index_ changes when the ring
	// reuses the slot.
	uint32_t frameIndex() const override { return index_; }
	uint32_t index_ = 0;
};

// Ring of six tokens. g_token_slot is the slot handed out last, and g_token_used stays false until
// the first token after load or shutdown.
token g_tokens[6];
uint32_t g_token_slot = 0;
bool g_token_used = false;

bool
known_token(const sl::FrameToken *t)
{
	// Recognition is by address only. A token object the caller built itself is refused even if
	// its frame index matches.
	for (const token &k : g_tokens) {
		if (t == &k) {
			return true;
		}
	}
	return false;
}

// --- feature functions ------------------------------------------------------

// The upgraded swapchain Streamline hands back: a proxy that holds a
// reference to the original.
class swapchain_proxy final : public IUnknown
{
public:
	// The proxy takes its own reference on the original and gives it up when its count reaches
	// zero.
	explicit swapchain_proxy(IUnknown *base) : base_(base) { base_->AddRef(); }

	HRESULT STDMETHODCALLTYPE
	QueryInterface(REFIID riid, void **out) override
	{
		if (out == nullptr) {
			return E_POINTER;
		}
		// Only IUnknown resolves to the proxy. Any other interface is asked of the original, so
		// the caller gets the original's pointer for it.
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
	// Starts at 1 for the reference handed to the caller by slUpgradeInterface.
	LONG refs_ = 1;
	IUnknown *base_;
};

Result
dlss_get_optimal_settings(const sl::DLSSOptions &options, sl::DLSSOptimalSettings &settings)
{
	// The options are checked before the output record, and both before any scripted result. With
	// a scripted failure, `settings` is left untouched.
	note("slDLSSGetOptimalSettings");
	if (Result r = read_dlss_options(&options); r != Result::eOk) {
		return r;
	}
	if (Result r = check_record(&settings.base, k_dlss_optimal_settings, "DLSSOptimalSettings");
	    r != Result::eOk) {
		return r;
	}
	if (int32_t r = scripted("slDLSSGetOptimalSettings")) {
		return as_result(r);
	}
	// Render scale per mode, as DLSS publishes it.
	double scale = 1.0;
	switch (options.mode) {
	// Example: outputWidth 3840 in eBalanced gives 3840 × 0.58 + 0.5 = 2227.7, truncated to 2227;
	// 2560 in eMaxQuality gives 1706.67 + 0.5, truncated to 1707.
	case sl::DLSSMode::eMaxQuality: scale = 2.0 / 3.0; break;
	case sl::DLSSMode::eBalanced: scale = 0.58; break;
	case sl::DLSSMode::eMaxPerformance: scale = 0.5; break;
	case sl::DLSSMode::eUltraPerformance: scale = 1.0 / 3.0; break;
	case sl::DLSSMode::eDLAA: scale = 1.0; break;
	// Any other mode, such as one that turns DLSS off, is refused before `settings` is written.
	default: return Result::eErrorInvalidParameter;
	}
	settings.optimalRenderWidth = (uint32_t)(options.outputWidth * scale + 0.5);
	settings.optimalRenderHeight = (uint32_t)(options.outputHeight * scale + 0.5);
	settings.optimalSharpness = 0.0f;
	// The minimum render size equals the optimal one, and the maximum is the full output size.
	settings.renderWidthMin = settings.optimalRenderWidth;
	settings.renderHeightMin = settings.optimalRenderHeight;
	settings.renderWidthMax = options.outputWidth;
	settings.renderHeightMax = options.outputHeight;
	return Result::eOk;
}

Result
dlss_set_options(const sl::ViewportHandle &viewport, const sl::DLSSOptions &options)
{
	note("slDLSSSetOptions");
	// The viewport is checked before the options, so with both bad the viewport's error is
	// returned.
	if (Result r = read_viewport(&viewport, "ViewportHandle"); r != Result::eOk) {
		return r;
	}
	if (Result r = read_dlss_options(&options); r != Result::eOk) {
		return r;
	}
	return as_result(scripted("slDLSSSetOptions"));
}

HRESULT
hook_present(void *swapchain, UINT sync_interval, UINT flags, bool &skip)
{
	note("slHookPresent swapchain=%s sync=%u flags=%u", swapchain ? "set" : "none", sync_interval, flags);
	{
		std::lock_guard<std::mutex> hold(g_lock);
		// Copied under the lock so slstandin_set_present_skip can change it between presents.
		skip = g_skip;
	}
	// The scripted code is returned as an HRESULT, so nothing scripted gives 0, which is S_OK.
	return (HRESULT)scripted("slHookPresent");
}

HRESULT
hook_after_present(UINT flags)
{
	note("slHookAfterPresent flags=%u", flags);
	return (HRESULT)scripted("slHookAfterPresent");
}

} // namespace

// --- core entry points ------------------------------------------------------

SL_EXPORT Result
slInit(const sl::Preferences &pref, uint64_t sdkVersion)
{
	note("slInit");
	// Kept before the check, so a refused SDK version is still visible to a test.
	put("slInit.sdkVersion", hex(sdkVersion));
	if ((sdkVersion & 0xFFFF) != 0xFEDC) {
		note("refused slInit: invalid host SDK version");
		return Result::eErrorInvalidParameter;
	}
	const std::string k = "Preferences";
	if (Result r = check_record(&pref.base, k_preferences, k); r != Result::eOk) {
		return r;
	}
	// All preference fields are recorded before a scripted result is applied, so a test can
	// inspect them even when slInit is made to fail.
	put(k + ".showConsole", text(pref.showConsole));
	put(k + ".logLevel", text(pref.logLevel));
	put(k + ".numPathsToPlugins", text(pref.numPathsToPlugins));
	for (uint32_t i = 0; i < pref.numPathsToPlugins; i++) {
		put(k + ".pathsToPlugins[" + std::to_string(i) + "]", narrow(pref.pathsToPlugins[i]));
	}
	put(k + ".pathToLogsAndData", pointer(pref.pathToLogsAndData));
	put(k + ".allocateCallback", pointer(pref.allocateCallback));
	put(k + ".releaseCallback", pointer(pref.releaseCallback));
	put(k + ".logMessageCallback", pref.logMessageCallback != nullptr ? "set" : "null");
	put(k + ".flags", hex(pref.flags));
	put(k + ".numFeaturesToLoad", text(pref.numFeaturesToLoad));
	for (uint32_t i = 0; i < pref.numFeaturesToLoad; i++) {
		put(k + ".featuresToLoad[" + std::to_string(i) + "]", text(pref.featuresToLoad[i]));
	}
	put(k + ".applicationId", text(pref.applicationId));
	put(k + ".engine", text(pref.engine));
	put(k + ".engineVersion", text(pref.engineVersion));
	put(k + ".projectId", text(pref.projectId));
	put(k + ".renderAPI", text(pref.renderAPI));
	if (int32_t r = scripted("slInit")) {
		return as_result(r);
	}
	// Streamline loads its plug-ins from the plug-in path.
	std::string loaded;
	// Only the first plug-in path is used. With no path nothing is loaded and "slInit.loaded" is
	// empty.
	if (pref.numPathsToPlugins > 0) {
		const wchar_t *names[2] = {L"sl.common.dll", L"sl.dlss.dll"};
		for (int i = 0; i < 2; i++) {
			std::wstring path = std::wstring(pref.pathsToPlugins[0]) + L"\\" + names[i];
			// These search flags resolve the plug-in's own dependencies from its directory and
			// System32, not from the application's search path.
			g_plugins[i] = LoadLibraryExW(path.c_str(), nullptr,
			                              LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
			// Gives, for example, "sl.common.dll,missing" when only the common plug-in was found.
			loaded += std::string(i ? "," : "") + (g_plugins[i] ? narrow(names[i]) : "missing");
		}
	}
	put("slInit.loaded", loaded);
	g_flags = pref.flags;
	g_log = pref.logMessageCallback;
	if (g_log != nullptr) {
		// One message at each of two levels lets a test see which log levels the module passes on.
		g_log(sl::LogType::eInfo, "stand-in: information, dropped by the module");
		g_log(sl::LogType::eWarn, "stand-in: plug-ins loaded");
	}
	g_initialised = true;
	return Result::eOk;
}

SL_EXPORT Result
slShutdown(void)
{
	note("slShutdown");
	// A scripted failure leaves the plug-ins loaded and the runtime initialised.
	if (int32_t r = scripted("slShutdown")) {
		return as_result(r);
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
	// The next frame token starts again at slot 0, while each slot's address stays the same.
	g_token_used = false;
	return Result::eOk;
}

SL_EXPORT Result
slIsFeatureSupported(sl::Feature feature, const sl::AdapterInfo &adapterInfo)
{
	note("slIsFeatureSupported feature=%u", feature);
	// Initialisation is checked before the adapter record, so before slInit any adapter gives
	// eErrorInitNotCalled.
	if (!g_initialised) {
		return Result::eErrorInitNotCalled;
	}
	const std::string k = "AdapterInfo";
	if (Result r = check_record(&adapterInfo.base, k_adapter_info, k); r != Result::eOk) {
		return r;
	}
	std::string luid;
	if (adapterInfo.deviceLUID != nullptr) {
		// Two hex digits and a NUL per byte. For example, bytes 0x01, 0xAB give "01ab".
		char b[3];
		for (uint32_t i = 0; i < adapterInfo.deviceLUIDSizeInBytes; i++) {
			std::snprintf(b, sizeof(b), "%02x", adapterInfo.deviceLUID[i]);
			luid += b;
		}
	}
	put(k + ".deviceLUID", adapterInfo.deviceLUID != nullptr ? luid : "null");
	put(k + ".deviceLUIDSizeInBytes", text(adapterInfo.deviceLUIDSizeInBytes));
	put(k + ".vkPhysicalDevice", pointer(adapterInfo.vkPhysicalDevice));
	return as_result(scripted("slIsFeatureSupported"));
}

SL_EXPORT Result
slSetD3DDevice(void *d3dDevice)
{
	note("slSetD3DDevice device=%s", d3dDevice ? "set" : "none");
	// A scripted failure keeps the previous device. A null device is accepted, but feature
	// functions stay unavailable while it is null.
	if (int32_t r = scripted("slSetD3DDevice")) {
		return as_result(r);
	}
	g_device = d3dDevice;
	return Result::eOk;
}

SL_EXPORT Result
slGetFeatureFunction(sl::Feature feature, const char *functionName, void *&function)
{
	// A null name is refused before anything is journaled.
	if (functionName == nullptr) {
		return Result::eErrorInvalidParameter;
	}
	note("slGetFeatureFunction feature=%u name=%s", feature, functionName);
	// A feature's functions exist once its context is: after the device.
	if (!g_initialised || g_device == nullptr) {
		return Result::eErrorNotInitialized;
	}
	{
		std::lock_guard<std::mutex> hold(g_lock);
		// The hidden name is refused before the lookup below, so a test can make an existing
		// function unavailable.
		if (g_hidden == functionName) {
			return Result::eErrorMissingOrInvalidAPI;
		}
	}
	const std::string n = functionName;
	void *found = nullptr;
	// Each name is handed out only under its own feature. The same name asked of the other feature
	// is refused.
	if (feature == sl::kFeatureDLSS && n == "slDLSSGetOptimalSettings") {
		found = reinterpret_cast<void *>(&dlss_get_optimal_settings);
	} else if (feature == sl::kFeatureDLSS && n == "slDLSSSetOptions") {
		found = reinterpret_cast<void *>(&dlss_set_options);
	} else if (feature == sl::kFeatureCommon && n == "slHookPresent") {
		found = reinterpret_cast<void *>(&hook_present);
	} else if (feature == sl::kFeatureCommon && n == "slHookAfterPresent") {
		found = reinterpret_cast<void *>(&hook_after_present);
	} else {
		return Result::eErrorMissingOrInvalidAPI;
	}
	// `function` is written only on success; every refusal leaves the caller's value as it was.
	function = found;
	return Result::eOk;
}

SL_EXPORT Result
slGetNewFrameToken(sl::FrameToken *&token, const uint32_t *frameIndex)
{
	note("slGetNewFrameToken frame=%s", frameIndex ? std::to_string(*frameIndex).c_str() : "none");
	if (int32_t r = scripted("slGetNewFrameToken")) {
		return as_result(r);
	}
	// A second scripted key makes the call succeed but hand out a null token.
	if (scripted("slGetNewFrameToken:null")) {
		token = nullptr;
		return Result::eOk;
	}
	std::lock_guard<std::mutex> hold(g_lock);
	// `current` is read before the first token too; it then holds the slot's last index from an
	// earlier run, or 0 after load.
	const uint32_t current = g_tokens[g_token_slot].index_;
	const uint32_t index = frameIndex != nullptr ? *frameIndex : current + 1;
	// The same frame index as the current slot's gives the same token again.
	if (!g_token_used || index != current) {
		// Example: the current slot 2 holds index 5. frameIndex 5 returns the same token;
		// frameIndex 6, or no frameIndex, moves to slot 3 with index 6. After slot 5 the ring
		// returns to slot 0 and reuses that address for the new frame.
		g_token_slot = g_token_used ? (g_token_slot + 1) % 6 : 0;
		g_tokens[g_token_slot].index_ = index;
		g_token_used = true;
	}
	token = &g_tokens[g_token_slot];
	return Result::eOk;
}

SL_EXPORT Result
slSetConstants(const sl::Constants &values, const sl::FrameToken &frame, const sl::ViewportHandle &viewport)
{
	note("slSetConstants");
	// The token is checked first, then its index is recorded, then the viewport and constants,
	// each refusal stopping the rest.
	if (!known_token(&frame)) {
		return Result::eErrorInvalidParameter;
	}
	put("FrameToken.frameIndex", text(frame.frameIndex()));
	if (Result r = read_viewport(&viewport, "ViewportHandle"); r != Result::eOk) {
		return r;
	}
	const std::string k = "Constants";
	if (Result r = check_record(&values.base, k_constants, k); r != Result::eOk) {
		return r;
	}
	const sl::Constants &c = values;
	put(k + ".cameraViewToClip", text(c.cameraViewToClip));
	put(k + ".clipToCameraView", text(c.clipToCameraView));
	put(k + ".clipToLensClip", text(c.clipToLensClip));
	put(k + ".clipToPrevClip", text(c.clipToPrevClip));
	put(k + ".prevClipToClip", text(c.prevClipToClip));
	put(k + ".jitterOffset", text(c.jitterOffset));
	put(k + ".mvecScale", text(c.mvecScale));
	put(k + ".cameraPinholeOffset", text(c.cameraPinholeOffset));
	put(k + ".cameraPos", text(c.cameraPos));
	put(k + ".cameraUp", text(c.cameraUp));
	put(k + ".cameraRight", text(c.cameraRight));
	put(k + ".cameraFwd", text(c.cameraFwd));
	put(k + ".cameraNear", text(c.cameraNear));
	put(k + ".cameraFar", text(c.cameraFar));
	put(k + ".cameraFOV", text(c.cameraFOV));
	put(k + ".cameraAspectRatio", text(c.cameraAspectRatio));
	put(k + ".motionVectorsInvalidValue", text(c.motionVectorsInvalidValue));
	put(k + ".depthInverted", text(c.depthInverted));
	put(k + ".cameraMotionIncluded", text(c.cameraMotionIncluded));
	put(k + ".motionVectors3D", text(c.motionVectors3D));
	put(k + ".reset", text(c.reset));
	put(k + ".orthographicProjection", text(c.orthographicProjection));
	put(k + ".motionVectorsDilated", text(c.motionVectorsDilated));
	put(k + ".motionVectorsJittered", text(c.motionVectorsJittered));
	// Appended in version 2, so read only from records that carry it.
	if (c.base.structVersion >= 2) {
		put(k + ".minRelativeLinearDepthObjectSeparation", text(c.minRelativeLinearDepthObjectSeparation));
	}
	return as_result(scripted("slSetConstants"));
}

SL_EXPORT Result
slSetTagForFrame(const sl::FrameToken &frame, const sl::ViewportHandle &viewport, const sl::ResourceTag *resources,
                 uint32_t numResources, void *cmdBuffer)
{
	note("slSetTagForFrame count=%u commandlist=%s", numResources, cmdBuffer ? "set" : "none");
	// Refused before any argument is looked at, so nothing for the tags is recorded.
	if ((g_flags & sl::kPreferenceFlagUseFrameBasedResourceTagging) == 0) {
		return Result::eErrorInvalidIntegration;
	}
	if (!known_token(&frame)) {
		return Result::eErrorInvalidParameter;
	}
	if (Result r = read_viewport(&viewport, "ViewportHandle"); r != Result::eOk) {
		return r;
	}
	// A null array is accepted with a count of 0.
	if (resources == nullptr && numResources > 0) {
		return Result::eErrorMissingInputParameter;
	}
	bool all_until_present = true;
	for (uint32_t i = 0; i < numResources; i++) {
		const sl::ResourceTag &t = resources[i];
		const std::string k = "ResourceTag[" + std::to_string(i) + "]";
		if (Result r = check_record(&t.base, k_resource_tag, k); r != Result::eOk) {
			return r;
		}
		put(k + ".type", text(t.type));
		put(k + ".lifecycle", text((int32_t)t.lifecycle));
		put(k + ".extent", text(t.extent.top) + "," + text(t.extent.left) + "," + text(t.extent.width) + "," +
		                       text(t.extent.height));
		put(k + ".resource", t.resource != nullptr ? "set" : "null");
		// A tag with no resource, or one valid until present, needs no command list. Any other tag
		// makes the command list required.
		all_until_present = all_until_present && (t.resource == nullptr || t.lifecycle == sl::eValidUntilPresent);
		// Tags without a resource have no Resource record to check.
		if (t.resource == nullptr) {
			continue;
		}
		const sl::Resource &res = *t.resource;
		const std::string rk = "Resource[" + std::to_string(i) + "]";
		// A bad tag or resource stops the loop. Fields of earlier tags stay recorded.
		if (Result r = check_record(&res.base, k_resource, rk); r != Result::eOk) {
			return r;
		}
		put(rk + ".type", text((int32_t)res.type));
		put(rk + ".native", pointer(res.native));
		put(rk + ".memory", pointer(res.memory));
		put(rk + ".view", pointer(res.view));
		put(rk + ".state", text(res.state));
		put(rk + ".width", text(res.width));
		put(rk + ".height", text(res.height));
		put(rk + ".nativeFormat", text(res.nativeFormat));
		put(rk + ".mipLevels", text(res.mipLevels));
		put(rk + ".arrayLayers", text(res.arrayLayers));
		put(rk + ".gpuVirtualAddress", hex(res.gpuVirtualAddress));
		put(rk + ".flags", hex(res.flags));
		put(rk + ".usage", text(res.usage));
		put(rk + ".reserved", text(res.reserved));
	}
	// Checked after the loop, so every tag's fields are recorded even when the call fails for a
	// missing command list. Example: one eValidUntilPresent tag plus one tagged resource of
	// another lifecycle, passed with no command list, gives eErrorMissingInputParameter.
	if (cmdBuffer == nullptr && !all_until_present) {
		return Result::eErrorMissingInputParameter;
	}
	return as_result(scripted("slSetTagForFrame"));
}

SL_EXPORT Result
slEvaluateFeature(sl::Feature feature, const sl::FrameToken &frame, const sl::BaseStructure **inputs,
                  uint32_t numInputs, void *cmdBuffer)
{
	note("slEvaluateFeature feature=%u inputs=%u commandlist=%s", feature, numInputs, cmdBuffer ? "set" : "none");
	if (!known_token(&frame)) {
		return Result::eErrorInvalidParameter;
	}
	if (inputs == nullptr && numInputs > 0) {
		return Result::eErrorMissingInputParameter;
	}
	// Only the viewport is looked for; other inputs are passed over, and the feature is not
	// checked.
	const sl::BaseStructure *vp = find_input(inputs, numInputs, sl::kViewportHandleType);
	// The GUID matched a ViewportHandle, so the record is read in that layout. An absent viewport
	// gives eErrorMissingInputParameter.
	if (Result r = read_viewport(reinterpret_cast<const sl::ViewportHandle *>(vp), "slEvaluateFeature.viewport");
	    r != Result::eOk) {
		return r;
	}
	HANDLE entered = nullptr, release = nullptr;
	{
		// Handles are copied under the lock and used after it is released. Otherwise the test
		// thread would block on any control call while this call waits.
		std::lock_guard<std::mutex> hold(g_lock);
		entered = g_entered;
		release = g_release;
	}
	if (entered != nullptr && release != nullptr) {
		SetEvent(entered);
		// Waits up to ten seconds. On timeout "released=0" is journaled and the call goes on to
		// its result anyway.
		const bool released = WaitForSingleObject(release, 10000) == WAIT_OBJECT_0;
		note("slEvaluateFeature done released=%d", released);
	}
	return as_result(scripted("slEvaluateFeature"));
}

SL_EXPORT Result
slUpgradeInterface(void **baseInterface)
{
	// The original pointer is required before the call is journaled or scripted.
	if (baseInterface == nullptr || *baseInterface == nullptr) {
		return Result::eErrorMissingInputParameter;
	}
	note("slUpgradeInterface");
	if (int32_t r = scripted("slUpgradeInterface")) {
		return as_result(r);
	}
	*baseInterface = static_cast<IUnknown *>(new swapchain_proxy(static_cast<IUnknown *>(*baseInterface)));
	return Result::eOk;
}

SL_EXPORT Result
slFreeResources(sl::Feature feature, const sl::ViewportHandle &viewport)
{
	note("slFreeResources feature=%u", feature);
	if (Result r = read_viewport(&viewport, "ViewportHandle"); r != Result::eOk) {
		return r;
	}
	// Only the viewport is checked; the feature value is journaled but not examined.
	return as_result(scripted("slFreeResources"));
}

// --- test controls ----------------------------------------------------------

SL_EXPORT void
slstandin_reset(void)
{
	// Clears only test state. Initialisation, device, plug-ins and frame tokens are kept, and the
	// hold handles are dropped without being closed.
	std::lock_guard<std::mutex> hold(g_lock);
	g_journal.clear();
	g_results.clear();
	g_fields.clear();
	g_required_version.clear();
	g_hidden.clear();
	g_skip = false;
	g_entered = g_release = nullptr;
}

SL_EXPORT void
slstandin_set_result(const char *name, int32_t code)
{
	std::lock_guard<std::mutex> hold(g_lock);
	// A code of 0 removes the entry, which restores normal behaviour since scripted() treats
	// absence as 0.
	if (code == 0) {
		g_results.erase(name);
	} else {
		g_results[name] = code;
	}
}

SL_EXPORT void
slstandin_require_version(const char *record, uint64_t version)
{
	std::lock_guard<std::mutex> hold(g_lock);
	// Version 0 removes the override and restores the record's default minimum.
	if (version == 0) {
		g_required_version.erase(record);
	} else {
		g_required_version[record] = (size_t)version;
	}
}

SL_EXPORT void
slstandin_hide_feature_function(const char *name)
{
	std::lock_guard<std::mutex> hold(g_lock);
	// Each call replaces the previous name; null clears it.
	g_hidden = name ? name : "";
}

SL_EXPORT void
slstandin_set_present_skip(int skip)
{
	std::lock_guard<std::mutex> hold(g_lock);
	// Read by every later slHookPresent call.
	g_skip = skip != 0;
}

SL_EXPORT void
slstandin_hold_evaluate(void *entered, void *release)
{
	std::lock_guard<std::mutex> hold(g_lock);
	// Either pointer null turns the hold off. The handles stay owned by the caller.
	g_entered = entered;
	g_release = release;
}

namespace {

// A text into a caller's buffer, cut and NUL-terminated.
void
copy_out(const std::string &text, char *buf, size_t len)
{
	if (buf != nullptr && len > 0) {
		// Example: "abcdef" into a buffer of 4 gives "abc" and a NUL. A null buffer or zero length
		// writes nothing.
		const size_t n = text.size() < len - 1 ? text.size() : len - 1;
		std::memcpy(buf, text.data(), n);
		buf[n] = '\0';
	}
}

} // namespace

SL_EXPORT size_t
slstandin_journal(char *buf, size_t len)
{
	std::lock_guard<std::mutex> hold(g_lock);
	copy_out(g_journal, buf, len);
	// Returns the full length even when cut, so a caller can retry with a buffer of that size plus
	// one.
	return g_journal.size();
}

SL_EXPORT int
slstandin_field(const char *key, char *buf, size_t len)
{
	std::lock_guard<std::mutex> hold(g_lock);
	auto it = g_fields.find(key != nullptr ? key : "");
	// Returns 0 for a key never recorded, leaving the buffer untouched; 1 after copying the text.
	if (it == g_fields.end()) {
		return 0;
	}
	copy_out(it->second, buf, len);
	return 1;
}
