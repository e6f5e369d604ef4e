// Stand-in for NVIDIA Streamline (the SDK cannot be installed on our build
// and test machines): the records, codes and ids the stand-in interposer
// reads, as Streamline 2.7.32 to 2.14.x lays them out on x64. Written for
// the stand-in alone from the published layout facts (structure GUIDs,
// versions, field types and offsets); nothing of the DLSS module's own
// declarations is used here, so a module that fills a record wrongly meets
// a reader that disagrees.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sl {

// Result codes (a 4-byte enum).
enum class Result : int32_t
{
	eOk = 0,
	eErrorIO = 1,
	eErrorInvalidIntegration = 19,
	eErrorMissingInputParameter = 20,
	eErrorNotInitialized = 21,
	eErrorInitNotCalled = 23,
	eErrorInvalidParameter = 25,
	eErrorMissingOrInvalidAPI = 28,
	eErrorFeatureNotSupported = 32,
};

using Feature = uint32_t;
constexpr Feature kFeatureDLSS = 0;
// Every bit is set, so this id can never equal kFeatureDLSS (0) or any small feature number.
constexpr Feature kFeatureCommon = 0xFFFFFFFFu;

// Windows GUID layout.
struct StructType
{
	// The 16 bytes of a Windows GUID, kept as separate fields: a 4-byte word, two 2-byte words and
	// an 8-byte tail.
	uint32_t data1;
	uint16_t data2;
	uint16_t data3;
	uint8_t data4[8];
};

// Two type ids are equal only when all three leading words and each of the eight tail bytes match.
// Because it compares field by field, padding bytes can never make equal ids differ.
inline bool
operator==(const StructType &a, const StructType &b)
{
	if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) {
		return false;
	}
	for (int i = 0; i < 8; i++) {
		if (a.data4[i] != b.data4[i]) {
			return false;
		}
	}
	return true;
}

// On x64 this header takes 32 bytes: the 8-byte chain pointer at 0, the 16-byte type id at 8 and
// the 8-byte version at 24. Every record below therefore starts its own fields at offset 32. For
// example, showConsole sits at 32, and logLevel is aligned up to 36.
struct BaseStructure
{
	BaseStructure *next;
	StructType structType;
	size_t structVersion;
};

// One byte wide. In DLSSOptions the three flags fill 56, 57 and 58, and dlaaPreset is aligned up
// to 60.
enum class Boolean : char
{
	eFalse = 0,
	eTrue = 1,
	eInvalid = 2,
};

enum class LogType : uint32_t
{
	eInfo = 0,
	eWarn = 1,
	eError = 2,
};

using PFun_LogMessageCallback = void (*)(LogType type, const char *msg);

// PreferenceFlags bit that slSetTagForFrame needs.
constexpr uint64_t kPreferenceFlagUseFrameBasedResourceTagging = 1ull << 7;

// Pointers align to 8. pathsToPlugins follows logLevel at 40, the count sits at 48, and
// pathToLogsAndData is padded up to 56. renderAPI ends at 140, and the struct is padded to 144.
struct Preferences
{
	BaseStructure base;
	bool showConsole;
	uint32_t logLevel;
	const wchar_t **pathsToPlugins;
	uint32_t numPathsToPlugins;
	const wchar_t *pathToLogsAndData;
	void *allocateCallback;
	void *releaseCallback;
	PFun_LogMessageCallback logMessageCallback;
	uint64_t flags;
	const uint32_t *featuresToLoad;
	uint32_t numFeaturesToLoad;
	uint32_t applicationId;
	uint32_t engine;
	const char *engineVersion;
	const char *projectId;
	uint32_t renderAPI;
};
constexpr StructType kPreferencesType = {0x1ca10965, 0xbf8e, 0x432b, {0x8d, 0xa1, 0x67, 0x16, 0xd8, 0x79, 0xfb, 0x14}};
// These asserts pin the x64 layout. A changed field type or order fails the build instead of
// reading the module's bytes from the wrong offsets.
static_assert(sizeof(Preferences) == 144);
static_assert(offsetof(Preferences, logLevel) == 36);
static_assert(offsetof(Preferences, logMessageCallback) == 80);
static_assert(offsetof(Preferences, flags) == 88);
static_assert(offsetof(Preferences, engine) == 112);
static_assert(offsetof(Preferences, renderAPI) == 136);

// eCount is 7, one past eDLAA, so it can serve as a bound on valid modes.
enum class DLSSMode : uint32_t
{
	eOff,
	eMaxPerformance,
	eBalanced,
	eMaxQuality,
	eUltraPerformance,
	eUltraQuality,
	eDLAA,
	eCount,
};

// Version 1 ends after ultraQualityPreset; version 2 adds useAutoExposure,
// version 3 alphaUpscalingEnabled.
struct DLSSOptions
{
	BaseStructure base;
	DLSSMode mode;
	uint32_t outputWidth;
	uint32_t outputHeight;
	float sharpness;
	float preExposure;
	float exposureScale;
	Boolean colorBuffersHDR;
	Boolean indicatorInvertAxisX;
	Boolean indicatorInvertAxisY;
	uint32_t dlaaPreset;
	uint32_t qualityPreset;
	uint32_t balancedPreset;
	uint32_t performancePreset;
	uint32_t ultraPerformancePreset;
	uint32_t ultraQualityPreset;
	Boolean useAutoExposure;
	Boolean alphaUpscalingEnabled;
};
constexpr StructType kDLSSOptionsType = {0x6ac826e4, 0x4c61, 0x4101, {0xa9, 0x2d, 0x63, 0x8d, 0x42, 0x10, 0x57, 0xb8}};
// Version 1 ends after ultraQualityPreset at 84. The version 3 flag sits at 85, and the size
// rounds up to 88 for 8-byte alignment.
static_assert(sizeof(DLSSOptions) == 88);
static_assert(offsetof(DLSSOptions, colorBuffersHDR) == 56);
static_assert(offsetof(DLSSOptions, dlaaPreset) == 60);
static_assert(offsetof(DLSSOptions, ultraQualityPreset) == 80);
static_assert(offsetof(DLSSOptions, alphaUpscalingEnabled) == 85);

// 32 header bytes plus seven 4-byte fields give 60, padded to 64, which puts renderHeightMax at
// 56.
struct DLSSOptimalSettings
{
	BaseStructure base;
	uint32_t optimalRenderWidth;
	uint32_t optimalRenderHeight;
	float optimalSharpness;
	uint32_t renderWidthMin;
	uint32_t renderHeightMin;
	uint32_t renderWidthMax;
	uint32_t renderHeightMax;
};
constexpr StructType kDLSSOptimalSettingsType = {
    0xef1d0957, 0xfd58, 0x4df7, {0xb5, 0x04, 0x8b, 0x69, 0xd8, 0xaa, 0x6b, 0x76}};
static_assert(sizeof(DLSSOptimalSettings) == 64);
static_assert(offsetof(DLSSOptimalSettings, renderHeightMax) == 56);

// Plain floats with no padding, so a float4x4 is exactly 64 bytes.
struct float2
{
	float x, y;
};
struct float3
{
	float x, y, z;
};
struct float4
{
	float x, y, z, w;
};
struct float4x4
{
	float4 row[4];
};

// Version 1 ends after motionVectorsJittered; version 2 adds the last field.
struct Constants
{
	BaseStructure base;
	// Five 64-byte matrices from offset 32 land at 32, 96, 160, 224 and 288 and end at 352, where
	// jitterOffset begins.
	float4x4 cameraViewToClip;
	float4x4 clipToCameraView;
	float4x4 clipToLensClip;
	float4x4 clipToPrevClip;
	float4x4 prevClipToClip;
	float2 jitterOffset;
	float2 mvecScale;
	float2 cameraPinholeOffset;
	float3 cameraPos;
	float3 cameraUp;
	float3 cameraRight;
	float3 cameraFwd;
	float cameraNear;
	float cameraFar;
	float cameraFOV;
	float cameraAspectRatio;
	float motionVectorsInvalidValue;
	// The seven one-byte flags occupy 444 to 450. Version 1 ends at 451, and the version 2 float
	// is aligned up to 452.
	Boolean depthInverted;
	Boolean cameraMotionIncluded;
	Boolean motionVectors3D;
	Boolean reset;
	Boolean orthographicProjection;
	Boolean motionVectorsDilated;
	Boolean motionVectorsJittered;
	float minRelativeLinearDepthObjectSeparation;
};
constexpr StructType kConstantsType = {0xdcd35ad7, 0x4e4a, 0x4bad, {0xa9, 0x0c, 0xe0, 0xc4, 0x9e, 0xb2, 0x3a, 0xfe}};
static_assert(sizeof(Constants) == 456);
static_assert(offsetof(Constants, clipToLensClip) == 160);
static_assert(offsetof(Constants, jitterOffset) == 352);
static_assert(offsetof(Constants, cameraFwd) == 412);
static_assert(offsetof(Constants, motionVectorsInvalidValue) == 440);
static_assert(offsetof(Constants, motionVectorsJittered) == 450);
static_assert(offsetof(Constants, minRelativeLinearDepthObjectSeparation) == 452);

enum class ResourceType : char
{
	eTex2d = 0,
	eBuffer = 1,
};

// The one-byte type at 32 is followed by padding, so native lands at 40. gpuVirtualAddress needs
// 8-byte alignment at 88. The struct ends at 108, padded to 112.
struct Resource
{
	BaseStructure base;
	ResourceType type;
	void *native;
	void *memory;
	void *view;
	uint32_t state;
	uint32_t width;
	uint32_t height;
	uint32_t nativeFormat;
	uint32_t mipLevels;
	uint32_t arrayLayers;
	uint64_t gpuVirtualAddress;
	uint32_t flags;
	uint32_t usage;
	uint32_t reserved;
};
constexpr StructType kResourceType = {0x3a9d70cf, 0x2418, 0x4b72, {0x83, 0x91, 0x13, 0xf8, 0x72, 0x1c, 0x72, 0x61}};
static_assert(sizeof(Resource) == 112);
static_assert(offsetof(Resource, native) == 40);
static_assert(offsetof(Resource, state) == 64);
static_assert(offsetof(Resource, flags) == 96);
static_assert(offsetof(Resource, reserved) == 104);

// A plain enum, stored in 4 bytes on this platform, so ResourceTag keeps type at 40, lifecycle at
// 44 and extent at 48.
enum ResourceLifecycle
{
	eOnlyValidNow = 0,
	eValidUntilPresent = 1,
	eValidUntilEvaluate = 2,
};

struct Extent
{
	uint32_t top;
	uint32_t left;
	uint32_t width;
	uint32_t height;
};

struct ResourceTag
{
	BaseStructure base;
	Resource *resource;
	uint32_t type; // BufferType
	ResourceLifecycle lifecycle;
	Extent extent;
};
constexpr StructType kResourceTagType = {0x4c6a5aad, 0xb445, 0x496c, {0x87, 0xff, 0x1a, 0xf3, 0x84, 0x5b, 0xe6, 0x53}};
static_assert(sizeof(ResourceTag) == 64);
static_assert(offsetof(ResourceTag, extent) == 48);

// 32 header bytes plus a 4-byte value give 36, padded to 40.
struct ViewportHandle
{
	BaseStructure base;
	uint32_t value;
};
constexpr StructType kViewportHandleType = {
    0x171b6435, 0x9b3c, 0x4fc8, {0x99, 0x94, 0xfb, 0xe5, 0x25, 0x69, 0xaa, 0xa4}};
static_assert(sizeof(ViewportHandle) == 40);

// The LUID pointer sits at 32, its size at 40 and the Vulkan device pointer at 48, for 56 bytes in
// all.
struct AdapterInfo
{
	BaseStructure base;
	uint8_t *deviceLUID;
	uint32_t deviceLUIDSizeInBytes;
	void *vkPhysicalDevice;
};
constexpr StructType kAdapterInfoType = {0x0677315f, 0xa746, 0x4492, {0x9f, 0x42, 0xcb, 0x61, 0x42, 0xc9, 0xc3, 0xd4}};
static_assert(sizeof(AdapterInfo) == 56);
static_assert(offsetof(AdapterInfo, vkPhysicalDevice) == 48);

// Created only by Streamline: a table pointer, then the base.
struct FrameToken : BaseStructure
{
	// Being pure virtual, this member makes FrameToken abstract. The frame index can only be read
	// through the derived type's table.
	virtual uint32_t frameIndex() const = 0;

protected:
	// The protected constructor lets only derived types build a token. Each token starts with no
	// chain, the frame-token type id and version 1.
	FrameToken() : BaseStructure{nullptr, kFrameTokenType, 1} {}
	static constexpr StructType kFrameTokenType = {
	    0x830a0f35, 0xdb84, 0x4171, {0xa8, 0x04, 0x59, 0xb2, 0x06, 0x49, 0x9b, 0x18}};
};
// The 8-byte table pointer plus the 32-byte header give 40.
static_assert(sizeof(FrameToken) == 40);

} // namespace sl
