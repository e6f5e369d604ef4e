// Interaction profile paths, in the input layer's table order.
#include "oxr_interaction_profiles.h"

// The array is sized by OXR_INTERACTION_PROFILE_TEMPLATE_COUNT (33), and there are exactly 33
// entries. An initializer list shorter than the count would zero-fill the trailing entries without
// any error. Each entry gives only its first two members, so every later member is
// zero-initialized: NULL pointers, zero counts and NULL check functions. The array is not const
// because each entry's path id is written at run time.
struct oxr_interaction_profile_template oxr_interaction_profile_templates[OXR_INTERACTION_PROFILE_TEMPLATE_COUNT] = {
    {"/interaction_profiles/bytedance/pico4_controller", XR_NULL_PATH},
    {"/interaction_profiles/bytedance/pico_g3_controller", XR_NULL_PATH},
    {"/interaction_profiles/bytedance/pico_neo3_controller", XR_NULL_PATH},
    {"/interaction_profiles/ext/eye_gaze_interaction", XR_NULL_PATH},
    {"/interaction_profiles/ext/hand_interaction_ext", XR_NULL_PATH},
    {"/interaction_profiles/facebook/touch_controller_pro", XR_NULL_PATH},
    {"/interaction_profiles/google/daydream_controller", XR_NULL_PATH},
    {"/interaction_profiles/hp/mixed_reality_controller", XR_NULL_PATH},
    {"/interaction_profiles/htc/vive_controller", XR_NULL_PATH},
    {"/interaction_profiles/htc/vive_cosmos_controller", XR_NULL_PATH},
    {"/interaction_profiles/htc/vive_focus3_controller", XR_NULL_PATH},
    {"/interaction_profiles/htc/vive_pro", XR_NULL_PATH},
    {"/interaction_profiles/htc/vive_tracker_htcx", XR_NULL_PATH},
    {"/interaction_profiles/khr/simple_controller", XR_NULL_PATH},
    {"/interaction_profiles/meta/touch_controller_plus", XR_NULL_PATH},
    {"/interaction_profiles/meta/touch_controller_quest_1_rift_s", XR_NULL_PATH},
    {"/interaction_profiles/meta/touch_controller_quest_2", XR_NULL_PATH},
    {"/interaction_profiles/meta/touch_controller_rift_cv1", XR_NULL_PATH},
    {"/interaction_profiles/meta/touch_plus_controller", XR_NULL_PATH},
    {"/interaction_profiles/meta/touch_pro_controller", XR_NULL_PATH},
    {"/interaction_profiles/microsoft/hand_interaction", XR_NULL_PATH},
    {"/interaction_profiles/microsoft/motion_controller", XR_NULL_PATH},
    {"/interaction_profiles/microsoft/xbox_controller", XR_NULL_PATH},
    {"/interaction_profiles/ml/ml2_controller", XR_NULL_PATH},
    {"/interaction_profiles/plxx/ball_on_a_stick_controller", XR_NULL_PATH},
    {"/interaction_profiles/plxx/blubur_s1_plxx", XR_NULL_PATH},
    {"/interaction_profiles/plxx/hydra", XR_NULL_PATH},
    {"/interaction_profiles/plxx/oculus_remote", XR_NULL_PATH},
    {"/interaction_profiles/oculus/go_controller", XR_NULL_PATH},
    {"/interaction_profiles/oculus/touch_controller", XR_NULL_PATH},
    {"/interaction_profiles/oppo/mr_controller_oppo", XR_NULL_PATH},
    {"/interaction_profiles/samsung/odyssey_controller", XR_NULL_PATH},
    {"/interaction_profiles/valve/index_controller", XR_NULL_PATH},
};

// It returns XR_SUCCESS without reading inst or log, so instance teardown can call it
// unconditionally, even before anything was suggested.
XrResult
oxr_instance_binding_profiles_free(struct oxr_logger *log, struct oxr_instance *inst)
{
	// Suggested bindings are stored by xrSuggestInteractionProfileBindings,
	// which is not built yet: the list is always empty.
	return XR_SUCCESS;
}
