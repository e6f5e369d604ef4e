// Shared by the equirect fragment shaders of 2D and array images: projects
// the camera ray onto the layer's sphere and finds where it falls in the
// equirectangular image inside the layer's angular window.
#include "compose_equirect2_params.glsl"

layout(location = 0) in vec3 in_camera_position;
layout(location = 1) in vec3 in_camera_ray;
layout(location = 0) out vec4 out_color;

const float PI = 3.14159265358979;

vec2
sphere_intersect(vec3 o, vec3 d, vec3 c, float r)
{
	float b = dot(o - c, d);
	vec3 qc = (o - c) - b * d;
	float h = r * r - dot(qc, qc);
	if (h < 0.0) {
		return vec2(-1.0, -1.0);
	}
	h = sqrt(h);
	return vec2(-b - h, -b + h);
}

// The image coordinates of this fragment's ray; false when the ray misses
// the sphere or falls outside the angular window.
bool
equirect_uv(out vec2 uv)
{
	uv = vec2(0.0);
	float radius = pc.eq[0].w;
	float central = pc.eq[1].w;
	float upper = pc.eq[2].w;
	float lower = pc.eq[3].w;
	vec3 dir = normalize(in_camera_ray);
	if (radius != 0.0) {
		vec2 t = sphere_intersect(in_camera_position, dir, vec3(0.0), radius);
		if (t.y < 0.0) {
			return false;
		}
		dir = normalize(in_camera_position + dir * t.y);
	}
	float lon = atan(dir.x, -dir.z) / (2.0 * PI) + 0.5;
	float lat = acos(dir.y) / PI;
	vec2 lo = vec2(0.5 - central / (4.0 * PI), lower / PI + 0.5);
	vec2 hi = vec2(0.5 + central / (4.0 * PI), upper / PI + 0.5);
	if (!(lon > lo.x && lon < hi.x && lat > lo.y && lat < hi.y)) {
		return false;
	}
	vec2 p = (vec2(lon, lat) - lo) / (hi - lo);
	uv = pc.src_rect.xy + p * pc.src_rect.zw;
	return true;
}
