// How the OpenGL display processor makes a transparent window transparent,
// chosen once per processor from the WGL extension list of the host's
// context: the desktop composed under the woven image (the captured desktop
// reaches OpenGL through WGL_NV_DX_interop2), or the chroma key where that
// extension is missing (as under Wine).
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>

KVB_EXTERN_C_BEGIN

enum kelvra_dp_gl_transparency
{
	KELVRA_DP_GL_CHROMA_KEY = 0,
	KELVRA_DP_GL_COMPOSE = 1,
};

// The path for a space-separated WGL extension list (null: none). Names
// match whole: "WGL_NV_DX_interop" alone does not give the compose.
enum kelvra_dp_gl_transparency
kelvra_dp_gl_choose_transparency(const char *wgl_extensions);

// Tests only: builds the compose and gate programs on the current context;
// true when both link and every uniform they set is live.
bool
kelvra_dp_gl_compose_programs_build_for_tests(void);

KVB_EXTERN_C_END
