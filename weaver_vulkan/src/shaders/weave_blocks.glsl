// Blocks and bindings shared by the weaver's programs. The earlier build
// (EARLIER_BUILD) has no stamp and its images sit two bindings lower.

layout(std140, set = 0, binding = 0) uniform WeaveConstantsVS
{
	float crosstalk;
	float filter_slope;
	float pattern;
	int weave_enabled;
	float aspect;
	float crosstalk_dynamic;
	float contrast;
	float gamma_decode;
	float gamma_encode;
	int one_view;
	vec2 viewport_offset;
	vec2 viewport_scale;
	vec2 screen_size;
	vec4 gradient;
}
wc_vs;

#ifdef EARLIER_BUILD
#define BINDING_INPUT 2
#define BINDING_SECOND 3
#define BINDING_CORRECTION_A 4
#define BINDING_CORRECTION_B 5
#else
#define BINDING_INPUT 3
#define BINDING_SECOND 4
#define BINDING_CORRECTION_A 5
#define BINDING_CORRECTION_B 6
#define BINDING_STAMP_TEXTURE 7
#endif
