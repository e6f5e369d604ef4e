// Compiler and linkage helpers shared by every module.
#pragma once

#ifdef __cplusplus
#define KVB_EXTERN_C_BEGIN extern "C" {
#define KVB_EXTERN_C_END }
#else
#define KVB_EXTERN_C_BEGIN
#define KVB_EXTERN_C_END
#endif

// U_EXPORT marks functions that HalvornClient.dll exports by name for
// plug-ins and tools. Put it on the declaration in the header; the core
// libraries define HVN_BUILDING_AUX, everyone else sees a plain declaration
// (which links through the import library).
#if defined(HVN_BUILDING_AUX)
#define U_EXPORT __declspec(dllexport)
#else
#define U_EXPORT
#endif

#define KVB_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
