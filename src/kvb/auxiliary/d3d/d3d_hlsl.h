// HLSL compiled at run time: D3DCompile taken from d3dcompiler_47.dll when it
// is first needed, so nothing links the compiler's import library and a
// machine without it fails one compile with a log line instead of failing to
// load the program.
#pragma once

#include "kvb_compiler.h"

#include <windows.h>
#include <d3dcommon.h>

#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// When the compiler's own message (errors, warnings) is logged.
enum d3d_hlsl_log
{
	// Only when the compile fails.
	D3D_HLSL_LOG_ON_FAILURE = 0,
	// Whenever the compiler has something to say, warnings of a good compile
	// included.
	D3D_HLSL_LOG_ALWAYS = 1,
};

struct d3d_hlsl_source
{
	const char *text;
	size_t size;             // bytes of text; 0: up to its terminating zero
	const char *name;        // source name the compiler puts in its messages; may be null
	const D3D_SHADER_MACRO *macros; // null-terminated list; may be null
	const char *entry;
	const char *target; // "vs_5_0", "ps_5_0", ...
};

// Compiles src with no include handler and no flags into *out_code (null on
// failure). The compiler's message is logged at ERROR as log_prefix followed
// by the message (log_prefix may be null: the message alone), when `when`
// asks for it. A missing compiler or a null text, entry, target or out_code
// is a failure logged once per call.
HRESULT
d3d_hlsl_compile(const struct d3d_hlsl_source *src,
                 const char *log_prefix,
                 enum d3d_hlsl_log when,
                 ID3DBlob **out_code);

KVB_EXTERN_C_END
