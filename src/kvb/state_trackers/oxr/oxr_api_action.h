// Action entry points (oxr_api_action.c).
#pragma once

#include "oxr_platform.h"

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

// All declarations from here to KVB_EXTERN_C_END sit between the two linkage macros, so any entry
// point added to this header belongs inside them.
KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrCreateActionSet(XrInstance instance, const XrActionSetCreateInfo *createInfo, XrActionSet *actionSet);
XrResult XRAPI_CALL
oxr_xrDestroyActionSet(XrActionSet actionSet);
XrResult XRAPI_CALL
oxr_xrCreateAction(XrActionSet actionSet, const XrActionCreateInfo *createInfo, XrAction *action);
XrResult XRAPI_CALL
oxr_xrDestroyAction(XrAction action);
// Under OpenXR, suggested bindings are given per interaction profile at instance level, and a
// session uses them only after its action sets are attached with oxr_xrAttachSessionActionSets.
XrResult XRAPI_CALL
oxr_xrSuggestInteractionProfileBindings(XrInstance instance,
                                        const XrInteractionProfileSuggestedBinding *suggestedBindings);
// OpenXR allows a session to attach action sets once; after that its action sets and bindings stay
// fixed.
XrResult XRAPI_CALL
oxr_xrAttachSessionActionSets(XrSession session, const XrSessionActionSetsAttachInfo *bindInfo);
XrResult XRAPI_CALL
oxr_xrGetCurrentInteractionProfile(XrSession session,
                                   XrPath topLevelUserPath,
                                   XrInteractionProfileState *interactionProfile);
// The action state getters below report values from the most recent sync, so OpenXR expects this
// call before reading state each frame.
XrResult XRAPI_CALL
oxr_xrSyncActions(XrSession session, const XrActionsSyncInfo *syncInfo);
// This uses the OpenXR two-call pattern: a sourceCapacityInput of 0 only asks for the count
// through sourceCountOutput, and sources is filled only on a later call with enough capacity.
XrResult XRAPI_CALL
oxr_xrEnumerateBoundSourcesForAction(XrSession session,
                                     const XrBoundSourcesForActionEnumerateInfo *enumerateInfo,
                                     uint32_t sourceCapacityInput,
                                     uint32_t *sourceCountOutput,
                                     XrPath *sources);
// Same two-call pattern as above, counted in chars of buffer, including the terminator.
XrResult XRAPI_CALL
oxr_xrGetInputSourceLocalizedName(XrSession session,
                                  const XrInputSourceLocalizedNameGetInfo *getInfo,
                                  uint32_t bufferCapacityInput,
                                  uint32_t *bufferCountOutput,
                                  char *buffer);
XrResult XRAPI_CALL
oxr_xrGetActionStateBoolean(XrSession session, const XrActionStateGetInfo *getInfo, XrActionStateBoolean *data);
XrResult XRAPI_CALL
oxr_xrGetActionStateFloat(XrSession session, const XrActionStateGetInfo *getInfo, XrActionStateFloat *data);
XrResult XRAPI_CALL
oxr_xrGetActionStateVector2f(XrSession session, const XrActionStateGetInfo *getInfo, XrActionStateVector2f *data);
XrResult XRAPI_CALL
oxr_xrGetActionStatePose(XrSession session, const XrActionStateGetInfo *getInfo, XrActionStatePose *data);
// hapticFeedback is a base header, and its type field names the concrete haptic struct behind it.
XrResult XRAPI_CALL
oxr_xrApplyHapticFeedback(XrSession session,
                          const XrHapticActionInfo *hapticActionInfo,
                          const XrHapticBaseHeader *hapticFeedback);
XrResult XRAPI_CALL
oxr_xrStopHapticFeedback(XrSession session, const XrHapticActionInfo *hapticActionInfo);

KVB_EXTERN_C_END
